// The names a device list's script sees and their handlers: the constants,
// the global functions, TDevice, TDeviceList, TChannel and TChannelList, and
// the objects DeviceList and ChannelList. Every handler starts from the
// result 0; an exception inside it is logged at LOG_ERR behind the handler's
// prefix and the script receives 0, except the bad-data error of a channel
// read, which stops the running script procedure.

#include "core/description/script_bindings.h"

#include <cmath>
#include <cstring>

#include "core/channels/channel.h"
#include "core/channels/channel_value.h"
#include "core/device/data_source.h"
#include "core/description/device_list.h"
#include "core/channels/device_types.h"
#include "core/support/logger.h"
#include "core/script_host/script_timers.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"

namespace {

// Becomes both VERSION as text and nVERSION as a number, so it has to stay readable as a float;
// otherwise nVERSION is 0.
constexpr char kVersion[] = "2.90";
// Limits the texts of Writeln and ShowMessage; AddLog passes its text on uncut.
constexpr size_t kMaxLogText = 255;

// The bad-data error: passed on to the script, never logged by a handler.
class EBadData : public EScriptError {
 public:
  EBadData() : EScriptError("access to the bad data") {}
};

using TBody = Variant (*)(TDeviceList& List, void* Instance, const std::string& Name, TScriptArgs& Args);

// A handler bound to the list: runs Body and turns its exceptions into a
// LOG_ERR line behind Prefix and the result 0.
TScriptHandler Bind(TDeviceList& List, const char* Prefix, TBody Body) {
  // The handler keeps the raw address of the list and the Prefix pointer, so the list must outlive
  // the script that holds the handler, and Prefix must be a string literal or last as long.
  TDeviceList* list = &List;
  return [list, Prefix, Body](void* Instance, const std::string& Name, TScriptArgs& Args) -> Variant {
    try {
      return Body(*list, Instance, Name, Args);
    } catch (const EBadData&) {
      // Handlers are tried in order, so the bad-data error leaves here before the general handler
      // could log it and let the script carry on with 0.
      throw;
    } catch (const std::exception& e) {
      Log(LOG_ERR, std::string(Prefix) + e.what());
    }
    return Variant(int32_t{0});
  };
}

// Thrown inside a bound handler, so it does not stop the script: Bind logs the index and the
// script gets 0.
[[noreturn]] void IndexError(int32_t I) { throw Exception(StrFmt("List index out of bounds (%d)", I)); }

void CheckData(const TDeviceList& List, const TChannel* Ch) {
  // EnableException is off until the script switches it on. While it is off, a channel that is not
  // stOk yields its stored value without an error.
  if (List.EnableException && Ch->State != stOk) throw EBadData();
}

// A static_cast from void* is valid only back to the type the pointer had before, so objects
// handed to the script must be passed as TChannel* or TDataSource*, not as a pointer to a derived
// device class.
TChannel* Chan(void* Instance) { return static_cast<TChannel*>(Instance); }
TDataSource* Dev(void* Instance) { return static_cast<TDataSource*>(Instance); }

// ---- global functions ----

Variant CallMethod(TDeviceList& List, void*, const std::string& Name, TScriptArgs& A) {
  // Handlers compare names in upper case, while the registrations below write them in mixed case.
  // A new function needs its upper-case branch here; a name without one returns 0.
  if (Name == "WRITELN" || Name == "SHOWMESSAGE") {
    Log(LOG_NOTICE, A[0].AsString().substr(0, kMaxLogText));
  } else if (Name == "ADDLOG") {
    Log(A[0].AsInteger(), A[1].AsString());
  } else if (Name == "IIF") {
    return A[0].AsBoolean() ? A[1] : A[2];
  } else if (Name == "SETTIMER") {
    // Without a timer list the call falls through to the result 0.
    if (List.Timers) return Variant(List.Timers->SetTimer(A[0].AsString(), A[1].AsFloat()));
  } else if (Name == "GETTICKCOUNT") {
    return Variant(GetTickCount());
  } else if (Name == "TICKDELTA") {
    // Ticks are unsigned 32-bit numbers. Read through AsInt64, a tick such as 3000000000 survives,
    // which an int32 with its limit of 2147483647 could not hold.
    return Variant(TickDelta(static_cast<uint32_t>(A[0].AsInt64()), static_cast<uint32_t>(A[1].AsInt64())));
  } else if (Name == "ENABLEEXCEPTION") {
    List.EnableException = A[0].AsBoolean();
  }
  return Variant(int32_t{0});
}

// ---- TDeviceList ----

Variant CallDevListMethod(TDeviceList& List, void*, const std::string& Name, TScriptArgs& A) {
  if (Name == "COUNT") return Variant(List.Count());
  // Reading an element of an index property arrives under the property's name with .GET appended
  // and the index in A[0]; a write, as in CallChannelMethod, ends in .SET and has the new value in
  // A[1].
  if (Name == "ITEMS.GET") {
    const int32_t i = A[0].AsInteger();
    if (i < 0 || i >= List.Count()) IndexError(i);
    return Variant::FromObject(List.Items(i));
  }
  if (Name == "COUNTONSTATE") return Variant(List.CountOnState(A[0].AsInteger()));
  if (Name == "AVERAGEQUALITY") {
    // Guards the division: with no devices the mean would be 0/0. Qualities 80, 90 and 100 sum to
    // 270 and give 90.
    if (List.Devices.empty()) return Variant(int32_t{0});
    int64_t sum = 0;
    for (const auto& device : List.Devices) sum += device->GetQuality(0);
    return Variant(Round(static_cast<double>(sum) / static_cast<double>(List.Devices.size())));
  }
  return Variant(int32_t{0});
}

// ---- TDevice ----

Variant GetDeviceProp(TDeviceList&, void* Instance, const std::string& Name, TScriptArgs&) {
  const TDataSource* d = Dev(Instance);
  if (Name == "HUXADDRESS") return Variant(int32_t{d->HUXAddress});
  if (Name == "DEVICEID") return Variant(d->DeviceID);
  if (Name == "PROTOCOLID") return Variant(d->ProtocolID);
  if (Name == "HUXVERSION") return Variant(d->HUXVersion);
  if (Name == "LASTEXCHANGE") return Variant(d->LastExchange);
  if (Name == "STATE") return Variant(int32_t{static_cast<uint8_t>(d->State)});
  if (Name == "HUXEXCHANGECOUNT") return Variant(d->HUXExchangeCount);
  if (Name == "HUXNOTANSWERCOUNT") return Variant(d->HUXNotAnswerCount);
  if (Name == "PERIOD") return Variant(d->Period);
  // The stored number is in hundredths: 365 reads as 3.65. Dividing by 100.0 makes the result the
  // Double that the property is registered as.
  if (Name == "HUXVCC") return Variant(d->HUXVcc / 100.0);
  if (Name == "COMMENT") return Variant(d->Comment);
  return Variant(int32_t{0});
}

Variant SetDeviceProp(TDeviceList&, void* Instance, const std::string& Name, TScriptArgs& A) {
  TDataSource* d = Dev(Instance);
  // Only the low eight bits are kept, so 260 becomes 4. FindByAddress compares this field and so
  // goes by the new address at once.
  if (Name == "HUXADDRESS") d->HUXAddress = static_cast<uint8_t>(A[0].AsInt64());
  if (Name == "PERIOD") d->Period = A[0].AsFloat();
  return Variant(int32_t{0});
}

Variant CallDeviceMethod(TDeviceList&, void* Instance, const std::string& Name, TScriptArgs&) {
  if (Name == "IMMEDIATELYDOIO") Dev(Instance)->ImmediatelyDoIO();
  return Variant(int32_t{0});
}

// ---- TChannelList ----

Variant CallChnListMethod(TDeviceList& List, void*, const std::string& Name, TScriptArgs& A) {
  // The list is taken from List at each call and must exist; the instance the script passes is
  // ignored.
  TChannelList& channels = *List.ChannelList;
  if (Name == "COUNT") return Variant(static_cast<int32_t>(channels.Count()));
  if (Name == "ITEMS.GET") {
    const int32_t i = A[0].AsInteger();
    if (i < 0 || static_cast<size_t>(i) >= channels.Count()) IndexError(i);
    return Variant::FromObject(channels.Items(static_cast<size_t>(i)));
  }
  if (Name == "COUNTONSTATE") return Variant(channels.CountOnState(A[0].AsInteger()));
  if (Name == "SENDALL") channels.SendAll();
  // Address parts are narrowed to 16 bits before the search, as CallChannelMethod does for AddrIs.
  auto word = [&A](size_t i) { return static_cast<uint16_t>(A[i].AsInt64()); };
  if (Name == "GET") {
    TChannel* ch = channels.FindChannel(word(0), word(1), word(2), word(3));
    // A channel that is not found gives the integer 0 in place of an object, so a script has to
    // test the result before using it.
    return ch ? Variant::FromObject(ch) : Variant(int32_t{0});
  }
  if (Name == "GET2") {
    TChannel* ch = channels.Get2(A[0].AsString());
    return ch ? Variant::FromObject(ch) : Variant(int32_t{0});
  }
  return Variant(int32_t{0});
}

// ---- TChannel ----

Variant GetChannelProp(TDeviceList& List, void* Instance, const std::string& Name, TScriptArgs&) {
  const TChannel* c = Chan(Instance);
  if (Name == "A1") return Variant(int32_t{c->A1});
  if (Name == "A2") return Variant(int32_t{c->A2});
  if (Name == "A3") return Variant(int32_t{c->A3});
  if (Name == "A4") return Variant(int32_t{c->A4});
  if (Name == "DTYPE") return Variant(int32_t{c->DType});
  if (Name == "STATE") return Variant(int32_t{c->State});
  if (Name == "VALUE" || Name == "CONTROL") {
    // Value and Control are checked reads. State, Time and the other properties can be read on a
    // bad channel too, which lets a script look at State first.
    CheckData(List, c);
    return ChannelValueToVariant(c, 0);
  }
  if (Name == "TIME") return Variant(c->Time);
  if (Name == "NAME") return Variant(c->NameText());
  if (Name == "SENDCOUNT") return Variant(c->SendCount);
  if (Name == "EXPRESSIONOK") return Variant(c->ExpressionOk);
  if (Name == "DATACHANGE") return Variant(c->DataChange);
  if (Name == "DATAREADY") return Variant(c->DataReady);
  if (Name == "EXPRESSION") return Variant(c->Expression);
  // Owner is null for a channel whose device number matched no device in DistributeChannels.
  if (Name == "OWNER") return c->Owner ? Variant::FromObject(c->Owner) : Variant(int32_t{0});
  if (Name == "VALCOUNT") return Variant(ValCount(c->DType));
  return Variant(int32_t{0});
}

Variant SetChannelProp(TDeviceList&, void* Instance, const std::string& Name, TScriptArgs& A) {
  TChannel* c = Chan(Instance);
  if (Name == "STATE") {
    c->State = static_cast<uint8_t>(A[0].AsInt64());
  } else if (Name == "VALUE") {
    // Changes the stored bytes without reporting the channel. For a ChangesOnly channel the next
    // poll compares the reading with these bytes, so a script value that differs from the device's
    // is overwritten and reported then.
    VariantToChannelValue(c, 0, A[0]);
  } else if (Name == "DATACHANGE") {
    // True makes the next poll report the channel even if its reading is unchanged. Set from
    // within the channel's own change handler it has no effect, since ChannelChanged clears it
    // after the script returns.
    c->DataChange = A[0].AsBoolean();
  } else if (Name == "CONTROL") {
    // Only a key channel of a device takes a control value: one byte.
    if (c->DType == dtKey && c->Owner != nullptr) {
      // The byte goes to the driver and is not stored in the channel here; the value follows from
      // a later poll. Other channels ignore the write without an error.
      const uint8_t b = static_cast<uint8_t>(A[0].AsInt64());
      c->Owner->PutData(&b, 1, static_cast<uint8_t>(c->DType), c->Addr);
    }
  }
  return Variant(int32_t{0});
}

Variant CallChannelMethod(TDeviceList& List, void* Instance, const std::string& Name, TScriptArgs& A) {
  TChannel* c = Chan(Instance);
  if (Name == "VALUES.GET") {
    // The same check as for Value; VALUES.SET below writes without it.
    CheckData(List, c);
    return ChannelValueToVariant(c, A[0].AsInteger());
  }
  if (Name == "VALUES.SET") VariantToChannelValue(c, A[0].AsInteger(), A[1]);
  if (Name == "ADDRIS")
    return Variant(c->AddrIs(static_cast<uint16_t>(A[0].AsInt64()), static_cast<uint16_t>(A[1].AsInt64()),
                             static_cast<uint16_t>(A[2].AsInt64()), static_cast<uint16_t>(A[3].AsInt64())));
  return Variant(int32_t{0});
}

void RegisterDevice(TDeviceList& List, TScript& S) {
  // One get and one set handler serve all the properties and choose by name. A property added here
  // needs a branch in GetDeviceProp, and one with set also in SetDeviceProp; without them reads
  // give 0 and writes do nothing.
  TScriptClass* c = S.AddClass("TDevice", "TObject");
  const TScriptHandler get = Bind(List, "GetDeviceProp: ", GetDeviceProp);
  const TScriptHandler set = Bind(List, "SetDeviceProp: ", SetDeviceProp);
  c->AddProperty("HUXAddress", "Byte", get, set);
  c->AddProperty("DeviceID", "String", get);
  c->AddProperty("ProtocolID", "String", get);
  c->AddProperty("HUXVersion", "String", get);
  c->AddProperty("LastExchange", "TDateTime", get);
  c->AddProperty("State", "Integer", get);
  c->AddProperty("HUXExchangeCount", "Integer", get);
  c->AddProperty("HUXNotAnswerCount", "Integer", get);
  c->AddProperty("Period", "TDateTime", get, set);
  c->AddProperty("HUXVcc", "Double", get);
  c->AddProperty("Comment", "String", get);
  c->AddMethod("procedure ImmediatelyDoIO", Bind(List, "CallDeviceMethod: ", CallDeviceMethod));

  c = S.AddClass("TDeviceList", "TObjectList");
  const TScriptHandler call = Bind(List, "CallDevListMethod: ", CallDevListMethod);
  c->AddMethod("function Count: Integer", call);
  c->AddMethod("function CountOnState(S: Integer): Integer", call);
  c->AddMethod("function AverageQuality: Integer", call);
  c->AddIndexProperty("Items", "Integer", "TDevice", call, true);
}

void RegisterChannel(TDeviceList& List, TScript& S) {
  TScriptClass* c = S.AddClass("TChannel", "TObject");
  const TScriptHandler get = Bind(List, "GetChannelProp: ", GetChannelProp);
  const TScriptHandler set = Bind(List, "SetChannelProp: ", SetChannelProp);
  for (const char* name : {"A1", "A2", "A3", "A4"}) c->AddProperty(name, "Integer", get);
  c->AddProperty("Name", "String", get);
  c->AddProperty("DType", "Integer", get);
  c->AddProperty("State", "Integer", get, set);
  c->AddProperty("SendCount", "Integer", get);
  c->AddProperty("ExpressionOk", "Boolean", get);
  c->AddProperty("Expression", "String", get);
  c->AddProperty("Time", "TDateTime", get);
  c->AddProperty("DataChange", "Boolean", get, set);
  c->AddProperty("DataReady", "Boolean", get);
  c->AddProperty("Value", "Variant", get, set);
  c->AddProperty("Control", "Variant", get, set);
  c->AddProperty("Owner", "TDevice", get);
  c->AddProperty("ValCount", "Integer", get);
  const TScriptHandler call = Bind(List, "CallChannelMethod: ", CallChannelMethod);
  c->AddIndexProperty("Values", "Integer", "Variant", call, false);
  c->AddMethod("function AddrIs(A1, A2, A3, A4: Integer): Boolean", call);

  c = S.AddClass("TChannelList", "TList");
  const TScriptHandler list = Bind(List, "CallChnListMethod: ", CallChnListMethod);
  c->AddMethod("function Count: Integer", list);
  c->AddMethod("function CountOnState(S: Integer): Integer", list);
  c->AddMethod("procedure SendAll", list);
  c->AddMethod("function Get(A1, A2, A3, A4: Integer): TChannel", list);
  c->AddMethod("function Get2(Addr: String): TChannel", list);
  c->AddIndexProperty("Items", "Integer", "TChannel", list, true);
}

}  // namespace

Variant ChannelValueToVariant(const TChannel* Ch, int32_t I) {
  if (Ch == nullptr) return Variant(int32_t{0});
  // A negative offset means there is no such element: reading it gives 0, and writing it in
  // VariantToChannelValue stores nothing.
  const int32_t at = ValueOffset(Ch->Value, Ch->DType, I);
  if (at < 0) return Variant(int32_t{0});
  const uint8_t* p = Ch->Value + at;
  switch (ValueKind(Ch->DType, I)) {
    // Kept unsigned: a value of 4000000000 would not fit the int32 used in the default case.
    case TValueKind::U32: return Variant(static_cast<uint32_t>(GetChannelValue(Ch->Value, Ch->DType, I)));
    case TValueKind::F32:
    case TValueKind::F64: return Variant(GetChannelValue(Ch->Value, Ch->DType, I));
    case TValueKind::Text:
      return Variant(std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), ChannelValueSize)));
    default: return Variant(static_cast<int32_t>(GetChannelValue(Ch->Value, Ch->DType, I)));
  }
}

void VariantToChannelValue(TChannel* Ch, int32_t I, const Variant& V) {
  if (Ch == nullptr) return;
  const int32_t at = ValueOffset(Ch->Value, Ch->DType, I);
  if (at < 0) return;
  // Converted first: a value that does not convert stores nothing.
  switch (ValueKind(Ch->DType, I)) {
    case TValueKind::F32:
    case TValueKind::F64: PutChannelValue(Ch->Value, Ch->DType, V.AsFloat(), I); break;
    case TValueKind::Text: {
      uint8_t* p = Ch->Value + at;
      const std::string s = V.AsString().substr(0, ChannelValueSize);
      std::memcpy(p, s.data(), s.size());
      // A text that fills all ChannelValueSize bytes is stored without a closing zero;
      // ChannelValueToVariant allows for that by bounding its strnlen.
      if (s.size() < ChannelValueSize) p[s.size()] = 0;
      break;
    }
    default: PutChannelInt(Ch->Value, Ch->DType, V.AsInt64(), I); break;
  }
}

void RegisterScriptNames(TDeviceList& List, TScript& S) {
  S.AddConst("OS", "String", Variant("LINUX"));
  S.AddConst("CPU", "String", Variant("x86"));
  S.AddConst("VERSION", "String", Variant(kVersion));
  double version = 0.0;
  if (!TryStrToFloat(kVersion, version)) version = 0.0;
  S.AddConst("nVERSION", "Double", Variant(version));
  const TScriptHandler call = Bind(List, "CallMethod: ", CallMethod);
  S.AddFunction("function IIF(Cond: Boolean; Result1, Result2: Variant): Variant", call);
  S.AddFunction("procedure EnableException(Enable: Boolean)", call);
  for (const TScriptConstant& c : ScriptConstants()) S.AddConst(c.Name, "Integer", Variant(c.Value));
  S.AddFunction("procedure AddLog(LogLevel: Integer; Message: String)", call);
  S.AddFunction("procedure Writeln(S: Variant)", call);
  S.AddFunction("procedure ShowMessage(S: Variant)", call);
  S.AddFunction("function SetTimer(ProcName: String; Period: Double):Integer", call);
  S.AddFunction("function GetTickCount: LongWord", call);
  S.AddFunction("function TickDelta(TickOld, TickNew:LongWord): LongWord", call);
  // Script times are TDateTime values counted in days, so 1.0 is 86400 seconds or 1440 minutes.
  // Setting a device's Period to 5 * OneSecond stores about 0.0000579.
  S.AddConst("OneSecond", "Double", Variant(1.0 / 86400.0));
  S.AddConst("OneMinute", "Double", Variant(1.0 / 1440.0));
  S.AddConst("OneHour", "Double", Variant(1.0 / 24.0));
  // TDevice is registered ahead of TChannel, whose Owner property names it as its type.
  RegisterDevice(List, S);
  RegisterChannel(List, S);
  S.AddObject("DeviceList", &List, "TDeviceList");
  // The script is given this raw pointer, while CallChnListMethod goes through List.ChannelList.
  // The channel list must therefore exist before this call and not be replaced afterwards, or the
  // two would refer to different lists.
  S.AddObject("ChannelList", List.ChannelList.get(), "TChannelList");
}

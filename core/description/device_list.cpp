/*
 * Polls the devices of one thread in passes: Poll lets each device that needs it exchange,
 * PollChannel turns the raw data into channel values, and ChannelChanged tells the script. Devices
 * and ChannelList own their objects, while a device's Channels holds plain pointers to records in
 * ChannelList, put there by DistributeChannels. A parameter failure, at the start or in mid-poll,
 * sets a flag on the device that keeps it out of later exchanges. The pass number FPass lets
 * CountByState reuse one count during a pass.
 */
#include "core/description/device_list.h"

#include <algorithm>
#include <cstring>

#include "core/channels/channel_value.h"
#include "core/support/include_stack.h"
#include "core/support/logger.h"
#include "core/script_host/script_host.h"
#include "core/script_host/script_timers.h"
#include "platform/rtl/format.h"

// TTimerList gets the address of the Script member, not of a script host, so it can be built while
// Script is still empty. Script is declared before Timers and is therefore already constructed
// here.
TDeviceList::TDeviceList()
    : ChannelList(TChannelList::CreateEmpty(nullptr)),
      Calc(std::make_unique<TCalc>()),
      Timers(std::make_unique<TTimerList>(&Script)) {}

TDeviceList::~TDeviceList() {
  // Devices go last: their destructors must not reach the ports, databases
  // or channel records they were lent.
  IncludeStack.reset();
  Calc.reset();
  Equates.reset();
  PortList.reset();
  ChannelList.reset();
  // Timers holds the address of Script, so it goes before the script it refers to.
  Timers.reset();
  Script.reset();
  for (auto& device : Devices) device.reset();
  Devices.clear();
}

int32_t TDeviceList::CountByState(uint16_t State) {
  if (State == 255) return Count();
  if (State > 255) return 0;
  if (FPass == 0) {
    int32_t n = 0;
    for (const auto& device : Devices) {
      if (device->State == State) ++n;
    }
    return n;
  }
  if (FCountedPass != FPass) {
    std::fill(std::begin(FStateCounts), std::end(FStateCounts), 0);
    for (const auto& device : Devices) ++FStateCounts[device->State];
    FCountedPass = FPass;
  }
  return FStateCounts[State];
}

// Counts at each call, without the count CountByState keeps for a pass, so a script asking in
// mid-pass sees the states of devices already polled. Here 255 is compared like other values and
// does not mean all devices.
int32_t TDeviceList::CountOnState(int32_t S) const {
  int32_t n = 0;
  for (const auto& device : Devices) {
    if (device->State == S) ++n;
  }
  return n;
}

// The script runs before the bookkeeping, so its handler still sees DataChange, Time and SendCount
// as they were before this report.
void TDeviceList::ChannelChanged(TChannel* Channel) {
  if (Script) Script->OnChannelChange(Channel);
  Channel->DataChange = false;
  Channel->Time = Now();
  Channel->SendCount++;
}

// The base list drops the text; a subclass can override this to show it.
void TDeviceList::Warning(const std::string&) {}

void TDeviceList::PrepareChannels() {
  for (const auto& device : Devices) {
    for (TChannel* ch : device->Channels) {
      if (ch) device->PrepareChannel(static_cast<uint8_t>(ch->DType), ch->Addr);
    }
  }
}

void TDeviceList::PollChannel(TDataSource* Device, TChannel* Ch) {
  const uint8_t dtype = static_cast<uint8_t>(Ch->DType);
  // Quality is read without an IsDataReady check, and the branch returns before DataReady is set,
  // so ResendAll has to name dtQual separately.
  if (Ch->DType == dtQual) {
    const uint8_t q = Device->GetQuality(Ch->Addr);
    if (Ch->Value[0] != q || Ch->State != stOk) {
      Ch->Value[0] = q;
      Ch->State = stOk;
      ChannelChanged(Ch);
    }
    return;
  }
  if (!Device->IsDataReady(dtype, Ch->Addr)) return;
  Ch->DataReady = true;
  const size_t size = std::min<size_t>(Device->GetDataSize(dtype), ChannelValueSize);
  // Zeroed for every channel: a driver that reports a size but writes nothing
  // for an address must not hand on the previous channel's bytes.
  uint8_t buf[ChannelValueSize] = {};
  Device->GetData(buf, dtype, Ch->Addr);
  if (!Ch->Expression.empty() && (Ch->DType == dtFloat || Ch->DType == dtDouble)) {
    // A record made by hand may come without its compiled formula.
    if (!Ch->Formula.Compiled()) Ch->Formula.Compile(Ch->Expression, kFormulaVariable);
    double result;
    // If the formula fails, buf keeps the raw reading, which then goes on as the value with
    // ExpressionOk false.
    Ch->ExpressionOk = Ch->Formula.Run(GetChannelValue(buf, dtype), result) == ceNone;
    if (Ch->ExpressionOk) PutChannelValue(buf, dtype, result);
  }
  const uint8_t newState = Device->IsLinkDown() ? stTempOff : Device->GetChannelState(dtype, Ch->Addr);
  // An unchanged reading is dropped for ChangesOnly channels alone. DataChange forces a report,
  // and so does a new state with the same bytes, for example when the link goes down.
  if (Ch->ChangesOnly && !Ch->DataChange && Ch->State == newState && std::memcmp(buf, Ch->Value, size) == 0) return;
  Ch->State = newState;
  std::memcpy(Ch->Value, buf, size);
  ChannelChanged(Ch);
}

bool TDeviceList::Poll() {
  bool didIO = false;
  if (Devices.empty()) {
    RunTimers();
    return false;
  }
  // Marks the pass for the state counts; ends with the pass, also when a
  // timer raises.
  struct TPassMark {
    TDeviceList& List;
    explicit TPassMark(TDeviceList& L) : List(L) {
      // Zero means that no pass is running, so when the counter wraps from 4294967295 to 0 it
      // steps on to 1.
      if (++List.FLastPass == 0) ++List.FLastPass;
      List.FPass = List.FLastPass;
    }
    ~TPassMark() { List.FPass = 0; }
  } mark(*this);
  for (size_t i = 0; i < Devices.size(); ++i) {
    if (Thread != nullptr && Thread->Terminated()) break;
    TDataSource* device = Devices[i].get();
    bool exchanged = false;
    try {
      if (!device->ParametersFailed && device->NeedIO()) {
        device->SetThread(Thread);
        exchanged = true;
        device->DoIO();
        device->AfterIO();
        // Reached only if neither DoIO nor AfterIO threw: a pass whose exchanges all threw returns
        // false.
        didIO = true;
        for (size_t c = 0; c < device->Channels.size(); ++c) {
          if (TChannel* ch = device->Channels[c]) PollChannel(device, ch);
        }
      }
    } catch (const EParameterError& e) {
      // a key read after the start: the same road as at the start
      ParametersFailed(*device, e);
    } catch (const std::exception& e) {
      Log(LOG_CRIT, StrFmt("INTERNAL ERROR ! Device:%s[%d] %s Please, inform the developers !",
                           device->DeviceID.c_str(), static_cast<int>(device->HUXAddress), e.what()));
    } catch (...) {
      Log(LOG_CRIT, StrFmt("INTERNAL ERROR ! Device:%s[%d] Unknown error. Please, inform the developers !",
                           device->DeviceID.c_str(), static_cast<int>(device->HUXAddress)));
    }
    // Once an exchange went well the device's readers have looked up all they read.
    if (exchanged && device->State == stOk) TellUnknownParameters(*device);
    // Outside the try block: an exception from a timer leaves Poll and skips the remaining devices
    // of this pass.
    RunTimers();
  }
  return didIO;
}

void TDeviceList::RunTimers() {
  if (Timers) Timers->RunTimers();
}

void TDeviceList::ResendAll() {
  for (const auto& device : Devices) {
    for (TChannel* ch : device->Channels) {
      if (ch && (ch->DataReady || ch->DType == dtQual)) ChannelChanged(ch);
    }
  }
}

void TDeviceList::TimeChanged(TDateTime Delta) {
  if (Script) Script->OnTimeChange(Delta);
  for (const auto& device : Devices) device->ShiftTime(Delta);
}

TDataSource* TDeviceList::FindByAddress(uint8_t Address, uint16_t ID, uint8_t ZAMNumber) const {
  // IDs below 1000 and from 1000 up form separate groups; the exact ID is not compared. ID 5 finds
  // a device numbered 12 with the same address and ZAMNumber, but not one numbered 1005.
  const bool high = ID >= 1000;
  for (const auto& device : Devices) {
    if (device->HUXAddress == Address && device->ZAMNumber == ZAMNumber && (device->ID >= 1000) == high)
      return device.get();
  }
  return nullptr;
}

void TDeviceList::Add(std::unique_ptr<TDataSource> Device) {
  Device->Owner = this;
  Devices.push_back(std::move(Device));
}

void TDeviceList::SetResource(TResource* Obj) {
  for (const auto& device : Devices) device->SetResource(Obj);
}

TDataSource* FindDeviceByNumber(const TDeviceList& List, uint16_t Number) {
  for (const auto& device : List.Devices) {
    if (device->ID == Number) return device.get();
  }
  return nullptr;
}

namespace {

void FailParameters(TDataSource& Device, const std::string& Error) {
  Log(LOG_CRIT, StrFmt("ERROR reading parameters, device:%s[%d] %s", Device.DeviceID.c_str(),
                       static_cast<int>(Device.HUXAddress), Error.c_str()));
  // What was read before the failure is half a configuration: the device
  // stays out of the poll and shows the failure until the next load.
  Device.ParametersFailed = true;
  Device.SetState(stError);
}

}  // namespace

void ParametersFailed(TDataSource& Device, const EParameterError& E) {
  FailParameters(Device, E.Message() + " (" + E.Name + "=" + E.Value + ")");
}

void TellUnknownParameters(TDataSource& Device) {
  if (Device.UnknownKeysTold || Device.ParametersFailed) return;
  Device.UnknownKeysTold = true;
  for (const auto& [name, item] : Device.UnknownParameters())
    Device.DeviceLog(
        "unknown parameter " + name +
            (item->Line > 0 ? StrFmt(" at line %d file '%s'", static_cast<int>(item->Line), item->File.c_str())
                            : std::string()),
        LOG_WARNING);
}

void ReadDeviceParameters(TDeviceList& List) {
  for (const auto& device : List.Devices) {
    try {
      device->ReadParameters();
    } catch (const EParameterError& e) {
      ParametersFailed(*device, e);
    } catch (const std::exception& e) {
      FailParameters(*device, e.what());
    }
  }
}

void SetDefaultParameters(TDeviceList& List, const std::string& Name, const std::string& Value) {
  for (const auto& device : List.Devices) device->SetDefaultParameter(Name, Value);
}

void DistributeChannels(TDeviceList& List, const TChannelList& Channels) {
  for (size_t i = 0; i < Channels.Count(); ++i) {
    auto copy = std::make_unique<TChannel>(*Channels.Items(i));
    TDataSource* owner = FindDeviceByNumber(List, copy->DeviceNumber);
    copy->Owner = owner;
    TChannel* ch = List.ChannelList->Add(std::move(copy));
    if (owner) {
      owner->Channels.push_back(ch);
    } else {
      // A channel without a device stays in ChannelList, where scripts can find it, but Poll
      // reaches channels only through their devices and so does not update it.
      List.Warning(StrFmt("the lost channel is found: %u.%u.%u.%u", unsigned{ch->A1}, unsigned{ch->A2},
                          unsigned{ch->A3}, unsigned{ch->A4}));
    }
  }
}

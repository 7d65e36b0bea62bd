/*
 * Implements the common behaviour of a polled device: when it is due, which channels hold ready
 * data, how good the link is, and how its text parameters become typed, checked numbers. NeedIO
 * decides on an exchange and AfterIO stamps its time, which the next due test measures from.
 * Parameters are first stored by AddParameter and then read; the numeric readers go through
 * ReadNumber, which calls ReadParam and records the accepted range. The records of looked-up keys,
 * ranges and written warnings are shared by the readers, so UnknownParameters and NumericKeys are
 * complete only after the driver has read its parameters.
 */
#include "core/device/data_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr size_t kInformNameWidth = 30;
constexpr size_t kInformValueWidth = 40;
// The limit for two unrelated texts: the joined information items and the value of a string
// parameter.
constexpr size_t kShortString = 255;

}  // namespace

std::string TSubDevice::StateText() const {
  switch (State) {
    case stOk: return "Ok";
    case stError: return "Bad connection";
    case stFailure: return "Failure";
    case stWaiting: return "Waiting";
    default: return "Unknown";
  }
}

bool IPollingThread::SleepUnlessStopped(int32_t Ms) {
  if (Terminated()) return true;
  SleepMs(Ms);
  return Terminated();
}

// The parameter map, the looked-up keys, the recorded ranges and the written warnings share this
// order, so "PERIOD" and "period" are one key in each of them.
bool TParamNameLess::operator()(const std::string& a, const std::string& b) const { return CompareText(a, b) < 0; }

TDataSource::TDataSource(uint8_t Address, uint16_t AID) : HUXAddress(Address), ID(AID) {}

TDataSource::~TDataSource() = default;

// AllNotReady overrides the list: while it is set, SetDataReady can still edit single entries, but
// no channel counts as ready until the flag is cleared.
bool TDataSource::IsDataReady(uint8_t DType, uint16_t Addr) {
  if (AllNotReady) return false;
  for (const TReadyItem& r : NotReadyList) {
    if (r.DType == DType && r.Addr == Addr) return false;
  }
  return true;
}

void TDataSource::PrepareChannel(uint8_t, uint16_t) {}

void TDataSource::DoIO() {}

void TDataSource::AfterIO() {
  LastExchange = Now();
  Immediate = false;
}

uint16_t TDataSource::GetDataSize(uint8_t) { return 0; }

void TDataSource::GetData(uint8_t*, uint8_t, uint16_t) {}

void TDataSource::PutData(const uint8_t*, size_t, uint8_t, uint16_t) {}

// Moving the stamp together with the clock keeps the elapsed time as it was: with the clock put
// one hour forward, now - LastExchange in NeedIO does not grow by that hour.
void TDataSource::ShiftTime(TDateTime Delta) {
  LastExchange += Delta;
  TimeShifted = true;
}

uint8_t TDataSource::GetChannelState(uint8_t, uint16_t) { return State; }

// Debug is 0 until this has run, so the Debug-gated log methods write nothing before it; that is a
// reason to call it ahead of a driver's own reads.
void TDataSource::ReadParameters() { GetParamInt("DEBUG", Debug, 0); }

uint8_t TDataSource::GetQuality(uint16_t) {
  // No exchanges in the window means quality 0, and the division below needs a count above zero.
  if (WindowExchanges == 0) return 0;
  // 1 failure in 4 exchanges gives 100 - 25 = 75. 19 in 20 gives 5, which is below 10 and reported
  // as 0. The same test catches a negative result before the cast to an unsigned byte could wrap
  // it.
  const int32_t q = 100 - static_cast<int32_t>(Round(WindowFailures * 100.0 / WindowExchanges));
  return q < 10 ? 0 : static_cast<uint8_t>(q);
}

void TDataSource::SetDefaultParameter(const std::string&, const std::string&) {}

std::string TDataSource::GetAddressText() const { return IntToStr(HUXAddress); }

bool TDataSource::IsLinkDown() { return false; }

void TDataSource::SetResource(TResource*) {}

bool TDataSource::NeedIO() {
  // An immediate request comes before the Period test, so a device with Period 0 can still be
  // polled on demand.
  if (Immediate) return true;
  if (Period == 0.0) return false;
  const TDateTime now = Now();
  // Without this test a clock put back by an hour would make the elapsed time negative and hold
  // polling off for that hour plus the period.
  if (LastExchange > now) return true;  // the clock was set back
  return now - LastExchange >= Period;
}

int32_t TDataSource::GetErrorCount() { return HUXNotAnswerCount; }

void TDataSource::GetSubTableInfo(int32_t, int32_t& ColCount, int32_t& RowCount, std::string& Caption) {
  ColCount = 0;
  RowCount = 0;
  Caption.clear();
}

std::string TDataSource::GetSubTableCell(int32_t, int32_t, int32_t) { return ""; }

void TDataSource::SetState(uint8_t S) {
  State = S;
  // Only stError spreads downwards. Any other state, stOk included, leaves the sub-devices as they
  // are, so their recovery has to be set on each of them.
  if (S == stError) {
    for (auto& sub : SubDevices) sub->State = stError;
  }
}

void TDataSource::SetAllDataReady() {
  AllNotReady = false;
  NotReadyList.clear();
}

void TDataSource::SetDataReady(uint8_t DType, uint16_t Addr, bool Ready) {
  for (size_t i = 0; i < NotReadyList.size(); i++) {
    if (NotReadyList[i].DType == DType && NotReadyList[i].Addr == Addr) {
      // Erasing shifts the later elements, which is harmless because the method returns at once.
      // It relies on a pair being listed once, which the search before push_back ensures.
      if (Ready) NotReadyList.erase(NotReadyList.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  if (!Ready) NotReadyList.push_back({DType, Addr});
}

void TDataSource::SetInform(const std::string& Name, const std::string& Value) {
  for (auto& item : InformItems) {
    if (item->Name == Name) {
      item->Value = Value.substr(0, kInformValueWidth);
      return;
    }
  }
  auto item = std::make_unique<TInformItem>();
  item->Name = Name.substr(0, kInformNameWidth);
  item->Value = Value.substr(0, kInformValueWidth);
  InformItems.push_back(std::move(item));
}

std::string TDataSource::GetInformText() const {
  std::string s;
  for (const auto& item : InformItems) {
    if (!s.empty()) s += ' ';
    s += item->Name + "=" + item->Value;
  }
  // The cut is made on the joined text, so the last item shown may end in the middle of its value.
  return s.substr(0, kShortString);
}

std::string TDataSource::SubDeviceStatesText() const {
  std::string s;
  for (const auto& sub : SubDevices) {
    if (sub->State == stOk) {
      s += '+';
    } else if (sub->State == stError || sub->State == stFailure) {
      s += '-';
    } else {
      s += '?';
    }
  }
  return s;
}

bool TDataSource::SleepUnlessStopped(int32_t Ms) const {
  if (Thread == nullptr) {
    SleepMs(Ms);
    return false;
  }
  return Thread->SleepUnlessStopped(Ms);
}

void TDataSource::DeviceLog(const std::string& Msg, int Priority) const {
  Log(Priority, DeviceID + "[" + GetAddressText() + "] " + Msg);
}

std::string TDataSource::DescriptionPlace() const {
  if (DescriptionLine <= 0) return "";
  return StrFmt(" (device at line %d file '%s')", static_cast<int>(DescriptionLine), DescriptionFile.c_str());
}

void TDataSource::RequiredParamMissing(const std::string& Line) const {
  DebugLog(Line);
  DeviceLog(Line + DescriptionPlace(), LOG_WARNING);
}

void TDataSource::DebugLog(const std::string& Msg) const {
  if (Debug >= 1) DeviceLog(Msg);
}

void TDataSource::DebugLogVerbose(const std::string& Msg) const {
  if (Debug >= 2) DeviceLog(Msg);
}

void TDataSource::DebugAddr(int32_t Addr, const std::string& Text) const {
  DebugLog(StrFmt("adr=%u ", static_cast<unsigned>(Addr)) + Text);
}

void TDataSource::DebugDump(const std::string& Title, const uint8_t* Buf, int32_t Size) const {
  // The level is tested here because neither DeviceLog nor the hex dump looks at Debug.
  if (Debug < 2) return;
  DeviceLog(Title + StrFmt(" size %d byte[s]", static_cast<int>(Size)));
  LogHexDump(LOG_DEBUG, Buf, Size);
}

void TDataSource::AddParameter(const std::string& Name, const Variant& Value, int32_t Line, const std::string& File) {
  // The test comes first so that a repeated name leaves the stored value, line and file untouched.
  if (FParams.count(Name)) return;
  auto item = std::make_unique<TParameterItem>();
  item->Value = Value;
  item->Line = Line;
  item->File = File;
  FParams.emplace(Name, std::move(item));
}

TParameterItem* TDataSource::FindParameter(const std::string& Name) const {
  // The key is recorded before the search, so one that is absent also counts as known to the
  // device. Unlike the typed readers, this does not set Used.
  FAskedKeys.insert(Name);
  auto it = FParams.find(Name);
  return it == FParams.end() ? nullptr : it->second.get();
}

namespace {

// A key's name with every run of digits as one '#': the keys of one list.
std::string KeyFamily(const std::string& Name) {
  // "ADDR12" becomes "ADDR#" and "snum1.2" becomes "SNUM#.#". Letters are raised to upper case
  // because the set of families compares its strings with regard to case.
  std::string f;
  for (size_t i = 0; i < Name.size(); ++i) {
    const bool digit = Name[i] >= '0' && Name[i] <= '9';
    if (!digit)
      f += static_cast<char>(std::toupper(static_cast<unsigned char>(Name[i])));
    else if (i == 0 || Name[i - 1] < '0' || Name[i - 1] > '9')
      f += '#';
  }
  return f;
}

}  // namespace

// The item pointers are borrowed from FParams and last as long as the device keeps its parameters.
// The sort looks at Line alone, and parameters with equal lines stay in name order.
std::vector<std::pair<std::string, const TParameterItem*>> TDataSource::UnknownParameters() const {
  std::set<std::string> families;
  for (const std::string& k : FAskedKeys) families.insert(KeyFamily(k));
  std::vector<std::pair<std::string, const TParameterItem*>> unknown;
  for (const auto& [name, item] : FParams)
    if (!FAskedKeys.count(name) && !families.count(KeyFamily(name))) unknown.emplace_back(name, item.get());
  // in the order they are written
  std::stable_sort(unknown.begin(), unknown.end(),
                   [](const auto& a, const auto& b) { return a.second->Line < b.second->Line; });
  return unknown;
}

// Returns whether the parameter exists; a failed conversion leaves by exception instead. The key
// is recorded as looked up even when absent, and Used is set before converting, so a bad value
// still counts as used.
template <class F>
bool TDataSource::ReadParam(const std::string& Name, F Convert) {
  FAskedKeys.insert(Name);
  auto it = FParams.find(Name);
  if (it == FParams.end()) return false;
  TParameterItem& item = *it->second;
  item.Used = true;
  try {
    Convert(item.Value);
  } catch (const EVariantError& e) {
    std::string text;
    // A value that cannot be shown as text either must not replace the first error, so this second
    // failure is swallowed and the text stays empty.
    try {
      text = item.Value.AsString();
    } catch (const EVariantError&) {
    }
    throw EParameterError(e.Message(), it->first, text);
  }
  return true;
}

TDataSource::TNumberRead TDataSource::ReadNumber(const std::string& Name, TParamRange Range, double Low, double High,
                                                 bool Integral) {
  Range.Min = std::max(Range.Min, Low);
  Range.Max = std::min(Range.Max, High);
  // Recorded before the look-up, so the key is listed even when it is not given. A later read of
  // the same key replaces the record.
  FNumericKeys[Name] = Range;
  TNumberRead r;
  double given = 0;
  bool fits = true;
  r.Given = ReadParam(Name, [&](const Variant& v) {
    // Two copies are kept: Number is rounded and tested against the range, while the value as
    // written decides on bounding. With Max 60000, 60000.4 rounds to 60000 and is simply taken;
    // 60000.7 rounds to 60001, fails, and is then bounded to 60000.
    given = r.Number = v.AsFloat();
    if (Integral && std::isfinite(r.Number)) {
      int64_t rounded;
      // A number too large for 64 bits stays unrounded in Number and is not taken as it stands,
      // though a bounding flag may still replace it with the limit.
      fits = TryRound(r.Number, rounded);
      if (fits) r.Number = static_cast<double>(rounded);
    }
  });
  r.Taken = r.Given && fits && std::isfinite(r.Number) && r.Number >= Range.Min && r.Number <= Range.Max;
  // NaN lies neither above nor below the range, so it is never bounded and the caller falls back
  // to its default.
  if (r.Given && !r.Taken && !std::isnan(given)) {
    if (Range.AboveTakesMax && given > Range.Max) {
      r.Number = Range.Max;
      r.Taken = r.Bounded = true;
    } else if (Range.BelowTakesMin && given < Range.Min) {
      r.Number = Range.Min;
      r.Taken = r.Bounded = true;
    }
  }
  return r;
}

void TDataSource::OutOfRangeLine(const std::string& Name, const std::string& Tail) {
  const auto it = FParams.find(Name);
  // The order matters: an absent key returns before the insert, so it is not marked as warned
  // about. For a given key the insert succeeds once, which silences later warnings from any
  // reader.
  if (it == FParams.end() || !FNotTaken.insert(Name).second) return;
  std::string value;
  try {
    value = it->second->Value.AsString();
  } catch (const EVariantError&) {
  }
  // the key and the value as the description file writes them
  LogOutOfRange(DeviceID + "[" + GetAddressText() + "]", it->first, value, Tail);
}

void TDataSource::ParamNotTaken(const std::string& Name, const std::string& Used) {
  // An Instead text recorded with the key's range takes precedence over the caller's Used.
  const auto range = FNumericKeys.find(Name);
  const char* instead = range != FNumericKeys.end() ? range->second.Instead : nullptr;
  OutOfRangeLine(Name, instead != nullptr ? std::string(instead) : Used + " used");
}

void TDataSource::ReadWarning(const std::string& Name, const TNumberRead& Read, const std::string& Default,
                              const std::string& Used) {
  // Bounded is tested first because a bounded number is also Taken and would otherwise get no
  // line. An absent key matches neither branch and stays silent.
  if (Read.Bounded) {
    OutOfRangeLine(Name, Used + " used");
  } else if (Read.Given && !Read.Taken) {
    ParamNotTaken(Name, "default " + Default);
  }
}

// Call it after the reader of the key: that read records the range narrowed here, and another read
// would undo the narrowing. With Mask 255 a value of 300 returns 44 and the recorded Max drops to
// 255.
uint32_t TDataSource::ParamLowBits(const std::string& Name, uint32_t Value, uint32_t Mask) {
  const auto range = FNumericKeys.find(Name);
  if (range != FNumericKeys.end()) range->second.Max = std::min(range->second.Max, static_cast<double>(Mask));
  if ((Value & ~Mask) != 0) OutOfRangeLine(Name, IntToStr(int64_t{Value & Mask}) + " used");
  return Value & Mask;
}

bool TDataSource::GetParamInt(const std::string& Name, int32_t& Value, int32_t Default, const TParamRange& Range) {
  const TNumberRead r = ReadNumber(Name, Range, INT32_MIN, INT32_MAX, true);
  // The cast cannot overflow, since ReadNumber narrowed the range to 32 bits. Default is used as
  // given, without a check against Range.
  Value = r.Taken ? static_cast<int32_t>(r.Number) : Default;
  ReadWarning(Name, r, IntToStr(Default), IntToStr(Value));
  return r.Taken;
}

bool TDataSource::GetParamDWord(const std::string& Name, uint32_t& Value, uint32_t Default, const TParamRange& Range,
                                uint32_t Field) {
  TNumberRead r = ReadNumber(Name, Range, 0, UINT32_MAX, true);
  // ReadNumber has just stored this entry, so at() finds it, already narrowed to 0..4294967295.
  auto& range = FNumericKeys.at(Name);
  bool changed = false;
  if (r.Given && !r.Taken && r.Number < 0 && r.Number >= INT32_MIN) {
    // a negative number is its unsigned 32-bit form (-1: 4294967295), which
    // the key's range then has to take
    const double wrapped = r.Number + 4294967296.0;
    // With a range of 0..100, -1 would become 4294967295, which does not fit, so the default is
    // used instead.
    if (wrapped >= range.Min && wrapped <= range.Max) {
      r.Number = wrapped;
      r.Taken = changed = true;
    }
  }
  // Field narrows the recorded range only after the wrap test. Done earlier, -1 with Field 255
  // would be refused, because 4294967295 exceeds 255.
  range.Max = std::min(range.Max, static_cast<double>(Field));
  Value = r.Taken ? static_cast<uint32_t>(r.Number) : Default;
  if (r.Taken && (Value & ~Field) != 0) changed = true;
  // A wrapped or cut number is Taken, so ReadWarning would say nothing about it; its line is
  // written here.
  if (changed) {
    OutOfRangeLine(Name, IntToStr(int64_t{Value & Field}) + " used");
  } else {
    ReadWarning(Name, r, IntToStr(int64_t{Default & Field}), IntToStr(int64_t{Value & Field}));
  }
  return r.Taken;
}

bool TDataSource::GetParamByte(const std::string& Name, uint8_t& Value, uint8_t Default, const TParamRange& Range) {
  uint32_t v;
  // True also comes back for a number cut to its low byte, so the result does not tell whether
  // Value equals what was written.
  const bool taken = GetParamDWord(Name, v, Default, Range, 0xFF);
  Value = static_cast<uint8_t>(v);
  return taken;
}

bool TDataSource::GetParamFloat(const std::string& Name, double& Value, double Default, const TParamRange& Range) {
  // Infinities lie outside these limits, so they are refused like any number out of range.
  const double limit = std::numeric_limits<double>::max();
  const TNumberRead r = ReadNumber(Name, Range, -limit, limit, false);
  Value = r.Taken ? r.Number : Default;
  ReadWarning(Name, r, FloatToStr(Default), FloatToStr(Value));
  return r.Taken;
}

// When the conversion raises, Value keeps what it held, as neither assignment is reached. Boolean
// and string keys are not recorded in NumericKeys.
bool TDataSource::GetParamBool(const std::string& Name, bool& Value, bool Default) {
  if (ReadParam(Name, [&](const Variant& v) { Value = v.AsBoolean(); })) return true;
  Value = Default;
  return false;
}

bool TDataSource::GetParamStr(const std::string& Name, std::string& Value, const std::string& Default) {
  if (ReadParam(Name, [&](const Variant& v) { Value = v.AsString().substr(0, kShortString); })) return true;
  Value = Default;
  return false;
}

bool TDataSource::GetParamListed(const std::string& Name, double& Value, double Default, const TParamRange& Range) {
  const double limit = std::numeric_limits<double>::max();
  const TNumberRead r = ReadNumber(Name, Range, -limit, limit, true);
  // The result rests on Given, not Taken, so a number outside Range still reaches the driver for
  // its own check, provided Range sets no bounding flag.
  Value = r.Given ? r.Number : Default;
  return r.Given;
}

bool TDataSource::GetParamBounded(const std::string& Name, int32_t& Value, int32_t Default, int32_t Max) {
  // With Max 16, 20 gives 16 and -3 gives Default. Default itself is not held to Max.
  return GetParamInt(Name, Value, Default, {.Min = 0, .Max = static_cast<double>(Max), .AboveTakesMax = true});
}

bool TDataSource::GetParamPeriod(double& Value, double Default) {
  return GetParamFloat("PERIOD", Value, Default, {.Min = 0});
}

double TDataSource::PeriodParam(TPeriodUnit Unit, double Default) {
  double value;
  GetParamPeriod(value, Default);
  // Period is kept in days: 15 minutes become 15 / 1440, about 0.0104, and 30 seconds become 30 /
  // 86400. The value returned stays in the driver's unit.
  SetPeriod(value / (Unit == TPeriodUnit::Minutes ? 1440.0 : 86400.0));
  return value;
}

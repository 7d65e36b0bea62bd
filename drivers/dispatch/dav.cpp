// DAV — counter unit: twenty 32-bit pulse counters in five groups of four, and a clock.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every 20 s.
// Channels: dtLong 0..19 the counter; dtFloat, dtDouble 0..19 the counter * K, 20..24 the group's
//   rate in pulses per hour * K (not ready until the first interval ends), 30..34 the group's
//   sum * K, above 34 as 24 (K<g> scales group g).
// Parameters: K0..K4 (1), INTERVAL (10: minutes per rate interval), FILTR (2).
//
// Every 20 seconds the driver reads the counters that channels need (all of
// them at the first poll): command 36 selects counter c and gives its bytes 1
// and 0, command 35 bytes 3 and 2. At the end of each interval of INTERVAL
// minutes it computes each group's rate in pulses per second and filters it
// with FILTR (the new rate weighs (FILTR - 1) / FILTR, the shown one
// 1 / FILTR; 0 shows the interval's rate). The unit's clock is set from the
// host's local time after start and after every clock shift: commands 50..55
// carry seconds, minutes, hours, day, month and year in BCD, command 56 their
// sum, which the unit acknowledges with Ans2 = 1.
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "core/channels/channel_value.h"
#include "core/wire/bytes.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"

namespace {

class TDAVDevice : public THUXDevice {
 public:
  static constexpr uint8_t ClockFirstCmd = 50, ClockSumCmd = 56, SelectCmd = 36, HighWordCmd = 35;
  static constexpr int Counters = 20, Groups = 5, GroupSize = 4;
  static constexpr int Attempts = 7;
  static constexpr uint16_t RateBase = 20, SumBase = 30, LastAddr = 34;
  static constexpr double DefaultInterval = 10;

  TDAVDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) { MarkRates(false); }

  bool IsDataReady(uint8_t DType, uint16_t Addr) override;
  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtLong:
      case dtFloat: return 4;
      case dtDouble: return 8;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override;

  void ShiftTime(TDateTime Delta) override {
    THUXDevice::ShiftTime(Delta);
    GroupStarted = false;
    NeedClockSet = true;
  }

 private:
  void MarkRates(bool Ready) {
    for (uint16_t a = RateBase; a < RateBase + Groups; ++a) {
      SetDataReady(dtFloat, a, Ready);
      SetDataReady(dtDouble, a, Ready);
    }
  }
  void WantGroup(int G) {
    for (int c = 0; c < GroupSize; ++c) Wanted[G * GroupSize + c] = true;
  }
  int64_t GroupSum(int G) const {
    int64_t s = 0;
    for (int c = 0; c < GroupSize; ++c) s += Counter[G * GroupSize + c];
    return s;
  }
  // K<G> as a double; the value it scales is a Single.
  double Scale(int G) {
    double k;
    GetParamFloat(StrFmt("K%d", G), k, 1);
    return k;
  }
  void SetClock(TDateTime At);
  // Counter C, up to seven attempts; false when all failed.
  bool ReadCounter(int C);
  void ReadParams();
  void EndInterval(int64_t ElapsedMs);

  std::array<int64_t, Counters> Counter{};
  std::array<int64_t, Groups> GroupBase{};
  std::array<float, Groups> Rates{};
  TDateTime GroupStart = 0;
  bool GroupStarted = false;
  bool NeedClockSet = true;
  std::array<bool, Counters> Wanted{};
  bool ReadAll = true;
  double Interval = 0;  // minutes
  double Filter = 0;
  bool ParamsRead = false;
};

bool TDAVDevice::IsDataReady(uint8_t DType, uint16_t Addr) {
  // a value the unit does not have (a counter beyond the twenty, the gap
  // 25..29) is never ready; a channel of a type without a value carries the
  // unit's state
  bool ready = THUXDevice::IsDataReady(DType, Addr);
  if (DType == dtLong && Addr >= Counters) ready = false;
  if ((DType == dtFloat || DType == dtDouble) && Addr >= RateBase + Groups && Addr < SumBase) ready = false;
  if (DType == dtLong) {
    if (Addr < Counters) Wanted[Addr] = true;
  } else if (DType == dtFloat || DType == dtDouble) {
    const uint16_t a = Addr > LastAddr ? LastAddr : Addr;
    if (a < Counters)
      Wanted[a] = true;
    else if (a >= RateBase && a < RateBase + Groups)
      WantGroup(a - RateBase);
    else if (a >= SumBase)
      WantGroup(a - SumBase);
  }
  return ready;
}

void TDAVDevice::GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) {
  if (DType == dtLong) {
    PutChannelInt(Buf, DType, Addr < Counters ? Counter[Addr] : 0);
    return;
  }
  if (DType != dtFloat && DType != dtDouble) return;
  float v = 0;  // addresses 25..29 name nothing
  if (Addr < Counters) {
    v = static_cast<float>(static_cast<double>(Counter[Addr]) * Scale(Addr / GroupSize));
  } else if (Addr >= SumBase && Addr <= LastAddr) {
    v = static_cast<float>(static_cast<double>(GroupSum(Addr - SumBase)) * Scale(Addr - SumBase));
  } else if (Addr >= RateBase && (Addr < RateBase + Groups || Addr > LastAddr)) {
    const int g = Addr > LastAddr ? Groups - 1 : Addr - RateBase;
    v = static_cast<float>(Rates[g] * 3600.0f * Scale(g));
  }
  PutChannelValue(Buf, DType, v);
}

void TDAVDevice::SetClock(TDateTime At) {
  const TDateParts p = DecodeDateTime(At);
  const int year = p.Year < 2000 ? p.Year - 1900 : p.Year - 2000;
  const uint8_t parts[6] = {ByteToBCD(static_cast<uint8_t>(p.Sec)),   ByteToBCD(static_cast<uint8_t>(p.Min)),
                            ByteToBCD(static_cast<uint8_t>(p.Hour)),  ByteToBCD(static_cast<uint8_t>(p.Day)),
                            ByteToBCD(static_cast<uint8_t>(p.Month)), ByteToBCD(static_cast<uint8_t>(year))};
  uint8_t sum = 0, a1, a2;
  for (int i = 0; i < 6; ++i) {
    ExchangeOnce(parts[i], static_cast<uint8_t>(ClockFirstCmd + i), a1, a2);
    sum = static_cast<uint8_t>(sum + parts[i]);
  }
  if (ExchangeOnce(sum, ClockSumCmd, a1, a2) && a2 == 1) NeedClockSet = false;
}

bool TDAVDevice::ReadCounter(int C) {
  uint8_t b1, b0, b3, b2;
  for (int i = 0; i < Attempts; ++i)
    if (ExchangeOnce(static_cast<uint8_t>(C), SelectCmd, b1, b0) && ExchangeOnce(0, HighWordCmd, b3, b2)) {
      const uint32_t v = uint32_t(b3) << 24 | uint32_t(b2) << 16 | uint32_t(b1) << 8 | b0;
      Counter[C] = v == 0xFFFFFFFFu ? 0 : v;
      return true;
    }
  return false;
}

void TDAVDevice::ReadParams() {
  ParamsRead = true;
  // An interval that ends where it starts has no time to divide by.
  GetParamFloat("INTERVAL", Interval, DefaultInterval, {.Min = std::numeric_limits<double>::min()});
  GetParamFloat("FILTR", Filter, 2);
  if (Filter < 0) {  // no filter
    Filter = 0;
    ParamNotTaken("FILTR", "0");
  }
}

void TDAVDevice::EndInterval(int64_t ElapsedMs) {
  const double seconds = ElapsedMs / 1000.0;
  for (int g = 0; g < Groups; ++g) {
    const auto r = static_cast<float>((GroupSum(g) - GroupBase[g]) / seconds);
    if (r < 0) continue;  // a counter went back
    float& p = Rates[g];
    if (Filter == 0)
      p = r;
    else if (r == 0)
      p = static_cast<float>(p / Filter);
    else if (p == 0)
      p = r;
    else
      p = static_cast<float>((r * (Filter - 1) + p) / Filter);
  }
  GroupStarted = false;
  MarkRates(true);
}

void TDAVDevice::DoIO() {
  THUXDevice::DoIO();
  const TDateTime now = Now();
  if (NeedClockSet) SetClock(now);
  for (int c = 0; c < Counters; ++c)
    if ((Wanted[c] || ReadAll) && !ReadCounter(c)) {
      SetState(stError);
      return;
    }
  ReadAll = false;
  SetState(stOk);
  if (!GroupStarted) {
    GroupStarted = true;
    GroupStart = now;
    for (int g = 0; g < Groups; ++g) GroupBase[g] = GroupSum(g);
  }
  if (!ParamsRead) ReadParams();
  const int64_t elapsed = DateTimeToMs(now) - DateTimeToMs(GroupStart);
  if (elapsed >= Interval * 60000) EndInterval(elapsed);
}

}  // namespace

extern const TDriverDescriptor DAVDriver = {"DAV", "TDAVDevice", "DAV", 20, CreateDevice<TDAVDevice>};

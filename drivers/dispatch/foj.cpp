// FOJ — analog input unit: eight inputs, as a rule 4-20 mA transducers, and a supply measurement.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every PERIOD minutes.
// Channels: Addr 0..7 the input (above 7 reads input 7): dtInt, dtLong the raw value; dtFloat,
//   dtDouble the scaled value.
// Parameters: PERIOD (0.5: minutes between polls), K<i> (1), A<i> (0), KFOJ<i> (none), IMIN<i> (4),
//   IMAX<i> (20), PMIN<i> (0), PMAX<i> (10), HYST<i> (5), GUID<i> (10).
//
// The driver reads the inputs that have channels (command 2 with the input
// number: raw value Ans1 * 256 + Ans2) and scales each: value = raw * K + A.
// With KFOJ<i> (raw units per mA) the current IMIN<i>..IMAX<i> maps onto the
// range PMIN<i>..PMAX<i>; then changes below HYST<i> percent of the range are
// not shown, values less than GUID<i> percent below PMIN<i> show as PMIN<i>,
// and a value outside the range gives its channel stWrong. Without KFOJ<i>
// the factors are K<i> and A<i>. Units with a version above 0 report their
// supply with command 10; units with version 0 get each input request twice.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/rounding.h"

namespace {

class TFOJDevice : public THUXDevice {
 public:
  static constexpr uint8_t ReadInputCmd = 2, SupplyCmd = 10, SupplyData = 255;
  static constexpr int Inputs = 8;

  TFOJDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) {}

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    THUXDevice::PrepareChannel(DType, Addr);
    Wanted[Input(Addr)] = true;
  }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtInt: return 2;
      case dtLong:
      case dtFloat: return 4;
      case dtDouble: return 8;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const int i = Input(Addr);
    switch (DType) {
      case dtInt:
      case dtLong: PutChannelInt(Buf, DType, Raw[i]); break;
      case dtFloat:
      case dtDouble: PutChannelValue(Buf, DType, Value[i]); break;
      default: break;
    }
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    const uint8_t state = THUXDevice::GetChannelState(DType, Addr);
    const int i = Input(Addr);
    const TFactors& f = Factors[i];
    if (state == stOk && (DType == dtFloat || DType == dtDouble) && f.HasRange &&
        (Value[i] > f.PMax || Value[i] < f.PMin))
      return stWrong;
    return state;
  }

  void ReadParameters() override;

 private:
  struct TFactors {
    double K = 1, A = 0;
    double Hyst = 5, Guid = 10;  // percent of the range
    bool HasRange = false;
    double PMin = 0, PMax = 0;
  };

  static int Input(uint16_t Addr) { return std::min<int>(Addr, Inputs - 1); }
  // Factors and range ends are doubles, whatever the input's Single value
  // can hold.
  double Param(const std::string& Name, int I, double Default) {
    double v;
    GetParamFloat(Name + std::to_string(I), v, Default);
    return v;
  }
  void ReadFactors(int I);
  void ReadInput(int I);

  bool NeedVersion = true;
  std::array<uint16_t, Inputs> Raw{};
  std::array<float, Inputs> Value{};
  std::array<float, Inputs> LastValue{};
  std::array<bool, Inputs> Wanted{};
  std::array<TFactors, Inputs> Factors{};
};

void TFOJDevice::ReadParameters() {
  THUXDevice::ReadParameters();
  PeriodParam(TPeriodUnit::Minutes, 0.5);
  for (int i = 0; i < Inputs; ++i) ReadFactors(i);
}

void TFOJDevice::ReadFactors(int I) {
  TFactors& f = Factors[I];
  // percent of the range, as written (0: every change is shown)
  f.Hyst = Param("HYST", I, 5);
  f.Guid = Param("GUID", I, 10);
  double kfoj;
  if (!GetParamFloat("KFOJ" + std::to_string(I), kfoj, 0)) {
    f.HasRange = false;
    f.PMax = f.PMin = 0;
    f.A = Param("A", I, 0);
    f.K = Param("K", I, 1);
    return;
  }
  f.HasRange = true;
  f.PMax = Param("PMAX", I, 10);
  f.PMin = Param("PMIN", I, 0);
  const double imax = Param("IMAX", I, 20), imin = Param("IMIN", I, 4);
  const char* reason = nullptr;
  if (imax == imin || kfoj == 0) {
    reason = "division by zero";
  } else {
    f.K = (f.PMax - f.PMin) / ((imax - imin) * kfoj);
    f.A = f.PMin - (f.PMax - f.PMin) * imin / (imax - imin);
    if (!std::isfinite(f.K) || !std::isfinite(f.A)) reason = "not a finite number";
  }
  if (reason != nullptr) {
    DeviceLog(std::string("can't calculate factors: ") + reason);
    DeviceLog("use default values of factors");
    f.HasRange = false;
    f.A = 0;
    f.K = 1;
  }
}

void TFOJDevice::ReadInput(int I) {
  uint8_t a1, a2;
  const auto data = static_cast<uint8_t>(I);
  if (HUXVersionNumber == 0) Request(data, ReadInputCmd, a1, a2, "device not answer (counters)");
  Request(data, ReadInputCmd, a1, a2, "device not answer (counters)");
  Raw[I] = static_cast<uint16_t>(a1 * 256 + a2);
  const TFactors& f = Factors[I];
  float v = static_cast<float>(Raw[I] * f.K + f.A);
  if (!std::isfinite(v)) {
    DeviceLog("can't calculate value: not a finite number");
    Value[I] = 0;
    return;
  }
  if (f.HasRange) {
    const double h = (f.PMax - f.PMin) * f.Hyst / 100, g = (f.PMax - f.PMin) * f.Guid / 100;
    if (std::fabs(double(v) - LastValue[I]) >= h)
      LastValue[I] = v;
    else
      v = LastValue[I];
    if (v < f.PMin && v + g >= f.PMin) v = static_cast<float>(f.PMin);
  }
  Value[I] = v;
}

void TFOJDevice::DoIO() {
  THUXDevice::DoIO();
  try {
    uint8_t a1, a2;
    if (NeedVersion) {
      uint8_t status;
      if (!ReadStatus(status)) throw EHUXRequestError("can't read ID");
      ReadVersion(HUXVersionNumber);
      NeedVersion = false;
    }
    if (HUXVersionNumber > 0) {
      Request(SupplyData, SupplyCmd, a1, a2, "device not answer (Vcc)");
      HUXVcc = static_cast<uint16_t>(Round(a2 * 100 / 8.4 + 200));
    }
    for (int i = 0; i < Inputs; ++i)
      if (Wanted[i]) ReadInput(i);
    DebugLog("data read successfully");
    SetState(stOk);
  } catch (const EHUXRequestError& e) {
    DebugLog(e.Message());
    SetState(stError);
  }
}

}  // namespace

extern const TDriverDescriptor FOJDriver = {"FOJ", "TFOJDevice", "FOJ", kPeriodNotFixed, CreateDevice<TFOJDevice>};

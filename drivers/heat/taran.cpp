// TARN — Taran heat computer (instrument "Таран-Т/И"): one Modbus slave in ASCII framing keeping 35
// values in holding registers.
// Line: serial 300 baud 7N1, behind the converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); first period 10 s.
// Channels: Addr 0 .. 34 the values (dtFloat or dtDouble; 17 the clock).
// Parameters: PERIOD (10: minutes between sweeps), ADDR (192: slave address), USEITP (0: the
//   sources: district heating and cold water when on, heating, hot water and cold water when off;
//   sources only when ADDR and USEITP are both given); and the keys of the Modbus base.
//
// The 35 values are 17 singles, the computer's clock (seconds, 8 hours ahead
// of Unix time) and 17 doubles, each number's bytes taken in the order
// received as one little-endian number. Every poll reads one configured
// value, one second apart, the clock in every sweep; after a sweep the device
// pauses PERIOD minutes. The computer's heating circuits register as
// hour-archive sources; no records are read from them.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/channels/channel_value.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "drivers/driver_table.h"
#include "framework/archive/archive_records.h"
#include "framework/line/modbus_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr uint16_t kValues = 35;
constexpr uint16_t kClock = 17;
constexpr double kSecond = 1.0 / 86400.0;
constexpr int64_t kClockAhead = 28800;  // the computer's count runs 8 hours ahead of Unix time

enum TKind : uint8_t { kdClock = 1, kdSingle = 2, kdDouble = 3 };

struct TRegister {
  const char* Spec;
  TKind Kind;
};

const TRegister kRegisters[kValues] = {
    {"400001", kdSingle}, {"400003", kdSingle}, {"400005", kdSingle}, {"400007", kdSingle}, {"400009", kdSingle},
    {"400021", kdSingle}, {"400023", kdSingle}, {"400025", kdSingle}, {"400027", kdSingle}, {"400029", kdSingle},
    {"400041", kdSingle}, {"400043", kdSingle}, {"400045", kdSingle}, {"400047", kdSingle}, {"400049", kdSingle},
    {"400061", kdSingle}, {"400063", kdSingle}, {"400111", kdClock},  {"400121", kdDouble}, {"400126", kdDouble},
    {"400131", kdDouble}, {"400136", kdDouble}, {"400141", kdDouble}, {"400171", kdDouble}, {"400176", kdDouble},
    {"400191", kdDouble}, {"400196", kdDouble}, {"400201", kdDouble}, {"400206", kdDouble}, {"400211", kdDouble},
    {"400221", kdDouble}, {"400226", kdDouble}, {"400231", kdDouble}, {"400236", kdDouble}, {"400241", kdDouble},
};

// The archive sources: the name's prefix and the circuit.
struct TCircuit {
  const char* Prefix;
  const char* Name;
};
const TCircuit kITPCircuits[] = {{"TARAN_TS_", "Теплосеть"}, {"TARAN_HVS_", "ХВС"}};
const TCircuit kCircuits[] = {{"TARAN_OTP_", "Отопление"}, {"TARAN_GVS_", "ГВС"}, {"TARAN_HVS_", "ХВС"}};

class TTaranDevice : public TModBusDevice {
 public:
  TTaranDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TModBusDevice(APort, Address, AID) {
    Wanted[kClock] = true;
    ChannelStates.fill(-1);
    SetRetryCount(2);
    SetTimeouts(200, 350);
  }

  void ReadParameters() override {
    TModBusDevice::ReadParameters();
    GetParamPeriod(PeriodMinutes, 10);
    const bool addrGiven = GetParamByte("ADDR", Slave, 192);
    const bool itpGiven = GetParamBool("USEITP", UseITP, false);
    if (addrGiven && itpGiven) CreateReaders(UseITP ? 2 : 3);
  }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TModBusDevice::PrepareChannel(DType, Addr);
    if (Addr < kValues) Wanted[Addr] = true;
  }

  // Only Single and Double carry a value (dtLong has a size but none); a
  // channel of a type without a value carries the state of its register.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return DType != dtLong && Addr < kValues && ChannelStates[Addr] != -1;
  }

  uint8_t GetChannelState(uint8_t /*DType*/, uint16_t Addr) override {
    if (Addr >= kValues || State == stError || ChannelStates[Addr] == -1) return stError;
    return static_cast<uint8_t>(ChannelStates[Addr]);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    if (DType == dtLong || DType == dtFloat) return 4;
    return DType == dtDouble ? 8 : 0;
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (Addr >= kValues || (DType != dtFloat && DType != dtDouble)) return;
    PutChannelValue(Buf, DType, Values[Addr]);
  }

  void DoIO() override;

  // ---- archives ----

  bool StopArchiveRead(TDateTime DeviceTime) override {
    if (!std::isfinite(DeviceTime) || DeviceTime < -693593.0 || DeviceTime > 2958466.0) return true;
    const uint16_t minute = DecodeDateTime(DeviceTime).Min;
    return minute == 58 || minute == 59 || minute == 0;
  }

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    const TCircuit* circuits = UseITP ? kITPCircuits : kCircuits;
    const int32_t count = UseITP ? 2 : 3;
    if (Index < 0 || Index >= count) return {};
    const TCircuit& c = circuits[Index];
    TArchiveIdentity Id;
    Id.SerNum = IntToStr(Slave);
    Id.DevID = c.Prefix + std::string(Id.SerNum.size() < 8 ? 8 - Id.SerNum.size() : 0, '0') + Id.SerNum;
    Id.TypeSet = 1u << atHour;
    Id.DevClassID = 1;
    Id.TypeName = Win1251("Таран-Т/И");
    Id.HDevNumber = 1;
    Id.Description = Win1251(c.Name);
    Id.Attrs.Add(11, IntToStr(Index));  // VDIX
    Id.Attrs.Add(10, Id.Description);   // SYST
    return Id;
  }

  bool HasArchive(int32_t /*Index*/) override { return ChannelStates[kClock] == 0; }
  TDateTime GetDeviceClock(int32_t /*Index*/) override { return Values[kClock]; }
  // The computer's records are not read: the hour archive stays empty.
  bool GetArchiveRecord(int32_t /*Index*/, int32_t /*Type*/, TDateTime /*Time*/, TARCRecord& /*Rec*/) override {
    return false;
  }

 private:
  // Reads the value at Current; false when the read failed.
  bool ReadValue();

  bool ModeSet = false;
  std::array<bool, kValues> Wanted{};
  std::array<double, kValues> Values{};
  std::array<int32_t, kValues> ChannelStates{};  // -1 never read, 0 read, 3 or 4 the last read failed
  uint16_t Current = 0;
  double PeriodMinutes = 10;
  uint8_t Slave = 192;
  bool UseITP = false;
};

bool TTaranDevice::ReadValue() {
  const TRegister& reg = kRegisters[Current];
  const std::string spec = reg.Spec;
  uint8_t buf[8] = {};
  const uint16_t words = reg.Kind == kdDouble ? 4 : 2;
  const char* kind = reg.Kind == kdClock ? "long" : reg.Kind == kdSingle ? "single" : "double";
  if (!ReadRegisters(buf, spec, words)) {
    DebugLog(std::string("Error reading '") + kind + "' register '" + spec + "'");
    return false;
  }
  TByteReader r(buf, 2 * static_cast<size_t>(words));
  const std::string head = std::string("Value of '") + kind + "' register '" + spec + "' :";
  switch (reg.Kind) {
    case kdClock: {
      const uint32_t n = r.U32();
      DebugLog(head + IntToStr(n));
      Values[Current] = UnixToDateTime(static_cast<int64_t>(n) - kClockAhead);
      DebugLog("Internal DateTime: " + DateTimeText(Values[Current]));
      break;
    }
    case kdSingle: {
      const float v = r.F32();
      DebugLog(head + FloatToStr(v));
      Values[Current] = v;
      break;
    }
    case kdDouble: {
      const double v = r.F64();
      DebugLog(head + FloatToStr(v));
      Values[Current] = v;
      break;
    }
  }
  return true;
}

void TTaranDevice::DoIO() {
  TModBusDevice::DoIO();
  if (!ModeSet) {
    SetFrameMode(fmASCII);
    SetSlaveAddress(Slave);
    ModeSet = SetMode(0, 7, 1);
    DebugLog(ModeSet ? "Mode of NYLD set succefully" : "Can`t set mode of NYLD");
  }
  if (!ModeSet) {
    SetState(stError);
    SetPeriod(10 * kSecond);
    return;
  }
  SetPeriod(kSecond);
  do ++Current;
  while (Current < kValues && !Wanted[Current]);
  if (Current >= kValues) {
    SetPeriod(PeriodMinutes / 1440.0);
    Current = 0;
  }
  if (!Wanted[Current]) {
    SetState(stOk);
    return;
  }
  LastError = 0;
  if (ReadValue())
    ChannelStates[Current] = 0;
  else
    ChannelStates[Current] = LastError == erNotSent ? 3 : 4;
  if (LastError == 0)
    SetState(stOk);
  else
    SetState(LastError == erNotSent ? stError : stFailure);
}

}  // namespace

extern const TDriverDescriptor TARNDriver = {"TARN", "TTaranDevice", "TARN", 10, CreateDevice<TTaranDevice>};

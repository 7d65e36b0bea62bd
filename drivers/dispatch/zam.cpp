// ZAM — the bus box as a device, polled at its own bus address.
// Line: the HUX bus ([HUX]) at the box's own address; every second until the version is read,
//   then every 30 s.
// Channels: dtBit, dtKD bit (Addr and 7) of the line status; dtFloat, dtDouble 0 supply voltage, 1
//   bus current, 2 measurement 1, 3 unused.
// Parameters: TIMEOUT (1000: ms), MODE (2), WIDTH (0), RETRY (0), LEVEL (none: none is sent),
//   NOCHECKVERSION (0).
//
// It reads its version, the supply voltage, the bus current ("Ihux"), a third
// measurement and eight line-status bits. Once after start and after every
// lost version read the box gets its settings: on a plain port MODE, WIDTH
// and RETRY go into its registers (each stored twice, the second time as its
// complement) and LEVEL with command 5 (with NOCHECKVERSION also on a box of
// version 0); on a framed port only the box's model is taken. TIMEOUT sets
// the answer time-out of the bus port, for every device on it. The exchange
// statistics of the bus port are the sub-table "Статистика обменов".
#include <array>
#include <string>

#include "core/channels/channel_value.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/win1251.h"

namespace {

class TZAMDevice : public THUXDevice {
 public:
  static constexpr uint8_t LevelCmd = 5, MeasureCmd = 10, LineStatusCmd = 2;
  static constexpr uint8_t SupplyData = 0, CurrentData = 3, Measure1Data = 1;
  // Registers of the settings; each complement sits in the register after it.
  static constexpr uint8_t ModeRegister = 5, WidthRegister = 3, RetryRegister = 1;
  static constexpr int32_t RegisterWriteWait = 50;
  // Versions from which the line status is read: plain port, framed port.
  static constexpr uint16_t PlainLineStatusVersion = 110, FramedLineStatusVersion = 0x0302;
  static constexpr int32_t StatisticsRows = 13;

  TZAMDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) {
    ProtocolID = "RS232";
    SetRetryCount(8);
    SetState(stError);
  }

  void DoIO() override;

  // A measurement the box does not have is never ready; a channel of a type
  // without a value carries the box's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    const bool measure = DType == dtFloat || DType == dtDouble;
    return (!measure || Addr < Values.size()) && THUXDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtBit:
      case dtKD: return 1;
      case dtFloat: return 4;
      case dtDouble: return 8;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtBit:
      case dtKD: PutChannelInt(Buf, DType, (LineStatus >> (Addr & 7)) & 1); break;
      case dtFloat:
      case dtDouble: PutChannelValue(Buf, DType, Addr < Values.size() ? Values[Addr] : 0.0f); break;
      default: break;
    }
  }

  void ReadParameters() override {
    THUXDevice::ReadParameters();
    // The set-up keys of a box on a plain line, read at its set-up only.
    for (const char* key : {"MODE", "WIDTH", "RETRY", "NOCHECKVERSION", "LEVEL"}) KnownParameter(key);
    int32_t timeout;
    TZAMPort* port;
    if (GetParamBounded("TIMEOUT", timeout, 1000, kMaxTimeoutMs) && GetPort(port)) port->SetTimeout(timeout);
  }

  void GetSubTableInfo(int32_t Table, int32_t& ColCount, int32_t& RowCount, std::string& Caption) override {
    if (Table != 0) {
      THUXDevice::GetSubTableInfo(Table, ColCount, RowCount, Caption);
      return;
    }
    ColCount = 2;
    RowCount = StatisticsRows;
    Caption = Win1251("Статистика обменов");
  }

  std::string GetSubTableCell(int32_t Table, int32_t Col, int32_t Row) override;

 private:
  // A parameter of the set-up as a byte (rounded).
  uint8_t ByteParam(const char* Name, uint8_t Default) {
    uint8_t v;
    GetParamByte(Name, v, Default);
    return v;
  }
  // The settings of a plain port; false when an exchange failed.
  bool WriteSettings();
  // Selects register Select, writes Value into it and waits for the box.
  bool WriteRegister(uint8_t Select, uint8_t Value);
  // Supply voltage, bus current and measurement 1.
  void Measure();

  std::array<float, 4> Values{};
  uint8_t LineStatus = 0;
  bool NeedSetup = true;
  uint8_t BoxStatus = 0;
};

void TZAMDevice::DoIO() {
  THUXDevice::DoIO();
  if (!ReadVersion(HUXVersionNumber)) {
    SetState(stError);
    NeedSetup = true;
    SetPeriod(1.0 / 86400.0);
    return;
  }
  const uint16_t version = HUXVersionNumber;
  HUXVersion = StrFmt("%u.%u", unsigned(version >> 8), unsigned(version & 0xFF));
  const bool framed = IsPortFast();
  if (NeedSetup) {
    if (framed) {
      DeviceID = IsPortDirect() ? "ZAMme" : "ZAMm";
      if (IsPortUDP()) ProtocolID = "UDP";
      ReadStatus(BoxStatus);
    } else if (version > 0 || ByteParam("NOCHECKVERSION", 0) == 1) {
      if (!WriteSettings()) return;
    }
    NeedSetup = false;
  }
  const bool boxMeasures = BoxStatus == 1 || BoxStatus == 3;
  if ((boxMeasures && version >= 2) || framed) Measure();
  uint8_t a1, a2;
  LineStatus = 0;
  if (((!framed && boxMeasures && version >= PlainLineStatusVersion) ||
       (framed && version >= FramedLineStatusVersion)) &&
      Exchange(0, LineStatusCmd, a1, a2))
    LineStatus = a1;
  SetPeriod(30.0 / 86400.0);
  SetState(stOk);
}

bool TZAMDevice::WriteRegister(uint8_t Select, uint8_t Value) {
  uint8_t a1, a2;
  if (!ExchangeOnce(Select, RegisterReadCmd, a1, a2)) return false;
  if (!ExchangeOnce(Value, RegisterWriteCmd, a1, a2)) return false;
  Delay(RegisterWriteWait);
  return true;
}

bool TZAMDevice::WriteSettings() {
  const uint8_t mode = ByteParam("MODE", 2), width = ByteParam("WIDTH", 0), retry = ByteParam("RETRY", 0);
  uint8_t a1, a2;
  // The complement of WIDTH goes out after a select of register 255, as the
  // box's set-up sequence has it.
  if (!WriteRegister(ModeRegister, mode) || !WriteRegister(ModeRegister + 1, mode ^ 0xFF) ||
      !WriteRegister(WidthRegister, width) || !ExchangeOnce(WidthRegister + 1, RegisterReadCmd, a1, a2) ||
      !WriteRegister(255, width ^ 0xFF) || !WriteRegister(RetryRegister, retry) ||
      !WriteRegister(RetryRegister + 1, retry ^ 0xFF))
    return false;
  if (ReadStatus(BoxStatus) && BoxStatus > 0) {
    uint8_t level;
    if (GetParamByte("LEVEL", level, 0, {.Instead = "none is sent"})) ExchangeOnce(level, LevelCmd, a1, a2);
    DeviceID = "ZAM2";
  }
  return true;
}

void TZAMDevice::Measure() {
  uint8_t a1, a2;
  HUXVcc = Exchange(SupplyData, MeasureCmd, a1, a2) ? static_cast<uint16_t>(Round(a2 / 8.3077 * 100)) : 0;
  Values[0] = PickWithinTolerance(Values[0], HUXVcc / 100.0f, 0.2f);
  if (Exchange(CurrentData, MeasureCmd, a1, a2)) {
    Values[1] = PickWithinTolerance(Values[1], (255 - a2) * 5 / 255.0f, 0.02f);
    SetInform("Ihux", FloatToStrFixed(Values[1], 3, false));
  } else {
    SetInform("Ihux", "n/a");
  }
  if (Exchange(Measure1Data, MeasureCmd, a1, a2)) Values[2] = PickWithinTolerance(Values[2], a2 * 1.591f, 2.0f);
}

std::string TZAMDevice::GetSubTableCell(int32_t Table, int32_t Col, int32_t Row) {
  static const char* const kNames[StatisticsRows] = {
      "Type of error/Parameter", "Ok",         "ZAM not answer", "Device not answer", "Wrong CRC",    "Error frame",
      "Invalid request",         "Invalid ID", "Send error",     "Host not found",    "Wrong answer", "Later answer",
      "Timeout value",
  };
  if (Table != 0 || Row < 0) return "";
  if (Col == 0) return Row < StatisticsRows ? kNames[Row] : "";
  if (Col != 1) return "";
  if (Row == 0) return "Value";
  TZAMPort* port;
  if (!GetPort(port)) return "-";
  if (Row > TZAMPort::LateCounter + 1) return std::to_string(port->Timeout());
  return std::to_string(port->Counters()[Row - 1]);
}

}  // namespace

extern const TDriverDescriptor ZAMDriver = {"ZAM", "TZAMDevice", "ZAM", 1, CreateDevice<TZAMDevice>};

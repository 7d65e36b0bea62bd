// UPSM — uninterruptible power supplies that answer the request "Q1" with one status line.
// Line: serial 2400 baud 8N1, behind a converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); polled every PERIOD seconds.
// Channels: dtFloat or dtDouble at address 0 .. 6: input voltage, input fault voltage, output
//   voltage, load (%), frequency, battery voltage, temperature; at address 7 the dead band as a
//   fraction (a control value there sets it); dtLong at any address: the status word, 1 on
//   battery (bit 7), 2 battery low (bit 6), 8 supply failed (bit 4).
// Parameters: PERIOD (1: seconds between polls), precision (2: percent); and the line keys of every
//   serial instrument.
//
// The status line:
//
//   (230.0 190.0 228.0 015 50.0 2.27 25.0 10010001
//
// seven numbers ('.' or ',' as decimal mark) and eight status bits, bit 7
// first. Each poll sends the request up to three times until a status line
// comes. A value moves only by steps larger than "precision" percent of the
// first value received for it since start.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/channels/channel_value.h"
#include "core/support/dead_band.h"
#include "drivers/driver_table.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"

namespace {

constexpr int kFields = 7;
constexpr uint16_t kPrecisionAddr = 7;
// Speed code of 2400 baud, no parity.
constexpr uint8_t kMode2400 = 3;

class TUPSMDevice : public TNYLDevice {
 public:
  TUPSMDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {}

  void DoIO() override;

  // A number of a field beyond the status line's and the dead band is never
  // ready; a channel of a type without a number carries the supply's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (GetDataSize(DType) != 0 && DType != dtLong && Addr > kPrecisionAddr) return false;
    return TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return NumberValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtLong: PutChannelInt(Buf, DType, Status); break;
      case dtFloat:
      case dtDouble: {
        double v = 0;
        if (Addr < kFields)
          v = Values[Addr].Value;
        else if (Addr == kPrecisionAddr)
          v = Precision;
        PutChannelValue(Buf, DType, v);
        break;
      }
      default: break;
    }
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    if (Addr != kPrecisionAddr || (DType != dtFloat && DType != dtDouble) || Len < NumberValueSize(DType)) return;
    const double v = GetChannelValue(Buf, DType);
    // A NaN or an infinity would stop every value for good.
    if (!std::isfinite(v)) {
      DebugLog("Bad precision value");
      return;
    }
    Precision = v;
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    int32_t period = 1;
    GetParamInt("PERIOD", period, 1, {.Min = 0});
    SetPeriod(period / 86400.0);
    double precision = 2;
    GetParamFloat("precision", precision, 2);  // percent
    Precision = precision / 100.0;
  }

 private:
  // Reads the status bits from the last character to the first: '1' adds
  // its weight, '0' nothing, any other character ends with false (the bits
  // read so far stay).
  static bool ParseStatusBits(const std::string& Text, uint8_t& Bits);
  // Takes over a status line that starts with '('; false when one of its
  // numbers is no number (nothing of it is taken then).
  bool TakeLine(const std::string& Line);

  bool ModeSet = false;
  std::array<TDeadBand, kFields> Values{};
  double Precision = 0.02;
  uint8_t StatusByte = 0;
  int32_t Attempts = 3;
  int32_t Status = 0;
};

bool TUPSMDevice::ParseStatusBits(const std::string& Text, uint8_t& Bits) {
  Bits = 0;
  int bit = 0;  // characters before the last eight weigh nothing in a byte
  for (auto it = Text.rbegin(); it != Text.rend(); ++it, ++bit) {
    if (*it == '1') {
      if (bit < 8) Bits = static_cast<uint8_t>(Bits | 1u << bit);
    } else if (*it != '0') {
      return false;
    }
  }
  return true;
}

bool TUPSMDevice::TakeLine(const std::string& Line) {
  std::string text = Line.substr(1);
  for (char& c : text)
    if (c == ',') c = '.';
  std::array<float, kFields> got{};
  std::array<bool, kFields> present{};
  for (int i = 0; i < kFields; ++i) {
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) continue;
    double v = 0;
    if (!TryStrToFloat(text.substr(0, blank), v) || !std::isfinite(static_cast<float>(v))) return false;
    got[i] = static_cast<float>(v);
    present[i] = true;
    text.erase(0, blank + 1);
  }
  for (int i = 0; i < kFields; ++i)
    if (present[i]) Values[i].Take(got[i], Precision);
  if (!ParseStatusBits(text, StatusByte)) DebugLog("Error parsing UPS state: " + text);
  Status = ((StatusByte & 0x80) ? 1 : 0) + ((StatusByte & 0x40) ? 2 : 0) + ((StatusByte & 0x10) ? 8 : 0);
  DebugLog(StrFmt("UPSState: %d status: %d", StatusByte, Status));
  return true;
}

void TUPSMDevice::DoIO() {
  TNYLDevice::DoIO();
  if (!ModeSet) {
    ModeSet = SetMode(kMode2400, 8, 1);
    if (!ModeSet) {
      DebugLog("Can't set mode");
      SetState(stError);
      return;
    }
  }
  // 2: a status line came; 1: a request could not be sent; 0: no answer.
  int result = 0;
  for (int32_t attempt = 0; attempt < Attempts && result != 2; ++attempt) {
    Purge();
    if (!SendString("Q1\r")) {
      DebugLog("Can't send request");
      result = 1;
      continue;
    }
    std::string line;
    if (!ReceiveLine(line)) {
      DebugLog("UPS not answer");
      continue;
    }
    if (line.size() <= 1 || line[0] != '(') {
      DebugLog("Strange UPS answer: " + line);
      continue;
    }
    DebugLog("Recive UPS answer: " + line);
    if (!TakeLine(line)) {
      DebugLog("Error parsing UPS answer: " + line);
      continue;
    }
    result = 2;
  }
  SetState(result == 2 ? stOk : result == 1 ? stError : stFailure);
}

}  // namespace

extern const TDriverDescriptor UPSMDriver = {"UPSM", "TUPSMDevice", "UPSM", 0, CreateDevice<TUPSMDevice>};

// APC — APC uninterruptible power supplies speaking APC's one-letter smart protocol.
// Line: serial 2400 baud 8N1, behind a converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); polled every PERIOD seconds.
// Channels: dtFloat or dtDouble at address 0 .. 9: 0 input line voltage, 1 minimum line voltage, 2
//   output voltage, 3 load (%), 4 frequency, 5 battery voltage, 6 internal temperature, 7 maximum
//   line voltage, 8 battery charge (%), 9 run time left (minutes); dtLong at any address: the
//   status bits 0 on battery, 1 battery low, 2 replace battery, 3 overload.
// Parameters: PERIOD (1: seconds between polls), precision (2: percent); and the line keys of every
//   serial instrument.
//
// Each poll switches the supply to smart mode with 'Y', asks one letter per
// wanted value and reads the answer line, always asks the status byte 'Q',
// and leaves smart mode with 'R'. A value moves only by steps larger than
// "precision" percent of the first value read for it since start, which
// keeps small fluctuations out of the channels.
//
// Characters the supply sends on its own when its condition changes ('!',
// '$', '%' ...) are taken out of the answers and go to the debug log.
//
// The answers do not name their letter: while the answer of a letter given
// up may still come, a letter's answer is taken when a second asking gives
// the same. The answers to 'Y' and 'R' (which the supply need not answer)
// are never numbers, so their silence puts no letter in doubt. A letter no
// poll has read yet (a poll cut short before it) shows nothing while the
// supply is Ok: no made-up 0 passes for a reading.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/channels/channel_value.h"
#include "core/support/dead_band.h"
#include "core/support/number_helpers.h"
#include "drivers/driver_table.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/float_text.h"

namespace {

constexpr int kLetters = 11;
constexpr int kStatus = 10;  // the index of 'Q'
constexpr std::array<char, kLetters> kLetter = {'L', 'N', 'O', 'P', 'F', 'B', 'C', 'M', 'f', 'j', 'Q'};
// Speed code of 2400 baud, no parity.
constexpr uint8_t kMode2400 = 3;
// Bytes the supply sent between polls that one poll reads at most: a
// converter that always reports a byte waiting must not hold the thread.
constexpr int kMaxStrayBytes = 256;
// The wait for the byte behind an answer's CR (a LF): two characters at
// 2400 baud.
constexpr uint32_t kLineEndMs = 10;
// The answers of the letters, and those of 'Y' and 'R', as the line's units
// of late answers.
constexpr uint32_t kLetterUnit = 0, kModeUnit = 1;

bool IsAlert(char C) {
  switch (C) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '*':
    case '+':
    case '=':
    case '?':
    case '|': return true;
    default: return false;
  }
}

class TAPCDevice : public TNYLDevice {
 public:
  // Values of LinkState.
  static constexpr uint8_t lsAnswered = 0, lsNotSent = 1, lsNoAnswer = 2;

  TAPCDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {}

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    int32_t period = 1;
    GetParamInt("PERIOD", period, 1, {.Min = 0});
    SetPeriod(period / 86400.0);
    double precision = 2;
    GetParamFloat("precision", precision, 2);  // percent
    Precision = precision / 100.0;
  }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TNYLDevice::PrepareChannel(DType, Addr);
    if ((DType == dtLong || DType == dtFloat || DType == dtDouble) && Addr < kLetters) Asked[Addr] = true;
  }

  void DoIO() override;

  // A number of a letter beyond the values is never ready, nor, while the
  // supply is Ok, one no poll has read yet (the status bits included); a
  // supply that fails shows its state on every channel; a channel of a
  // type without a number carries the supply's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (GetDataSize(DType) != 0) {
      if (DType != dtLong && Addr >= kStatus) return false;
      if (State == stOk && !Read[DType == dtLong ? kStatus : Addr]) return false;
    }
    return TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return NumberValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtLong: PutChannelInt(Buf, DType, Status); break;
      case dtFloat:
      case dtDouble: PutChannelValue(Buf, DType, Addr < kStatus ? Values[Addr].Value : 0.0f); break;
      default: break;
    }
  }

 private:
  // Sends the letter and reads its answer line, cleared of alert characters.
  bool Ask(char Letter, std::string& Answer);
  void CheckAlert(char C) {
    if (IsAlert(C)) DebugLog(std::string("got control character: ") + C);
  }
  void StripAlerts(std::string& Answer);
  // Takes the byte that comes right behind an answer's CR, whatever it is
  // (an alert character goes to the debug log).
  void TakeLineEnd();
  // Takes over the answer to letter I.
  void TakeValue(int I, std::string Answer);
  void TakeStatus(const std::string& Answer);

  uint8_t LinkState = lsAnswered;
  bool ModeSet = false;
  int32_t Status = 0;
  std::array<bool, kLetters> Asked{};
  std::array<TDeadBand, kLetters> Values{};
  // An answer to the letter was taken (a number, "NA", the status byte).
  std::array<bool, kLetters> Read{};
  double Precision = 0.02;
};

bool TAPCDevice::Ask(char Letter, std::string& Answer) {
  Purge();
  Answer.clear();
  bool ok = false;
  if (!SendByte(static_cast<uint8_t>(Letter))) {
    LinkState = lsNotSent;
  } else if (!ReceiveLine(Answer)) {
    LinkState = lsNoAnswer;  // given up: the next letter goes out on a quiet line
  } else {
    TakeLineEnd();
    StripAlerts(Answer);
    LinkState = lsAnswered;
    ok = true;
  }
  DebugLog(std::string("Send: '") + Letter + "' Recive: '" + Answer + "'");
  return ok;
}

void TAPCDevice::TakeLineEnd() {
  uint8_t b;
  if (!ReceiveByte(b)) {
    WaitLine(kLineEndMs);
    if (!ReceiveByte(b)) return;
  }
  CheckAlert(static_cast<char>(b));
}

void TAPCDevice::StripAlerts(std::string& Answer) {
  std::string kept;
  for (char c : Answer) {
    if (IsAlert(c))
      CheckAlert(c);
    else
      kept += c;
  }
  Answer = kept;
}

void TAPCDevice::TakeValue(int I, std::string Answer) {
  if (Answer == "NA") {
    Values[I].Value = 0;
    Read[I] = true;
    return;
  }
  if (!Answer.empty() && Answer.back() == ':') Answer.pop_back();
  double v = 0;
  int code = 0;
  Val(Answer, v, code);
  // A text that is no number, and a NaN or an infinity, would otherwise
  // become the value or fix the dead band for good.
  if (code != 0 || !std::isfinite(static_cast<float>(v))) {
    DebugLog("Error parsing answer string");
    return;
  }
  Values[I].Take(static_cast<float>(v), Precision);
  Read[I] = true;
}

void TAPCDevice::TakeStatus(const std::string& Answer) {
  int64_t q = 0;
  try {
    q = HexToInt64(Answer);
  } catch (const EConvertError&) {
    DebugLog("Error parsing answer string");
    return;
  }
  Status = ((q & 0x10) ? 1 : 0) | ((q & 0x40) ? 2 : 0) | ((q & 0x80) ? 4 : 0) | ((q & 0x20) ? 8 : 0);
  Read[kStatus] = true;
}

void TAPCDevice::DoIO() {
  TNYLDevice::DoIO();
  if (!ModeSet) ModeSet = SetMode(kMode2400, 8, 1);
  uint8_t b;
  for (int n = 0; n < kMaxStrayBytes && ReceiveByte(b); ++n) CheckAlert(static_cast<char>(b));
  if (!ModeSet) {
    SetState(stError);
    return;
  }
  std::string answer;
  SetAnswerUnit(kModeUnit);
  if (!Ask('Y', answer)) {
    SetState(LinkState == lsNotSent ? stError : stFailure);
    return;
  }
  SetAnswerUnit(kLetterUnit);
  for (int i = 0; i < kLetters; ++i) {
    if (!Asked[i] && i != kStatus) continue;
    // The answers do not name their letter: while an answer given up may
    // still come, one is taken when a second asking gives the same. A
    // letter not answered ends the letters; one whose askings never agreed
    // keeps its value.
    if (!ReadWhole(*this, answer, [&](std::string& A) { return Ask(kLetter[i], A); })) {
      if (LinkState != lsAnswered) break;
      continue;
    }
    if (i == kStatus)
      TakeStatus(answer);
    else
      TakeValue(i, answer);
  }
  SetAnswerUnit(kModeUnit);
  Ask('R', answer);
  LinkState = lsAnswered;
  SetState(stOk);
}

}  // namespace

extern const TDriverDescriptor APCDriver = {"APC", "TAPCDevice", "APC", 1, CreateDevice<TAPCDevice>};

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
// and leaves smart mode with 'R'. A letter left unanswered ends the letters
// of its poll; the next poll begins with it and goes round. A value moves
// only by steps larger than "precision" percent of the first value read for
// it since start, which keeps small fluctuations out of the channels.
//
// Characters the supply sends on its own when its condition changes ('!',
// '$', '%' ...) are taken out of the answers and go to the debug log.
//
// The answers do not name their letter: a letter is asked only once no
// other letter's late answer may still come, and 'R' only once no letter's
// may. The answers to 'Y' and 'R' (which the supply need not answer) are
// never numbers, so their silence puts no letter in doubt. A letter no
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
// Polls running in which a letter got no answer in time before it goes
// last: no answer at all (one the supply does not answer), or each time
// one that came late (one the supply answers too late for the line's wait;
// answers held by chance seldom hold back one letter in so many polls).
constexpr int kMuteRuns = 3, kLateRuns = 5;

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

// The text of a letter's answer: a number (the run time with its ':'), "NA"
// or the status byte's hexadecimal digits.
bool IsLetterText(const std::string& T) {
  if (T == "NA") return true;
  return !T.empty() && T.size() <= 16 && T.find_first_not_of("0123456789ABCDEFabcdef.:+-") == std::string::npos;
}

bool IsModeText(const std::string& T) { return T == "SM" || T == "BYE"; }

// The whole answers of the unit Unit (the letters, or 'Y' and 'R') that
// Bytes hold from their start: lines ended by CR, alert characters left
// out; the byte behind a CR, which nothing examines, may head the next.
size_t WholeAnswers(uint32_t Unit, const uint8_t* Bytes, size_t Len) {
  size_t whole = 0;
  std::string line;
  for (size_t at = 0; at < Len; ++at) {
    const char c = static_cast<char>(Bytes[at]);
    if (IsAlert(c)) continue;
    if (c != '\r') {
      line += c;
      continue;
    }
    const std::string rest = line.size() > 1 ? line.substr(1) : std::string();
    const bool fits = Unit == kModeUnit ? IsModeText(line) || IsModeText(rest)
                                        : IsLetterText(line) || (whole > 0 && IsLetterText(rest));
    if (!fits) break;
    ++whole;
    line.clear();
  }
  return whole;
}

class TAPCDevice : public TNYLDevice {
 public:
  // Values of LinkState.
  static constexpr uint8_t lsAnswered = 0, lsNotSent = 1, lsNoAnswer = 2;

  TAPCDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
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
  // Takes over the answer to letter I. An answer refused on its content
  // gives its letter up: on a line where nothing else was outstanding it
  // was the letter's own, damaged; else it may be another request's late
  // answer, and the letter's own may still come (the letters after it wait
  // for it).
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
  // The letter a poll begins with; the last letter that got no answer in
  // time in a poll, in how many polls running, and in how many of those
  // running no late answer of it came either.
  int NextLetter = 0, MuteLetter = -1, MuteRuns = 0, SilentRuns = 0;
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
    RequestGivenUp();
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
    RequestGivenUp();
    return;
  }
  Status = ((q & 0x10) ? 1 : 0) | ((q & 0x40) ? 2 : 0) | ((q & 0x80) ? 4 : 0) | ((q & 0x20) ? 8 : 0);
  Read[kStatus] = true;
}

void TAPCDevice::DoIO() {
  TNYLDevice::DoIO();
  if (!ModeSet) ModeSet = SetMode(kMode2400, 8, 1);
  // What the supply sent between polls: its alert characters; while a
  // letter's answer given up may still come, the bytes may be that answer
  // come late, and are left to the purge before 'Y', which takes them for it.
  uint8_t b;
  SetAnswerUnit(kLetterUnit);
  if (!AnswerInDoubt())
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
  // The letters go round from the one the poll before left unanswered, so
  // that those behind a letter whose answer comes late are asked all the
  // same; each at most once a poll. A letter that got no answer at all in
  // kMuteRuns polls running (one the supply does not answer), or none in
  // time in kLateRuns, goes last.
  const int first = NextLetter;
  NextLetter = 0;
  // The letter that got no answer, and the late answers seen when it was
  // asked.
  int unanswered = -1;
  uint32_t lateAtAsk = 0;
  for (int n = 0; n < kLetters; ++n) {
    const int i = (first + n) % kLetters;
    if (!Asked[i] && i != kStatus) continue;
    // The answers do not name their letter: a letter is asked only once no
    // other letter's answer may still come (ReadSureAnswer), so that what it
    // takes is its own answer, or the late answer of its own earlier asking.
    // A late answer nothing explains that shows meanwhile may have been
    // taken for it: the letter keeps its value. A letter not answered ends
    // the letters (the next poll begins with it).
    const uint32_t unexplained = LateAnswersUnexplained();
    const bool answered = ReadSureAnswer(
        *this,
        [&] {
          lateAtAsk = LateAnswersSeen();
          return Ask(kLetter[i], answer);
        },
        std::string(1, kLetter[i]));
    if (IsTerminated()) break;
    const bool taken = answered && LateAnswersUnexplained() == unexplained;
    if (answered && !taken) DebugLog("a late answer nothing explains showed, the letter keeps its value");
    if (answered && i == MuteLetter) MuteLetter = -1;
    if (!answered) {
      if (LinkState != lsAnswered) unanswered = i;
      NextLetter = i;
      break;
    }
    if (!taken) continue;
    if (i == kStatus)
      TakeStatus(answer);
    else
      TakeValue(i, answer);
  }
  // 'R' goes out once no letter's answer may still come: the supply need not
  // answer it and nothing looks at its answer, so a letter's late answer
  // taken for it would be lost to the line, which then keeps the letters in
  // doubt for as long as that answer may come.
  if (!IsTerminated()) WaitForNoDoubt(*this);
  // Only now is it known whether the letter left unanswered answered late
  // (a late answer showed since it was asked, while no other letter's
  // could): the supply answers it, and a few such polls are chance holds.
  if (unanswered >= 0) {
    const bool again = unanswered == MuteLetter;
    MuteLetter = unanswered;
    MuteRuns = again ? MuteRuns + 1 : 1;
    SilentRuns = LateAnswersSeen() != lateAtAsk ? 0 : again ? SilentRuns + 1 : 1;
    if (SilentRuns >= kMuteRuns || MuteRuns >= kLateRuns) NextLetter = (unanswered + 1) % kLetters;
  }
  SetAnswerUnit(kModeUnit);
  Ask('R', answer);
  LinkState = lsAnswered;
  SetState(stOk);
}

}  // namespace

extern const TDriverDescriptor APCDriver = {"APC", "TAPCDevice", "APC", 1, CreateDevice<TAPCDevice>};

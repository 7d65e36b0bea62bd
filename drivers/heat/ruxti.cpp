// RUXT — RUXTI heat meter: one meter with flow and energy counters and two temperatures.
// Line: serial 1200 baud 8N1 with DTR and RTS on, behind a converter unit on the bus ([HUX]) or on
//   the device's own line ([DIRECT], PORT); first period 5 s.
// Channels: Addr 1 .. 7 (1 flow counter, 2 flow, 3 energy counter, 4 power, 5 T1, 6 T2, 7 always
//   0), dtFloat or dtDouble; every value is 0 until the settings has been read.
// Parameters: PERIOD (10: minutes between polls), SETUP (40: the energy counter counts up, else
//   down); and the line keys of every serial instrument.
//
// A request is the meter's address character, a command letter, a check
// character and CR; the address request is "0N" with its check character.
// The check character is the 8-bit sum of the characters before it, its low
// six bits, plus 30h. The meter answers with one line: a character,
// hexadecimal digits and the check character over all the characters before
// it, ended by CR.
//
// Once per device life the driver reads the meter's address and its three
// settings values (volume per impulse, maximum flow, energy per impulse);
// every poll then reads the flow counter, the flow, the energy counter, the
// power and the two temperatures. A poll makes up to three attempts; a
// failed one ends at the first exchange that fails, and the next attempt (of
// this poll or the next) goes on from that exchange, so that an answer held
// at the same place of every attempt does not keep every value unread.
#include <array>
#include <cstdint>
#include <string>

#include "core/channels/channel_value.h"
#include "core/device/data_source.h"
#include "drivers/driver_table.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/float_text.h"

namespace {

constexpr int32_t kAttempts = 3;
// Askings of a request whose answers are taken while another request's
// answer may still come.
constexpr int32_t kAskings = 3;
constexpr size_t kCurrentValues = 6;
constexpr uint8_t kSpeed1200 = 2;
constexpr double kRetrySeconds = 30.0;
constexpr int32_t kSetupEnergyPlus = 40;

std::string OkText(bool Ok) { return Ok ? "Ok" : "Error"; }

// The check character of the text: its 8-bit sum, the low six bits, + 30h.
char CheckChar(const std::string& S) {
  uint32_t sum = 0;
  for (char c : S) sum += static_cast<uint8_t>(c);
  return static_cast<char>((sum & 0x3F) + 0x30);
}

// An answer line ends in the check character over the characters before it.
bool CheckCharOK(const std::string& Line) {
  return Line.size() > 1 && Line.back() == CheckChar(Line.substr(0, Line.size() - 1));
}

// Count hexadecimal digits after the first character (fewer when the line is
// shorter), most significant first, as a 32-bit two's complement number;
// -1 when one of them is no upper-case hexadecimal digit.
int32_t HexField(const std::string& Line, size_t Count) {
  uint32_t value = 0;
  for (size_t i = 1; i <= Count && i < Line.size(); ++i) {
    const char c = Line[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      return -1;
    value = value << 4 | digit;
  }
  return static_cast<int32_t>(value);
}

// The whole answer lines (ended by CR, their check character right) that
// Bytes hold from their start: the late answers that come together.
size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* Bytes, size_t Len) {
  size_t whole = 0;
  std::string line;
  for (size_t at = 0; at < Len; ++at) {
    if (Bytes[at] != '\r') {
      line += static_cast<char>(Bytes[at]);
      continue;
    }
    if (!CheckCharOK(line)) break;
    ++whole;
    line.clear();
  }
  return whole;
}

class TRUXTDevice : public TNYLDevice {
 public:
  TRUXTDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    AllNotReady = true;
    SetAnswerCounter(WholeAnswers);
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamInt("SETUP", Setup, kSetupEnergyPlus);
    GetParamPeriod(PollPeriod, 10);
  }

  void DoIO() override;

  // An address beyond its values is never ready; a channel of a type
  // without a value carries the device's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || (Addr >= 1 && Addr <= Values.size())) && TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return RealValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (RealValueSize(DType) == 0 || Addr < 1 || Addr > Values.size()) return;
    PutChannelValue(Buf, DType, SpecRead ? Values[Addr - 1u] : 0.0);
  }

 private:
  // One request and its answer line. Link: the request went out; Answer: a
  // line came back and its check character is right.
  struct TExchange {
    bool Link = false;
    bool Answer = false;
    bool Received = false;
    std::string Line;
    bool Ok() const { return Link && Answer; }
  };

  // An exchange whose answer is its request's own: see the definition.
  TExchange Exchange(const std::string& Word, const std::string& Request, bool PurgeFirst,
                     const std::string& SendWord = "");
  TExchange ExchangeOnce(const std::string& Word, const std::string& Request, bool PurgeFirst,
                         const std::string& SendWord);
  // Logs the value taken from an exchange and the answer line.
  void Finish(const std::string& Word, const TExchange& E, const double* Value);
  bool Attempt(bool& Link);
  bool ReadSpecification();
  bool ReadCurrent();
  // A current value: stored only when its exchange succeeded.
  // The value is the field times Factor divided by Divisor.
  bool ReadValue(const std::string& Word, char Letter, size_t Digits, double Factor, double Divisor, size_t Index,
                 const std::string& SendWord = "");

  // The text with its check character and CR.
  static std::string Framed(const std::string& S) { return S + CheckChar(S) + '\r'; }
  std::string Request(char Letter) const { return Framed(std::string{MeterAddress, Letter}); }

  bool SpecRead = false;
  bool ModeSet = false;
  bool LastLink = false;  // the last exchange's request went out
  int32_t Setup = kSetupEnergyPlus;
  double PollPeriod = 10;
  char MeterAddress = '0';
  float ImpulseVolume = 0, MaxFlow = 0, ImpulseEnergy = 0;
  std::array<double, 7> Values{};
  // The current value the next attempt begins with: the one the attempt
  // before failed on.
  size_t NextValue = 0;
};

// The answers name nothing, and many have the same shape: an answer read
// while the answer of another request given up may still come
// (AnswerInDoubt) may be that one. So a request goes out only once no
// answer is in doubt but its own given up before (WaitForNoDoubt: the same
// request asked again unchanged, its late answer answers the same
// question): until then the driver waits for the answers in doubt to come
// or pass. Its answer is taken when still none but its own is in doubt
// after it; otherwise it is asked again, a few times at most. A failed
// exchange ends it at once.
TRUXTDevice::TExchange TRUXTDevice::Exchange(const std::string& Word, const std::string& Request, bool PurgeFirst,
                                             const std::string& SendWord) {
  auto othersInDoubt = [&] { return AnswerInDoubt() && !AnswerInDoubtOnlyOf(Request); };
  TExchange e;
  bool purge = PurgeFirst;
  for (int32_t n = 0; n < kAskings && (n == 0 || !IsTerminated()); ++n) {
    if (othersInDoubt()) DebugLog(Word + ", waiting for the answers in doubt");
    if (!WaitForNoDoubt(*this, Request)) break;
    e = ExchangeOnce(Word, Request, purge, SendWord);
    purge = true;
    if (!e.Ok() || !othersInDoubt()) return e;
    // Its own answer may be the one still to come.
    RequestGivenUp();
    DebugLog(Word + ", another request's answer in doubt, asking again");
  }
  e.Answer = false;
  DebugLog(Word + ", no answer clear of another request's");
  return e;
}

TRUXTDevice::TExchange TRUXTDevice::ExchangeOnce(const std::string& Word, const std::string& Request, bool PurgeFirst,
                                                 const std::string& SendWord) {
  TExchange e;
  if (PurgeFirst) Purge();
  e.Link = SendString(Request);
  DebugLog((SendWord.empty() ? Word : SendWord) + ", send string: " + OkText(e.Link));
  if (!e.Link) return e;
  e.Received = ReceiveLine(e.Line);
  e.Answer = e.Received;
  DebugLog(Word + ", read string: " + OkText(e.Answer));
  if (e.Answer) {
    e.Answer = CheckCharOK(e.Line);
    DebugLog(Word + ", check sum: " + OkText(e.Answer));
  }
  // An answer with more bytes right behind it may answer an earlier request.
  if (e.Answer && MoreAfterAnswer()) {
    e.Answer = false;
    DebugLog(Word + ", more bytes after the answer");
  }
  // the next attempt goes out on a quiet line, not into this answer come late
  if (!e.Answer) RequestGivenUp();
  return e;
}

void TRUXTDevice::Finish(const std::string& Word, const TExchange& E, const double* Value) {
  if (Value != nullptr) DebugLog(Word + ", Value = " + FloatToStr(*Value));
  DebugLog(Word + ", string: " + E.Line);
}

void TRUXTDevice::DoIO() {
  TNYLDevice::DoIO();
  bool link = false, ok = false;
  for (int32_t n = 0; n < kAttempts && !ok && !IsTerminated(); ++n) ok = Attempt(link);
  if (ok) {
    SetState(stOk);
    SetPeriod(PollPeriod / 1440.0);
  } else {
    SetPeriod(kRetrySeconds / 86400.0);
    SetState(link ? stFailure : stError);
  }
  SetAllDataReady();
}

bool TRUXTDevice::Attempt(bool& Link) {
  if (!ModeSet) {
    ModeSet = SetMode(kSpeed1200, 8, 1) && SetControlLines(true);
    DebugLog(ModeSet ? "Mode writen" : "Error writen mode");
  }
  Link = ModeSet;
  if (!Link) return false;
  Link = Purge() && SetControlLines(true);
  DebugLog("ResetBuf & SetDTR: " + OkText(Link));
  if (!Link) return false;
  if (!SpecRead && !ReadSpecification()) {
    Link = LastLink;
    return false;
  }
  const bool ok = ReadCurrent();
  Link = LastLink;
  return ok;
}

// The address and the three settings values. A value is taken from its
// answer line even when the check failed; it counts once all four exchanges
// have succeeded.
bool TRUXTDevice::ReadSpecification() {
  DebugLog("Reading address...");
  const std::string address = "Read address";
  TExchange e = Exchange(address, Framed("0N"), false);
  LastLink = e.Link;
  if (e.Ok()) {
    MeterAddress = e.Line[0];
    DebugLog("Current address: " + std::string(1, MeterAddress));
  }
  Finish(address, e, nullptr);
  bool ok = e.Ok();

  struct TSpec {
    const char* Word;
    char Letter;
  };
  const TSpec specs[] = {{"Read impulse volume", 'C'}, {"Read maxrash", 'A'}, {"Read impulse energy", 'T'}};
  for (const TSpec& s : specs) {
    if (!ok) break;
    e = Exchange(s.Word, Request(s.Letter), true);
    LastLink = e.Link;
    if (e.Received) {
      double value = 0;
      switch (s.Letter) {
        case 'C': value = ImpulseVolume = static_cast<float>(HexField(e.Line, 4) / 10.0); break;
        case 'A': value = MaxFlow = static_cast<float>(HexField(e.Line, 4) / 10.0); break;
        default:
          ImpulseEnergy = MaxFlow > 0 ? static_cast<float>(HexField(e.Line, 8) * 36.0 / MaxFlow) : 0.0f;
          value = ImpulseEnergy;
      }
      Finish(s.Word, e, &value);
    } else {
      Finish(s.Word, e, nullptr);
    }
    ok = e.Ok();
  }
  if (ok) {
    SpecRead = true;
    DebugLog("Specification correct");
  } else {
    DebugLog("Error reading specifications");
  }
  return ok;
}

bool TRUXTDevice::ReadValue(const std::string& Word, char Letter, size_t Digits, double Factor, double Divisor,
                            size_t Index, const std::string& SendWord) {
  const TExchange e = Exchange(Word, Request(Letter), true, SendWord);
  LastLink = e.Link;
  if (e.Ok()) {
    Values[Index] = HexField(e.Line, Digits) * Factor / Divisor;
    Finish(Word, e, &Values[Index]);
  } else {
    Finish(Word, e, nullptr);
  }
  return e.Ok();
}

bool TRUXTDevice::ReadCurrent() {
  DebugLog("Reading current data");
  const bool plus = Setup == kSetupEnergyPlus;
  const std::string energy = "Read counter energy";
  auto read = [&](size_t Index) {
    switch (Index) {
      case 0: return ReadValue("Read counter rashod", 'F', 6, ImpulseVolume, 1000, 0);
      case 1: return ReadValue("Read potok", 'L', 4, MaxFlow, 1000, 1);
      case 2: return ReadValue(energy, plus ? 'R' : 'S', 6, ImpulseEnergy, 1e6, 2, energy + (plus ? "[+]" : "[-]"));
      case 3: return ReadValue("Read energy", 'Y', 4, MaxFlow, 3600, 3);
      case 4: return ReadValue("Read T1", 'a', 4, 0.01, 1, 4);
      default: return ReadValue("Read T2", 'b', 4, 0.01, 1, 5);
    }
  };
  // An attempt goes on from the value the one before failed on (of this
  // poll or the poll before), keeping the values it read.
  for (; NextValue < kCurrentValues; ++NextValue)
    if (!read(NextValue)) return false;
  NextValue = 0;
  return true;
}

}  // namespace

extern const TDriverDescriptor RUXTDriver = {"RUXT", "TRUXTDevice", "RUXTI", 5, CreateDevice<TRUXTDevice>};

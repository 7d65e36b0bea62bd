/*
 * Answers the meters' text requests and takes clock settings sent by broadcast. Reply lets the
 * plain instrument answer first, handles a valid "@" line itself and leaves the rest to the meter
 * line's Reply. For addressed requests AddressOf finds the meter by address and password together,
 * and AnswerFor cuts out the command, asks Data for the text and wraps it with AnswerLine. In Data
 * a missing value means silence, while an empty text would still be answered.
 */
#include "sim/line/psc.h"

#include <cstdio>
#include <cstdlib>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

namespace {

// The tag field of a month archive text: this plus its register letter.
constexpr int kMonthField = 256;

// The cast keeps characters above 7Fh from counting as negative, and the mask keeps the text at
// two digits, all the buffer holds besides its zero. "@59274C123000" adds up to 692, which gives
// "B4".
std::string Sum(const std::string& S) {
  unsigned sum = 0;
  for (char c : S) sum += static_cast<uint8_t>(c);
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", sum & 0xFF);
  return buf;
}

std::string Two(int V) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", V);
  return buf;
}

bool Digits(const std::string& S) {
  if (S.empty()) return false;
  for (char c : S)
    if (c < '0' || c > '9') return false;
  return true;
}

// A request line without its sum and CR, when the sum is right.
std::optional<std::string> Body(const TSimBytes& Request) {
  std::string line(Request.begin(), Request.end());
  // One body character, two sum digits and CR are the least, so a body returned here is never
  // empty and callers may read its first character.
  if (line.size() < 4 || line.back() != '\r') return std::nullopt;
  line.pop_back();
  std::string body = line.substr(0, line.size() - 2);
  if (Sum(body) != line.substr(line.size() - 2)) return std::nullopt;
  return body;
}

std::string AddressText(uint16_t Address) { return StrFmt("%03u", static_cast<unsigned>(Address)); }

// What a request to the meter starts with: "#", its address and password.
std::string Head(const TSimPSCMeter& M) { return StrFmt("#%03u", static_cast<unsigned>(M.Address)) + M.Password; }

}  // namespace

TSimPSCMeter TSimPSCMeter::Typical(uint16_t Address) {
  TSimPSCMeter m;
  m.Address = Address;
  // Only the last two decimal digits of the address enter the identifier: address 105 gives
  // "000012345605".
  m.Uid = StrFmt("0000123456%s", Two(Address % 100).c_str());
  m.Registers = {{'E', "123456780"}, {'W', "000123451"}, {'V', "000000020"}, {'U', "00000000"},
                 {'X', "012345670"}, {'Y', "000000100"}, {'O', "000000010"}};
  const char* letters = "BFLP";
  // Each text carries its month and the position of its letter, so a mixed-up answer shows: "F03"
  // holds "000301000".
  for (int k = 0; k < 4; ++k)
    for (int month = 1; month <= 12; ++month)
      m.Months[StrFmt("%c%s", letters[k], Two(month).c_str())] =
          StrFmt("00%s%s000", Two(month).c_str(), Two(k).c_str());
  return m;
}

std::string TSimPSCLine::AnswerLine(const std::string& AddressText, char Cmd, const std::string& Data) {
  const std::string s = "~" + AddressText + Cmd + Data;
  return s + Sum(s) + "\r";
}

std::vector<std::string> TSimPSCLine::Broadcasts() const {
  auto g = Hold();
  return FBroadcasts;
}

TSimCut TSimPSCLine::RequestEnd(const TSimBytes& Pending) {
  // The first CR ends the request; whatever stands before it, noise included, belongs to that
  // request and is left for the sum to reject.
  for (size_t i = 0; i < Pending.size(); ++i)
    if (Pending[i] == '\r') return TSimCut::Request(i + 1);
  return TSimCut::NeedMore();
}

TSimBytes TSimPSCLine::Reply(const TSimBytes& Request) {
  if (TSimBytes s = TSimInstrument::Reply(Request); !s.empty()) return s;
  const auto body = Body(Request);
  if (!body || (*body)[0] != '@') return TSimMeterLine::Reply(Request);
  // "@", five password characters and the command letter make 7. A shorter broadcast is dropped
  // without being recorded.
  if (body->size() >= 7) Broadcast(body->substr(1, 5), (*body)[6], body->substr(7));
  return {};
}

std::optional<uint16_t> TSimPSCLine::AddressOf(const TSimBytes& Request) {
  const auto body = Body(Request);
  if (!body || (*body)[0] != '#') return std::nullopt;
  std::optional<uint16_t> found;
  ForEachMeter([&](const TSimPSCMeter& m) {
    const std::string head = Head(m);
    // The body must be longer than the head, so that a command letter follows it; AnswerFor reads
    // that letter without checking. For address 5 the head is "#00559274". The first meter that
    // matches is kept.
    if (!found && body->size() > head.size() && body->compare(0, head.size(), head) == 0) found = m.Address;
  });
  return found;
}

TSimBytes TSimPSCLine::AnswerFor(TSimPSCMeter& M, const TSimBytes& Request) {
  // Relies on AddressOf having accepted the request: the sum is not tested again here.
  const std::string body(Request.begin(), Request.end() - 3);  // without the sum and CR
  const size_t at = Head(M).size();
  const auto data = Data(M, body[at], body.substr(at + 1));
  if (!data) return {};
  const std::string a = AnswerLine(AddressText(M.Address), body[at], *data);
  return TSimBytes(a.begin(), a.end());
}

// The clock setting by broadcast: D with "dDDMMYY" the date, C with
// "hhmmss" the time; every meter with the password takes it.
void TSimPSCLine::Broadcast(const std::string& Password, char Cmd, const std::string& Data) {
  // Recorded before any check, so a broadcast with an unknown command, bad data or a password of
  // no meter is listed too.
  FBroadcasts.push_back("@" + Password + Cmd + Data);
  if ((Cmd != 'D' || Data.size() != 7) && (Cmd != 'C' || Data.size() != 6)) return;
  // std::stoi throws on text that is not a number, so this is called only after Digits has passed
  // the data.
  const auto n = [&](size_t At) { return std::stoi(Data.substr(At, 2)); };
  const std::string setting = Cmd + Data;
  ForEachMeter([&](TSimPSCMeter& m) {
    if (m.Password != Password) return;
    const TDateTime now = ClockOf(m);
    // Both halves start from the meter's own clock, so D replaces the date and keeps the time, and
    // C the reverse.
    TDateTime date = DateOf(now), time = now - date;
    // The day of week at position 0 is skipped: "5150324" is 15 March 2024. C keeps the clock's
    // milliseconds.
    const bool valid = Digits(Data) && (Cmd == 'D' ? TryEncodeDate(2000 + n(5), n(3), n(1), date)
                                                   : TryEncodeTime(n(0), n(2), n(4), DecodeDateTime(now).MSec, time));
    // A refused setting is reported as well, with no time in place of the new one.
    SetMeterClock(m, TSimBytes(setting.begin(), setting.end()), valid ? std::optional(date + time) : std::nullopt);
    // A fixed clock text would hide the new time from the D command.
    if (valid) m.ClockText.reset();
  });
}

std::optional<std::string> TSimPSCLine::Data(TSimPSCMeter& M, char Cmd, const std::string& D) {
  switch (Cmd) {
    case 'S': return D.empty() ? std::optional(M.Uid) : std::nullopt;
    case 'R': return D.empty() ? std::optional(M.Type) : std::nullopt;
    case '_': return D == "S" ? std::optional(std::string(M.Penalty ? "O" : "N")) : std::nullopt;
    case '<': return D == "S" ? std::optional(std::string(M.OneTariff ? "O" : "N")) : std::nullopt;
    case 'D': {
      if (!D.empty()) return std::nullopt;
      if (M.ClockText) return *M.ClockText;
      const TDateParts t = DecodeDateTime(ClockOf(M));
      // The decoded day of week counts from 1 for Sunday, the protocol from 0. Friday 15 March
      // 2024, 10:20:30 is answered as "5102030150324".
      return std::to_string(t.DayOfWeek - 1) + Two(t.Hour) + Two(t.Min) + Two(t.Sec) + Two(t.Day) + Two(t.Month) +
             Two(t.Year % 100);
    }
    case '[': {
      auto it = M.Months.find(D);
      if (it == M.Months.end()) return std::nullopt;
      // The offset of 256 keeps archive fields apart from the registers, which use the bare
      // letter: "B03" has field 256 + 66 = 322 and index 3.
      return TaggedText(it->second, kMonthField + D[0], M.Address, std::atoi(D.c_str() + 1));
    }
    default: {
      // Reached only by letters without a case above, so a register stored under S, R or D is
      // never answered.
      auto it = M.Registers.find(Cmd);
      if (!D.empty() || it == M.Registers.end()) return std::nullopt;
      return TaggedText(it->second, Cmd, M.Address, 0);
    }
  }
}

std::string TSimPSCLine::TaggedText(const std::string& Text, int Field, uint16_t Address, int64_t Index) {
  // The leading zero and seven tag digits need eight places, so a shorter text goes out untagged.
  if (!Tagged() || Text.size() < 8) return Text;
  // "0", the tag's seven digits and zeros: the same value whether a master
  // takes eight digits and an exponent digit or the whole text in tenths
  // or hundredths
  std::string t(1, '0');
  t += std::to_string(Tag(Field, Address, 0, 7, Index));
  // Zeros fill the text to its old length: tag 1234567 in a nine-digit text becomes "012345670",
  // and in an eight-digit one nothing is added.
  t.resize(Text.size(), '0');
  return t;
}

namespace {

// A line of PSCh meters at addresses 5 and 7 with the password 59274.
std::unique_ptr<TSimPeer> MakePSCLine() {
  auto line = std::make_unique<TSimPSCLine>();
  line->AddMeter(TSimPSCMeter::Typical(5));
  line->AddMeter(TSimPSCMeter::Typical(7));
  return line;
}

}  // namespace

extern const TSimModelInfo SimPSCModel = {"psc", TSimFrontKind::Tcp, MakePSCLine,
                                          "converter box over TCP with PSCh meters 5 and 7"};

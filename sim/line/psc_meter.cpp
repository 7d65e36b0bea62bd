/*
 * Keeps PSCh meters by address and answers their text requests. Reply lets the plain instrument
 * answer first, checks the line's sum, and then either hands a broadcast to Broadcast, which is
 * never answered, or looks for the meter whose address and password start the request. Data
 * supplies that meter's text and AnswerLine frames it. The clock is stored as an offset from the
 * host's time, so it runs on after a setting and the D command computes it afresh.
 */
#include "sim/line/psc_meter.h"

#include <cstdio>

#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"

namespace {

std::string Sum(const std::string& S) {
  unsigned sum = 0;
  for (char c : S) sum += static_cast<uint8_t>(c);
  char buf[3];
  // The mask leaves two hexadecimal digits, which with the closing zero fill the three-byte buffer
  // exactly.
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

}  // namespace

TSimPSCMeter TSimPSCMeter::Typical(uint16_t Address) {
  TSimPSCMeter m;
  m.Address = Address;
  m.Uid = "0000123456" + Two(Address % 100);
  m.Registers = {{'E', "123456780"}, {'W', "000123451"}, {'V', "000000020"}, {'U', "00000000"},
                 {'X', "012345670"}, {'Y', "000000100"}, {'O', "000000010"}};
  const char* letters = "BFLP";
  for (int k = 0; k < 4; ++k)
    for (int month = 1; month <= 12; ++month)
      m.Months[std::string(1, letters[k]) + Two(month)] = "00" + Two(month) + Two(k) + "000";
  return m;
}

std::string TSimPSCLine::AnswerLine(const std::string& AddressText, char Cmd, const std::string& Data) {
  const std::string s = "~" + AddressText + Cmd + Data;
  return s + Sum(s) + "\r";
}

void TSimPSCLine::AddMeter(const TSimPSCMeter& Meter) {
  auto g = Hold();
  // A meter added at an address already in use replaces the earlier one, along with its clock
  // setting.
  FMeters[Meter.Address] = Meter;
}

TSimPSCMeter TSimPSCLine::Meter(uint16_t Address) const {
  auto g = Hold();
  auto it = FMeters.find(Address);
  // An unknown address yields a default meter, whose Address is 1, and not an error; the caller
  // gets a copy either way.
  return it == FMeters.end() ? TSimPSCMeter{} : it->second;
}

std::vector<std::string> TSimPSCLine::Broadcasts() const {
  auto g = Hold();
  return FBroadcasts;
}

TSimCut TSimPSCLine::RequestEnd(const TSimBytes& Pending) {
  for (size_t i = 0; i < Pending.size(); ++i)
    if (Pending[i] == '\r') return TSimCut::Request(i + 1);
  return TSimCut::NeedMore();
}

TSimBytes TSimPSCLine::Reply(const TSimBytes& Request) {
  if (TSimBytes s = TSimInstrument::Reply(Request); !s.empty()) return s;
  std::string line(Request.begin(), Request.end());
  // Four characters are the least that leave a body of one, so body[0] below is always there.
  if (line.size() < 4 || line.back() != '\r') return {};
  line.pop_back();
  const std::string body = line.substr(0, line.size() - 2);
  if (Sum(body) != line.substr(line.size() - 2)) return {};
  if (body[0] == '@') {
    // The command letter is at position 6, after "@" and the five-character password.
    if (body.size() < 7) return {};
    Broadcast(body.substr(1, 5), body[6], body.substr(7));
    return {};
  }
  if (body[0] != '#') return {};
  for (auto& [address, m] : FMeters) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03u", static_cast<unsigned>(address));
    const std::string text = buf;
    const std::string head = "#" + text + m.Password;
    // A wrong password looks like another meter's address: the search goes on and ends in silence.
    // An equal length is refused too, as no command letter would follow.
    if (body.size() <= head.size() || body.compare(0, head.size(), head) != 0) continue;
    const char cmd = body[head.size()];
    const auto data = Data(m, cmd, body.substr(head.size() + 1));
    // The right meter was found but lacks the command, so no other meter is tried.
    if (!data) return {};
    const std::string a = AnswerLine(text, cmd, *data);
    return TSimBytes(a.begin(), a.end());
  }
  return {};
}

void TSimPSCLine::Broadcast(const std::string& Password, char Cmd, const std::string& Data) {
  FBroadcasts.push_back("@" + Password + Cmd + Data);
  for (auto& [address, m] : FMeters) {
    // The digit check comes first because std::stoi below throws on other text; empty data fails
    // it as well.
    if (m.Password != Password || !Digits(Data)) continue;
    const TDateTime now = Now() + m.ClockOffset;
    const TDateParts t = DecodeDateTime(now);
    // The part that the command does not set keeps the value of this meter's clock.
    TDateTime date = DateOf(now), time = now - DateOf(now);
    if (Cmd == 'D' && Data.size() == 7) {
      // The first digit, the day of week, is not used. A date that does not exist, such as 30
      // February, leaves the meter's clock as it was.
      if (!TryEncodeDate(2000 + std::stoi(Data.substr(5, 2)), std::stoi(Data.substr(3, 2)),
                         std::stoi(Data.substr(1, 2)), date))
        continue;
    } else if (Cmd == 'C' && Data.size() == 6) {
      if (!TryEncodeTime(std::stoi(Data.substr(0, 2)), std::stoi(Data.substr(2, 2)), std::stoi(Data.substr(4, 2)),
                         t.MSec, time))
        continue;
    } else {
      continue;
    }
    // The offset is in days: set to 10:30 while the host shows 10:00, the meter gets 30 / 1440,
    // about 0.0208.
    m.ClockOffset = date + time - Now();
    // Drops the fixed answer, which would otherwise win over the offset in Data.
    m.ClockText.reset();
  }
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
      const TDateParts t = DecodeDateTime(Now() + M.ClockOffset);
      // DayOfWeek is 1 for Sunday, while the answer wants 0.
      return std::to_string(t.DayOfWeek - 1) + Two(t.Hour) + Two(t.Min) + Two(t.Sec) + Two(t.Day) + Two(t.Month) +
             Two(t.Year % 100);
    }
    case '[': {
      // The whole data is the key, letter and two-digit month, so "B3" finds nothing where "B03"
      // does.
      auto it = M.Months.find(D);
      return it == M.Months.end() ? std::nullopt : std::optional(it->second);
    }
    default: {
      auto it = M.Registers.find(Cmd);
      // A register is read without data; extra characters after the letter mean no answer.
      if (!D.empty() || it == M.Registers.end()) return std::nullopt;
      return it->second;
    }
  }
}

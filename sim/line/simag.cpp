/*
 * Answers text requests for a line of simulated heat meters, each held as an address and maps from
 * parameter name to text. RequestEnd cuts the pending bytes after a CR, AddressOf finds the meter
 * whose digits follow the command character, and AnswerFor uses the remaining text as a key into
 * the map that the command selects. An unknown key gives an empty result, which stands for no
 * answer. AnswerFor strips the address without testing it again, so AddressOf must have matched
 * first.
 */
#include "sim/line/simag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

namespace {

// The format pads but doesn't cut: 7 gives "07" and 123 gives "123", so callers take the length
// from the text.
std::string AddressText(unsigned Address) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", Address);
  return buf;
}

// The request line without its CR.
std::string Body(const TSimBytes& Request) {
  std::string s(Request.begin(), Request.end());
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

TSimSimagMeter TSimSimagMeter::Typical(uint8_t Address) {
  TSimSimagMeter m;
  m.Address = Address;
  m.Texts = {{"F", "V2.13"}, {"T", "SIMAG-11"}};
  m.Settings = {{"1F", "10" + AddressText(Address) + "77"}, {"20", "20" + AddressText(Address) + "88"}, {"04", "0.05"}};
  m.Values = {{"0", "1234.5"}, {"1", "567.25"}, {"2", "0.5"}, {"T0", "75.5"},
              {"T1", "45.25"}, {"P", "-1"},     {"8", "7200"}};
  return m;
}

int64_t TSimSimagLine::ClockSeconds(double Time) {
  // Times count in days. Adding 0.5 before floor rounds to the nearest second, because a second is
  // rarely an exact fraction in a double. Noon on 21 February 2003 gives 43200.
  return static_cast<int64_t>(std::floor((Time - EncodeDate(2003, 2, 21)) * 86400.0 + 0.5));
}

std::string TSimSimagLine::Describe(const TSimBytes& Request) { return "request \"" + Body(Request) + "\""; }

TSimCut TSimSimagLine::RequestEnd(const TSimBytes& Pending) {
  auto cr = std::find(Pending.begin(), Pending.end(), uint8_t{'\r'});
  // More than 32 bytes without a CR are dropped as noise, so junk can't pile up ahead of a real
  // request.
  if (cr == Pending.end()) return Pending.size() > 32 ? TSimCut::Noise(Pending.size()) : TSimCut::NeedMore();
  return TSimCut::Request(static_cast<size_t>(cr - Pending.begin()) + 1);
}

// The meter whose address text follows the command character; the address
// has at least two digits.
std::optional<uint8_t> TSimSimagLine::AddressOf(const TSimBytes& Request) {
  const std::string s = Body(Request);
  if (s.size() < 3 || (s[0] != '#' && s[0] != '@' && s[0] != '$')) return std::nullopt;
  std::optional<uint8_t> found;
  ForEachMeter([&](const TSimSimagMeter& m) {
    const std::string a = AddressText(m.Address);
    if (!found && s.compare(1, a.size(), a) == 0) found = m.Address;
  });
  return found;
}

TSimBytes TSimSimagLine::AnswerFor(TSimSimagMeter& M, const TSimBytes& Request) {
  const std::string s = Body(Request);
  const std::string param = s.substr(1 + AddressText(M.Address).size());
  std::string answer;
  auto find = [&param](const std::map<std::string, std::string>& In) -> std::optional<std::string> {
    auto it = In.find(param);
    return it == In.end() ? std::nullopt : std::optional(it->second);
  };
  // (appended piece by piece: "!" + text makes g++ 12 warn of overlaps it
  // misreads at -O2, -Wrestrict)
  if (s[0] == '$') {
    const auto text = find(M.Texts);
    if (!text) return {};
    answer += '!';
    answer += "--";  // nothing reads these two
    answer += *text;
  } else if (s[0] == '@') {
    const auto setting = find(M.Settings);
    if (!setting) return {};
    answer += '>';
    answer += *setting;
  } else if (param == "9") {
    answer += '>';
    answer += M.ClockText ? *M.ClockText : std::to_string(ClockSeconds(ClockOf(M)));
  } else {
    const auto value = find(M.Values);
    if (!value) return {};
    answer += '>';
    // tagged: the parameter's place among the meter's values names it
    const auto field = static_cast<int>(std::distance(M.Values.begin(), M.Values.find(param)));
    // Values is sorted by key, so T0 of the typical meter stands at index 5 and gets field 6.
    // Adding a key shifts the fields of the keys sorted after it.
    answer += Tagged() ? StrFmt("%.2f", TagReal(1 + field, M.Address, 0)) : *value;
  }
  answer += '\r';
  return TSimBytes(answer.begin(), answer.end());
}

namespace {

// Three meters at addresses 1, 2 and 3.
std::unique_ptr<TSimPeer> MakeSimagLine() {
  auto line = std::make_unique<TSimSimagLine>();
  for (uint8_t a = 1; a <= 3; ++a) line->AddMeter(TSimSimagMeter::Typical(a));
  return line;
}

}  // namespace

extern const TSimModelInfo SimSimagModel = {"simag", TSimFrontKind::Tcp, MakeSimagLine,
                                            "converter box over TCP with Simag-11 meters 1, 2 and 3"};

#include "sim/line/ruxt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/line/nyld_udp_box.h"
#include "sim/models.h"

TSimRuxti::TSimRuxti() {
  FFields = {{'C', "000A"},   {'A', "03E8"},   {'T', "00002710"}, {'F', "0186A0"}, {'L', "01F4"},
             {'R', "0F4240"}, {'S', "000064"}, {'Y', "0048"},     {'a', "1D4C"},   {'b', "0FA0"}};
}

void TSimRuxti::SetAddress(char Address) {
  auto g = Hold();
  FAddress = Address;
}

void TSimRuxti::SetField(char Letter, const std::string& Digits) {
  auto g = Hold();
  FFields[Letter] = Digits;
}

namespace {

// Value as Digits upper-case hexadecimal digits, the higher ones cut.
std::string HexDigits(uint32_t Value, size_t Digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", static_cast<int>(Digits), Value);
  const std::string s = buf;
  return s.substr(s.size() - std::min(s.size(), Digits));
}

}  // namespace

void TSimRuxti::SetValue(char Letter, uint32_t Value) { SetField(Letter, HexDigits(Value, DigitsOf(Letter))); }

void TSimRuxti::SetStep(char Letter, int32_t Step) {
  auto g = Hold();
  FSteps[Letter] = Step;
}

std::string TSimRuxti::Field(char Letter) const {
  auto g = Hold();
  auto it = FFields.find(Letter);
  return it == FFields.end() ? std::string() : it->second;
}

char TSimRuxti::CheckChar(const std::string& Text) {
  unsigned sum = 0;
  for (char c : Text) sum += static_cast<uint8_t>(c);
  return static_cast<char>(((sum % 256) & 0x3F) + 0x30);
}

std::string TSimRuxti::Framed(const std::string& Text) { return Text + CheckChar(Text) + '\r'; }

size_t TSimRuxti::DigitsOf(char Letter) {
  switch (Letter) {
    case 'C':
    case 'A':
    case 'L':
    case 'Y':
    case 'a':
    case 'b': return 4;
    case 'F':
    case 'R':
    case 'S': return 6;
    case 'T': return 8;
  }
  return 0;
}

std::string TSimRuxti::Describe(const TSimBytes& Request) {
  if (Request.size() < 2) return "";
  if (Request[0] == '0' && Request[1] == 'N') return "address request";
  return std::string("command ") + static_cast<char>(Request[1]);
}

TSimCut TSimRuxti::RequestEnd(const TSimBytes& Pending) {
  auto cr = std::find(Pending.begin(), Pending.end(), uint8_t{'\r'});
  if (cr == Pending.end()) return Pending.size() > 16 ? TSimCut::Noise(Pending.size()) : TSimCut::NeedMore();
  return TSimCut::Request(static_cast<size_t>(cr - Pending.begin()) + 1);
}

TSimBytes TSimRuxti::Reply(const TSimBytes& Request) {
  if (TSimBytes s = TSimInstrument::Reply(Request); !s.empty()) return s;
  const std::string line(Request.begin(), Request.end());
  // A box's divisor gives the speed within a few percent.
  if (!ControlLines() || std::abs(LineMode().Baud - 1200) > 24 || line.size() != 4 ||
      line[2] != CheckChar(line.substr(0, 2)))
    return {};
  std::string answer;
  if (line[0] == '0' && line[1] == 'N') {
    answer = Framed(std::string(1, FAddress));
  } else {
    auto it = FFields.find(line[1]);
    if (line[0] != FAddress || it == FFields.end()) return {};
    // the first character of a value's answer is not for the master: it
    // echoes nothing of the request
    answer = Framed(kUnlooked + Digits(line[1], it->second));
    if (auto step = FSteps.find(line[1]); step != FSteps.end())
      it->second = HexDigits(static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 16) + step->second),
                             DigitsOf(line[1]));
  }
  return TSimBytes(answer.begin(), answer.end());
}

std::string TSimRuxti::Digits(char Letter, const std::string& Plain) {
  if (!Tagged()) return Plain;
  const size_t digits = DigitsOf(Letter);
  switch (Letter) {
    // the settings with tags on: 1 l per impulse, maximum flow 360.0 and
    // energy per impulse 1000, with which a master's scalings of the
    // counters, the power and the temperatures are powers of ten
    case 'C': return HexDigits(10, digits);
    case 'A': return HexDigits(3600, digits);
    case 'T': return HexDigits(1000, digits);
    // the flow, scaled by 0.36 then, keeps its value
    case 'L': return Plain;
    default: return HexDigits(static_cast<uint32_t>(Tag(Letter, 0, 0, digits >= 6 ? 7 : 4)), digits);
  }
}

namespace {

// The box with the meter on its line.
class TSimRuxtiUdpBox : public TSimNYLDUdpBox {
 public:
  TSimRuxtiUdpBox() : TSimNYLDUdpBox(FMeter) {}

 private:
  TSimRuxti FMeter;
};

}  // namespace

extern const TSimModelInfo SimRuxtiModel = {"ruxti", TSimFrontKind::Udp, MakeSimModel<TSimRuxtiUdpBox>,
                                            "converter box over UDP (port 1030) with a RUXTI heat meter at address 1"};

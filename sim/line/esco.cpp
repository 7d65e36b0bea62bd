#include "sim/line/esco.h"

#include "sim/line/short_float.h"
#include "sim/models.h"

namespace {

constexpr size_t kFrame = 14;

uint8_t Sum(const TSimBytes& B, size_t Len) {
  uint8_t s = 0;
  for (size_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + B[i]);
  return s;
}

// What the bytes a master does not look at hold: the request's XOR this.
constexpr uint8_t kNoEcho = 0x5A;

// An answer frame: two bytes a master does not look at (00 and the
// address, XOR kNoEcho), the command with bit 7, the data, the sum.
TSimBytes Frame(uint8_t Address, uint8_t Cmd, const std::array<uint8_t, 10>& Data) {
  TSimBytes f = SimFrame({kNoEcho, static_cast<uint8_t>(Address ^ kNoEcho), static_cast<uint8_t>(Cmd | 0x80)}, Data);
  f.push_back(Sum(f, f.size()));
  return f;
}

}  // namespace

TSimESCOMeter TSimESCOMeter::Typical(uint8_t Address) {
  TSimESCOMeter m;
  m.Address = Address;
  const double base = Address;
  m.Registers = {{0x044D, 1.5 + base}, {0x048D, 1.25}, {0x04CD, 0.0}, {0x0350, 70.5}, {0x0358, 45.25}, {0x0360, 5.0},
                 {0x0468, 1.5 + base}, {0x04A8, 1.25}, {0x04E8, 0.0}, {0x0368, 6.0},  {0x0370, 4.0},   {0x0378, 0.0}};
  m.Errors = {0, 0};
  m.Totals = {{0x00, 12345678900000ull + Address},
              {0x01, 1234567890},
              {0x02, 1200000000},
              {0x03, 0},
              {0x04, 1230000000},
              {0x05, 1190000000},
              {0x06, 0},
              {0x10, 876500},
              {0x14, 1200},
              {0x15, 877700}};
  return m;
}

std::array<uint8_t, 4> TSimESCOMeter::FloatBytes(double Value) {
  const auto f = SimShortFloat(Value);
  return {f[0], f[1], f[2], 0};
}

TSimCut TSimESCOLine::RequestEnd(const TSimBytes& Pending) {
  return Pending.size() < kFrame ? TSimCut::NeedMore() : TSimCut::Request(kFrame);
}

std::optional<uint8_t> TSimESCOLine::AddressOf(const TSimBytes& Request) {
  if (Request.size() != kFrame || Request[0] != 0x00 || Sum(Request, 13) != Request[13]) return std::nullopt;
  return Request[1];
}

TSimBytes TSimESCOLine::AnswerFor(TSimESCOMeter& M, const TSimBytes& R) {
  // the data bytes a master does not look at echo nothing of the request's
  std::array<uint8_t, 10> data{};
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(R[3 + i] ^ kNoEcho);
  switch (R[2]) {
    case 'G': {
      auto it = M.Registers.find(static_cast<uint16_t>(R[3] << 8 | R[4]));
      if (it == M.Registers.end()) return {};
      // tagged: 4 digits, what the three-byte float keeps exactly
      const auto f =
          TSimESCOMeter::FloatBytes(Tagged() ? static_cast<double>(Tag(1 + it->first, M.Address, 0, 4)) : it->second);
      std::copy_n(f.begin(), 3, data.begin() + 2);
      break;
    }
    case 'M': {
      if (R[3] != 0x00 || R[4] != 0x28) return {};
      for (size_t w = 0; w < 2; ++w)
        for (size_t i = 0; i < 4; ++i)
          data[2 + 4 * w + i] = static_cast<uint8_t>(static_cast<uint32_t>(M.Errors[w]) >> (8 * i));
      break;
    }
    case 'P': {
      auto it = M.Totals.find(R[5]);
      if (R[3] != 0x01 || R[4] != 0x47 || it == M.Totals.end()) return {};
      uint64_t n = it->second;
      for (size_t i = 9; i >= 3; --i) {
        const auto two = static_cast<uint8_t>(n % 100);
        n /= 100;
        data[i] = static_cast<uint8_t>((two / 10) << 4 | (two % 10));
      }
      break;
    }
    default: return {};
  }
  return Frame(M.Address, R[2], data);
}

// The command without bit 7: the meter did not take the request.
TSimBytes TSimESCOLine::ErrorAnswer(const TSimBytes& Request, int) {
  if (Addressed(Request) == nullptr) return {};
  TSimBytes f = Frame(Request[1], Request[2], {});
  f[2] = Request[2];
  f[13] = Sum(f, 13);
  return f;
}

void TSimESCOLine::Seal(TSimBytes& Frame, const TSimBytes&) const {
  if (Frame.size() == kFrame) Frame[13] = Sum(Frame, 13);
}

namespace {

// A line of ESCO-T meters at addresses 1 and 2.
std::unique_ptr<TSimPeer> MakeESCOLine() {
  auto line = std::make_unique<TSimESCOLine>();
  line->AddMeter(TSimESCOMeter::Typical(1));
  line->AddMeter(TSimESCOMeter::Typical(2));
  return line;
}

}  // namespace

extern const TSimModelInfo SimESCOModel = {"esco", TSimFrontKind::Tcp, MakeESCOLine,
                                           "converter box over TCP with ESCO-T meters 1 and 2"};

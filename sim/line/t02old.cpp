#include "sim/line/t02old.h"

#include "platform/rtl/datetime.h"
#include "sim/line/short_float.h"
#include "sim/models.h"

namespace {

constexpr uint8_t ACK = 0x06;

// A digit of an answer: a master looks at its low four bits only, and the
// high ones echo nothing of a request's digits.
uint8_t AnswerDigit(uint32_t V) { return static_cast<uint8_t>(0xB0 | (V & 0x0F)); }
uint8_t BCD(int V) { return static_cast<uint8_t>((V / 10) << 4 | (V % 10)); }

// The value of address digits (30h + nibble); none when one is no digit.
std::optional<uint16_t> DigitsValue(const TSimBytes& R, size_t From, size_t Count) {
  uint16_t v = 0;
  for (size_t i = From; i < From + Count; ++i) {
    if (R[i] < 0x30 || R[i] > 0x3F) return std::nullopt;
    v = static_cast<uint16_t>(v << 4 | (R[i] - 0x30));
  }
  return v;
}

std::array<uint8_t, 26> DayBytes(int Year, int Month, int Day, uint8_t Code, const std::array<double, 6>& Fields) {
  std::array<uint8_t, 26> r{};
  r[0] = static_cast<uint8_t>(Month << 2 | Day >> 3);
  r[1] = static_cast<uint8_t>((Day & 7) << 5 | (Code & 0x1F));
  r[2] = static_cast<uint8_t>(Year - 2000);
  for (size_t f = 0; f < Fields.size(); ++f) {
    const auto b = TSimT02Meter::FloatBytes(Fields[f]);
    std::copy(b.begin(), b.end(), r.begin() + 5 + 3 * f);
  }
  return r;
}

void WriteSlot(std::map<uint16_t, uint8_t>& Area6, size_t Slot, const std::array<uint8_t, 26>& Bytes) {
  const uint16_t at = static_cast<uint16_t>(0x6DB0 + 26 * Slot);
  for (uint16_t i = 0; i < 26; ++i) Area6[static_cast<uint16_t>(at + i)] = Bytes[i];
}

}  // namespace

std::array<uint8_t, 3> TSimT02Meter::FloatBytes(double Value) { return SimShortFloat(Value); }

TSimT02Meter TSimT02Meter::Typical(uint16_t Address, uint16_t Serial) {
  TSimT02Meter m;
  m.Address = Address;
  m.Area3[0x00] = 0x20;
  m.Area3[0x01] = static_cast<uint8_t>(Serial & 0xFF);
  m.Area3[0x02] = static_cast<uint8_t>(Serial >> 8);
  m.Area3[0x7B] = 0xAA;
  const auto c = FloatBytes(2.5);
  std::copy(c.begin(), c.end(), m.Area3.begin() + 0x65);
  m.Area3[0x8C] = 0x01;
  m.Area3[0x8D] = 0x02;
  m.Area3[0x8E] = 0x03;
  for (size_t k = 0; k < m.Values.size(); ++k) m.Values[k] = 10.0 * static_cast<double>(k) + 0.5;
  return m;
}

void TSimT02Meter::SetDay(size_t Slot, int Year, int Month, int Day, uint8_t Code,
                          const std::array<double, 6>& Fields) {
  WriteSlot(Area6, Slot, DayBytes(Year, Month, Day, Code, Fields));
}

void TSimT02Meter::EndDay(size_t Slot, int Year, int Month, int Day, uint8_t Code,
                          const std::array<double, 6>& Fields) {
  LateSlots.push_back({EncodeDate(Year, Month, Day) + 1, Slot, DayBytes(Year, Month, Day, Code, Fields)});
}

// The address digits of an area come as a request of their own; the other
// requests are known by their first bytes.
TSimCut TSimT02Line::RequestEnd(const TSimBytes& P) {
  if (FArea != 0) {
    const size_t n = FArea == 6 ? 4 : 2;
    return P.size() < n ? TSimCut::NeedMore() : TSimCut::Request(n);
  }
  switch (P[0]) {
    case 0xB1:
    case 0x1B: return P.size() < 2 ? TSimCut::NeedMore() : TSimCut::Request(2);
    case 0x08:
      // the selection when address digits follow, else the end of a block
      if (P.size() < 2) return TSimCut::NeedMore();
      if (P[1] < 0x30 || P[1] > 0x3F) return TSimCut::Request(1);
      return P.size() < 5 ? TSimCut::NeedMore() : TSimCut::Request(5);
    default: return TSimCut::Request(1);
  }
}

TSimBytes TSimT02Line::Reply(const TSimBytes& R) {
  if (TSimBytes s = TSimInstrument::Reply(R); !s.empty()) return s;
  if (FArea == 0 && R.size() == 2 && (R[0] == 0xB1 || (R[0] == 0x1B && R[1] == 0x00))) {
    FSelected.reset();
    return {};
  }
  if (FArea == 0 && R.size() == 1 && R[0] == 0x09) {
    FSelected.reset();
    return {};
  }
  // the selection, alone or behind a cancel in the same piece
  const size_t at = R.size() == 6 && R[0] == 0x09 ? 1 : 0;
  if (FArea == 0 && R.size() == 5 + at && R[at] == 0x08) {
    FSelected.reset();
    const auto a = DigitsValue(R, at + 1, 4);
    if (!a || Find(*a) == nullptr) return {};
    FSelected = *a;
    return {ACK};
  }
  return TSimMeterLine::Reply(R);
}

// A selection is the request of the meter it names (whether that meter
// answers or not); the wake-up and the cancel are no meter's; the others
// are the selected meter's.
std::optional<uint16_t> TSimT02Line::AddressOf(const TSimBytes& R) {
  if (FArea != 0) return FSelected;
  const size_t at = R.size() == 6 && R[0] == 0x09 ? 1 : 0;
  if (R.size() == 5 + at && R[at] == 0x08) return DigitsValue(R, at + 1, 4);
  if ((R.size() == 2 && R[0] == 0xB1) || (R.size() == 1 && R[0] == 0x09)) return std::nullopt;
  return FSelected;
}

uint8_t TSimT02Line::ByteOf(TSimT02Meter& M, uint8_t Area, uint16_t Addr) {
  if (Area == 3) return M.Area3[Addr & 0xFF];
  if (Area == 6) {
    const int64_t now = DateTimeToMs(ClockOf(M));
    std::erase_if(M.LateSlots, [&](const TSimT02Meter::TLateSlot& L) {
      if (DateTimeToMs(L.At) > now) return false;
      WriteSlot(M.Area6, L.Slot, L.Bytes);
      return true;
    });
    auto it = M.Area6.find(Addr);
    return it == M.Area6.end() ? 0xFF : it->second;
  }
  if (Addr >= 0x02 && Addr <= 0x06) {
    if (M.ClockBytes) return (*M.ClockBytes)[Addr - 2];
    const TDateParts t = DecodeDateTime(ClockOf(M));
    switch (Addr) {
      case 0x02: return BCD(t.Sec);
      case 0x03: return BCD(t.Min);
      case 0x04: return BCD(t.Hour);
      case 0x05: return static_cast<uint8_t>(BCD(t.Day) | ((t.Year - 2000 - M.Area3[0x01]) & 3) << 6);
      default: return BCD(t.Month);
    }
  }
  return M.Area1[Addr & 0xFF];
}

TSimBytes TSimT02Line::AnswerFor(TSimT02Meter& M, const TSimBytes& R) {
  if (FArea != 0) {
    const uint8_t area = FArea;
    FArea = 0;
    const auto a = DigitsValue(R, 0, R.size());
    if (!a) return {};
    const uint8_t b = ByteOf(M, area, *a);
    return {AnswerDigit(b >> 4), AnswerDigit(b), ACK};
  }
  if (R.size() == 2 && R[0] == 0x1B) {
    if (R[1] == 0x01 || R[1] == 0x03 || R[1] == 0x06) {
      FArea = R[1];
      return {ACK};
    }
    if (R[1] == 0x0B) {
      std::array<uint8_t, 64> data{};
      for (size_t k = 0; k < M.Values.size(); ++k) {
        // tagged: 4 digits, what the three-byte float keeps exactly
        const auto f = TSimT02Meter::FloatBytes(
            Tagged() ? static_cast<double>(Tag(1 + static_cast<int>(k), M.Address, 0, 4)) : M.Values[k]);
        std::copy(f.begin(), f.end(), data.begin() + 3 * k);
      }
      // the bytes around the data are not looked at either
      TSimBytes a = {ACK, 0xC2};
      for (uint8_t b : data) {
        a.push_back(AnswerDigit(b >> 4));
        a.push_back(AnswerDigit(b));
      }
      a.push_back(0xC3);
      return a;
    }
  }
  return {};
}

namespace {

// A line of TERM-02 meters at addresses 00AFh and 00B0h.
std::unique_ptr<TSimPeer> MakeT02Line() {
  auto line = std::make_unique<TSimT02Line>();
  line->AddMeter(TSimT02Meter::Typical(0x00AF, 0x0314));
  line->AddMeter(TSimT02Meter::Typical(0x00B0, 0x0414));
  return line;
}

}  // namespace

extern const TSimModelInfo SimT02Model = {"term02", TSimFrontKind::Tcp, MakeT02Line,
                                          "converter box over TCP with TERM-02 meters 00AF and 00B0"};

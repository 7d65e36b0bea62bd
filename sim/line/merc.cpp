/*
 * Simulates three-phase and single-phase meters that share a line and demand an opened channel
 * before they give out readings. RequestEnd and AddressOf cut and check a request, then Data
 * handles the channel commands itself and passes the rest to ClockAnswer, EnergyArray or
 * Parameter. The channel state is kept per meter and reached through Session, so a master has to
 * open each meter separately. Refusals are answered with a one-byte status, not with silence. The
 * two factory functions fill in meters whose figures agree with one another.
 */
#include "sim/line/merc.h"

#include <algorithm>

#include "platform/rtl/datetime.h"
#include "sim/line/crc16.h"
#include "sim/line/unexamined.h"
#include "sim/models.h"

namespace {

// V must lie in 0 .. 99, as the tens are not reduced; this is why the year is passed modulo 100.
uint8_t Bcd(int V) { return static_cast<uint8_t>((V / 10) << 4 | (V % 10)); }

// The selectors of the auxiliary values a meter has.
bool HasSelector(const TSimMercuryMeter& M, uint8_t Sel) {
  // Index 0 of a group of four is the sum and 1 to 3 are the phases. A single-phase meter
  // therefore has 00h, 01h, 04h and 05h but not 02h, and 0Ch to 0Fh exist on no meter.
  const int phases = M.SinglePhase() ? 1 : 3;
  const uint8_t group = Sel & 0xF0, index = Sel & 0x0F;
  switch (group) {
    case 0x00:  // powers P, Q, S: sum and phases, in groups of four
      return index < 12 && index % 4 <= phases;
    case 0x10:  // voltages
    case 0x20:  // currents
      return index >= 1 && index <= phases;
    case 0x30:  // power factors: sum and phases
      return index <= phases;
    case 0x40: return index == 0;  // frequency
    case 0x50:                     // angles between the phase voltages
      return !M.SinglePhase() && !M.ShortVariant && index >= 1 && index <= 3;
    default: return false;
  }
}

}  // namespace

TSimMercuryMeter TSimMercuryMeter::ThreePhase(uint8_t Address) {
  TSimMercuryMeter m;
  m.Address = Address;
  // The last serial byte follows the address, so meters at 17 and 18 report different serial
  // numbers.
  m.Serial = {1, 23, 45, static_cast<uint8_t>(Address % 100)};
  m.Ku = 1;
  m.Ki = 40;
  // Voltages (V x 100), currents (A x 1000), powers P, Q, S (W, var, VA x
  // 100; the reactive sum flows back), angles (degrees x 100), power
  // factors (x 1000), the frequency (Hz x 100).
  m.Aux = {{0x11, 23015},
           {0x12, 22987},
           {0x13, 23102},
           {0x21, 1234},
           {0x22, 2500},
           {0x23, 750},
           {0x00, 123456},
           {0x01, 28395},
           {0x02, 57468},
           {0x03, 37593},
           {0x04, 0x400000 | 21050},
           {0x05, 7020},
           {0x06, 7010},
           {0x07, 7020},
           {0x08, 125240},
           {0x09, 28830},
           {0x0A, 57895},
           {0x0B, 38515},
           {0x51, 12005},
           {0x52, 23990},
           {0x53, 10},
           {0x30, 986},
           {0x31, 985},
           {0x32, 993},
           {0x33, 976},
           {0x40, 5001}};
  // The key is array, month, tariff. Tariff 0 is the total and must stay the sum of the others:
  // 8000000 + 4345678 = 12345678 here. The phase powers above add up to their sums in the same
  // way.
  m.Energy[{0, 0, 0}] = {12345678, 0, 2345678, 1234};
  m.Energy[{0, 0, 1}] = {8000000, 0, 1500000, 1000};
  m.Energy[{0, 0, 2}] = {4345678, 0, 845678, 234};
  m.Energy[{4, 0, 0}] = {5432, 0, 987, 0};
  m.Energy[{4, 0, 1}] = {3000, 0, 500, 0};
  m.Energy[{4, 0, 2}] = {2432, 0, 487, 0};
  m.Energy[{5, 0, 0}] = {12100, 0, 2210, 0};
  m.Energy[{5, 0, 1}] = {7000, 0, 1200, 0};
  m.Energy[{5, 0, 2}] = {5100, 0, 1010, 0};
  // Only array 3 is kept by month, counted from 1; the other arrays use month 0, and EnergyArray
  // refuses anything else.
  for (uint8_t month = 1; month <= 12; ++month) {
    m.Energy[{3, month, 0}] = {300000u + month * 1000u, 0, 50000u + month * 100u, 0};
    m.Energy[{3, month, 1}] = {200000u + month * 1000u, 0, 30000u + month * 100u, 0};
    m.Energy[{3, month, 2}] = {100000u, 0, 20000u, 0};
  }
  return m;
}

TSimMercuryMeter TSimMercuryMeter::SinglePhaseNoClock(uint8_t Address) {
  TSimMercuryMeter m;
  m.Address = Address;
  m.Serial = {0, 7, 0, static_cast<uint8_t>(Address % 100)};
  m.Version = {2, 4, 1};
  m.Variant = {0x00, 0x10, 0x02, 0x00, 0x00, 0x00};
  // Limits EnergyArray to tariffs 0 and 1 and sets the low bit in the answer to parameter 17h.
  m.SingleTariff = true;
  // With a single phase, each power sum equals its phase 1 value, as 00h and 01h do with 77530.
  m.Aux = {
      {0x11, 22840}, {0x21, 3456},  {0x00, 77530}, {0x01, 77530}, {0x04, 10000}, {0x05, 10000},
      {0x08, 78172}, {0x09, 78172}, {0x30, 992},   {0x31, 992},   {0x40, 4998},
  };
  // FFFFFFFFh marks a register that EnergyArray sends as it stands, without tagging it.
  m.Energy[{0, 0, 0}] = {654321, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  m.Energy[{0, 0, 1}] = {654321, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  return m;
}

TSimBytes TSimMercury230::Frame(uint8_t Address, const TSimBytes& Data) {
  TSimBytes f = SimFrame({Address}, Data);
  const uint16_t crc = SimCrc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

bool TSimMercury230::ChannelOpen(uint8_t Address) const {
  auto g = Hold();
  // Find gives null for an address without a meter, which then counts as closed.
  const TSimMercuryMeter* m = Find(Address);
  return m != nullptr && Session(*m);
}

TSimCut TSimMercury230::RequestEnd(const TSimBytes& Pending) {
  if (Pending.size() < 2) return TSimCut::NeedMore();
  // Lengths include the address, the command and the two CRC bytes. Opening a channel takes 11:
  // those four, a level byte and six password bytes.
  size_t len = 0;
  switch (Pending[1]) {
    case 0x00: len = 4; break;
    case 0x01: len = 11; break;
    case 0x04: len = 5; break;
    case 0x05: len = 6; break;
    case 0x08:
      // The third byte decides the length, since parameter 11h carries a selector as well: 6 bytes
      // instead of 5.
      if (Pending.size() < 3) return TSimCut::NeedMore();
      len = Pending[2] == 0x11 ? 6 : 5;
      break;
    default:  // a command without a known length: the piece as it came
      return TSimCut::Request(Pending.size());
  }
  return Pending.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
}

std::optional<uint8_t> TSimMercury230::AddressOf(const TSimBytes& Request) {
  // The CRC is sent low byte first, so running it over the whole frame, CRC included, gives 0 when
  // nothing was damaged.
  if (Request.size() < 4 || SimCrc16(Request.data(), Request.size()) != 0) return std::nullopt;
  return Request[0];
}

TSimBytes TSimMercury230::AnswerFor(TSimMercuryMeter& M, const TSimBytes& Request) {
  return Frame(M.Address, Data(M, Request));
}

TSimBytes TSimMercury230::Data(TSimMercuryMeter& M, const TSimBytes& R) {
  // A reference to the meter's own state, so the assignment below outlasts this request.
  bool& open = Session(M);
  const uint8_t cmd = R[1];
  if (cmd == 0x00) return {UnexaminedByte(R)};
  if (cmd == 0x01) {
    if (R.size() != 11) return {StIllegal};
    // A wrong level or password also closes a channel that was open, whereas a request of the
    // wrong length above leaves it as it was.
    open = R[2] == 1 && std::equal(M.Password.begin(), M.Password.end(), R.begin() + 3);
    return {open ? StOk : StDenied};
  }
  // Unknown commands are refused before the channel is looked at, so they get StIllegal even while
  // it is closed.
  if (cmd != 0x04 && cmd != 0x05 && cmd != 0x08) return {StIllegal};
  if (!open) return {StClosed};
  if (cmd == 0x04) {
    if (R.size() != 5 || R[2] != 0 || !M.HasClock()) return {StIllegal};
    return ClockAnswer(M, R);
  }
  if (cmd == 0x05) {
    if (R.size() != 6) return {StIllegal};
    // One byte holds both array and month: 3Ch asks for array 3, month 12.
    return EnergyArray(M, R[2] >> 4, R[2] & 0x0F, R[3]);
  }
  return Parameter(M, R);
}

TSimBytes TSimMercury230::Parameter(const TSimMercuryMeter& M, const TSimBytes& R) {
  if (R[2] == 0x11) {
    // A selector the meter lacks is refused, while one it has without a value in Aux reads 0.
    if (R.size() != 6 || !HasSelector(M, R[3])) return {StIllegal};
    auto it = M.Aux.find(R[3]);
    const uint32_t v = static_cast<uint32_t>(Tag(1 + R[3], M.Address, it == M.Aux.end() ? 0 : it->second, 6));
    // The order is high, low, middle byte: 123456 (01E240h) goes out as 01 40 E2.
    return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8 & 0xFF)};
  }
  if (R.size() != 5) return {StIllegal};
  const uint8_t unread = UnexaminedByte(R);
  switch (R[2]) {
    case 0x00: return {M.Serial[0], M.Serial[1], M.Serial[2], M.Serial[3], unread, unread, unread};
    case 0x02:
      return {static_cast<uint8_t>(M.Ku >> 8), static_cast<uint8_t>(M.Ku & 0xFF), static_cast<uint8_t>(M.Ki >> 8),
              static_cast<uint8_t>(M.Ki & 0xFF)};
    case 0x03: return {M.Version[0], M.Version[1], M.Version[2]};
    case 0x12:
      if (M.ShortVariant) return {M.Variant[0], M.Variant[1], M.Variant[2]};
      return TSimBytes(M.Variant.begin(), M.Variant.end());
    // Only the low bit of the second byte carries meaning, the single-tariff flag; the other bits
    // are filler.
    case 0x17: return {unread, static_cast<uint8_t>((unread & 0xFE) | (M.SingleTariff ? 1 : 0))};
    default: return {StIllegal};
  }
}

TSimBytes TSimMercury230::EnergyArray(const TSimMercuryMeter& M, uint8_t Array, uint8_t Month, uint8_t Tariff) {
  const bool known = Array == 0 || Array == 3 || Array == 4 || Array == 5;
  const bool monthOk = Array == 3 ? Month >= 1 && Month <= 12 : Month == 0;
  // Array 0 is the only one a meter without a clock answers.
  if (!known || !monthOk || (Array != 0 && !M.HasClock()) || Tariff > (M.SingleTariff ? 1 : 4)) return {StIllegal};
  TSimMercuryMeter::TRegisters regs{};
  // A permitted combination that was never filled in reads as zeros, such as tariff 3 of the
  // three-phase meter.
  if (auto it = M.Energy.find({Array, Month, Tariff}); it != M.Energy.end()) regs = it->second;
  TSimBytes d;
  for (size_t i = 0; i < regs.size(); ++i) {
    // Field numbers start at 200, above those Parameter uses (1 + selector, at most 84). Array and
    // month go into the index, so array 3 of month 12 is tagged with 312.
    const uint32_t v = regs[i] == 0xFFFFFFFF ? regs[i]
                                             : static_cast<uint32_t>(Tag(200 + Tariff * 4 + static_cast<int>(i),
                                                                         M.Address, regs[i], 7, Array * 100 + Month));
    // The two halves go high half first, each with its low byte first: 12345678 (00BC614Eh)
    // becomes BC 00 4E 61.
    d.push_back(static_cast<uint8_t>(v >> 16 & 0xFF));
    d.push_back(static_cast<uint8_t>(v >> 24));
    d.push_back(static_cast<uint8_t>(v & 0xFF));
    d.push_back(static_cast<uint8_t>(v >> 8 & 0xFF));
  }
  return d;
}

TSimBytes TSimMercury230::ClockAnswer(const TSimMercuryMeter& M, const TSimBytes& R) {
  // Fixed bytes, when given, replace the running clock entirely, filler included.
  if (M.ClockBytes) return TSimBytes(M.ClockBytes->begin(), M.ClockBytes->end());
  const TDateParts t = DecodeDateTime(ClockOf(M));
  const uint8_t unread = UnexaminedByte(R);  // the weekday and the season
  return {Bcd(t.Sec), Bcd(t.Min), Bcd(t.Hour), unread, Bcd(t.Day), Bcd(t.Month), Bcd(t.Year % 100), unread};
}

TSimBytes TSimMercury230::ErrorAnswer(const TSimBytes& Request, int Code) {
  // Without an addressed meter there is nobody to report the error, so the line stays silent.
  const TSimMercuryMeter* m = Addressed(Request);
  if (m == nullptr) return {};
  return Frame(m->Address, {static_cast<uint8_t>(Code)});
}

void TSimMercury230::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 3) return;
  // Recomputes the CRC over all but the last two bytes, in the byte order Frame uses.
  const uint16_t crc = SimCrc16(F.data(), F.size() - 2);
  F[F.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
  F[F.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

namespace {

// A line of Mercury 230 meters: a three-phase meter with clock at address
// 17 and a single-phase one without clock at 18, both with the password
// B7E2D94A0C61.
std::unique_ptr<TSimPeer> MakeMercuryLine() {
  auto line = std::make_unique<TSimMercury230>();
  line->AddMeter(TSimMercuryMeter::ThreePhase(17));
  line->AddMeter(TSimMercuryMeter::SinglePhaseNoClock(18));
  return line;
}

}  // namespace

extern const TSimModelInfo SimMercury230Model = {
    "merc230", TSimFrontKind::Tcp, MakeMercuryLine,
    "converter box over TCP with Mercury 230 meters 17 (three-phase) and 18 (single-phase)"};

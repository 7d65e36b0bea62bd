/*
 * Simulates electricity meters that share a line and are told apart by a four-byte address.
 * RequestEnd finds a request's length from its command, AddressOf checks the CRC and extracts the
 * address, and AnswerFor wraps what Data returns into a frame. Data tells silence (nullopt) from
 * an answer without data (an empty vector), and that difference has to survive any change.
 * Measured values pass through Tag before they are packed as BCD.
 */
#include "sim/line/m200.h"

#include "platform/rtl/datetime.h"
#include "sim/line/crc16.h"
#include "sim/models.h"

namespace {

// Keeps only the two lowest decimal digits, so callers can pass a number divided down but not
// reduced: 12345 gives 45h.
uint8_t Bcd(uint32_t V) { return static_cast<uint8_t>((V / 10 % 10) << 4 | (V % 10)); }
int FromBcd(uint8_t B) { return (B >> 4) * 10 + (B & 0x0F); }

// Eight BCD digits, most significant first.
void PutBcd8(TSimBytes& D, uint32_t V) {
  // For 1234567 the four calls give 01h, 23h, 45h and 67h.
  D.push_back(Bcd(V / 1000000));
  D.push_back(Bcd(V / 10000));
  D.push_back(Bcd(V / 100));
  D.push_back(Bcd(V));
}

// Fields of the answers, as they are tagged (sim/tags.h).
constexpr int kVoltage = 1, kCurrent = 2, kPower = 3, kBattery = 4, kEnergy = 10, kMonth = 20;

}  // namespace

TSimMercury200Meter TSimMercury200Meter::Typical(uint32_t Address) {
  TSimMercury200Meter m;
  m.Address = Address;
  m.Energy = {1234567, 765432, 10, 0};
  // Each month gets its own figures, so an answer for the wrong month shows: month 11 holds
  // 1110000, 511000, 11 and 0.
  for (uint8_t month = 0; month < 12; ++month)
    m.MonthEnergy[month] = {1000000u + month * 10000u, 500000u + month * 1000u, month, 0};
  return m;
}

TSimBytes TSimMercury200::Frame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data) {
  TSimBytes f = SimFrame({static_cast<uint8_t>(Address >> 24), static_cast<uint8_t>(Address >> 16),
                          static_cast<uint8_t>(Address >> 8), static_cast<uint8_t>(Address), Cmd},
                         Data);
  // The low byte goes first, which makes the CRC over a whole intact frame come out as 0;
  // AddressOf relies on that.
  const uint16_t crc = SimCrc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

TSimCut TSimMercury200::RequestEnd(const TSimBytes& Pending) {
  if (Pending.size() < 5) return TSimCut::NeedMore();
  // Four address bytes, the command and the CRC make 7; setting the clock adds seven data bytes
  // and a month request adds one. An unknown command is also cut at 7 and gets its silence from
  // Data.
  size_t len = 7;
  if (Pending[4] == cmdSetClock) len = 14;
  if (Pending[4] == cmdMonth) len = 8;
  return Pending.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
}

std::optional<uint32_t> TSimMercury200::AddressOf(const TSimBytes& Request) {
  if (Request.size() < 7 || SimCrc16(Request.data(), Request.size()) != 0) return std::nullopt;
  return static_cast<uint32_t>(Request[0]) << 24 | static_cast<uint32_t>(Request[1]) << 16 |
         static_cast<uint32_t>(Request[2]) << 8 | Request[3];
}

TSimBytes TSimMercury200::AnswerFor(TSimMercury200Meter& M, const TSimBytes& Request) {
  // Setting the clock yields an engaged but empty result, so it is still acknowledged with a
  // 7-byte frame.
  const auto data = Data(M, Request);
  if (!data) return {};
  // the command byte of the answer is not for the master: it echoes
  // nothing of the request (bit 7 flipped)
  return Frame(M.Address, static_cast<uint8_t>(Request[4] ^ 0x80), *data);
}

std::optional<TSimBytes> TSimMercury200::Data(TSimMercury200Meter& m, const TSimBytes& R) {
  // Needs at least the 7 bytes that AddressOf insists on; with fewer, the unsigned subtraction
  // would wrap round.
  const size_t dataLen = R.size() - 7;
  switch (R[4]) {
    case cmdClock: {
      if (dataLen != 0) return std::nullopt;
      if (m.ClockBytes) return TSimBytes(m.ClockBytes->begin(), m.ClockBytes->end());
      const TDateParts t = DecodeDateTime(ClockOf(m));
      return TSimBytes{static_cast<uint8_t>(t.DayOfWeek - 1),
                       Bcd(t.Hour),
                       Bcd(t.Min),
                       Bcd(t.Sec),
                       Bcd(t.Day),
                       Bcd(t.Month),
                       Bcd(t.Year % 100)};
    }
    case cmdSetClock: {
      if (dataLen != 7) return std::nullopt;
      const uint8_t* d = R.data() + 5;
      TDateTime date = 0.0, time = 0.0;
      // The weekday in d[0] takes no part in the conversion. Bytes that form no date or time are
      // still handed to SetMeterClock, with nullopt as the time, and the request is acknowledged
      // all the same.
      const bool valid = TryEncodeDate(2000 + FromBcd(d[6]), FromBcd(d[5]), FromBcd(d[4]), date) &&
                         TryEncodeTime(FromBcd(d[1]), FromBcd(d[2]), FromBcd(d[3]), 0, time);
      SetMeterClock(m, TSimBytes(d, d + 7), valid ? std::optional(date + time) : std::nullopt);
      // A fixed clock answer would hide the time just set, because cmdClock prefers ClockBytes to
      // the running clock.
      if (valid) m.ClockBytes.reset();
      return TSimBytes{};
    }
    case cmdEnergy: return dataLen == 0 ? std::optional(TariffBytes(m, kEnergy, m.Energy, 0)) : std::nullopt;
    case cmdVersion: return dataLen == 0 ? std::optional(TSimBytes(m.Version.begin(), m.Version.end())) : std::nullopt;
    case cmdBattery: {
      if (dataLen != 0) return std::nullopt;
      const uint64_t battery = Tag(kBattery, m.Address, m.Battery, 4);
      return TSimBytes{Bcd(battery / 100), Bcd(battery)};
    }
    case cmdModel: return dataLen == 0 ? std::optional(TSimBytes{m.Model}) : std::nullopt;
    case cmdTariffs: return dataLen == 0 ? std::optional(TSimBytes{m.Tariffs}) : std::nullopt;
    case cmdMonth: {
      // The month is plain binary, not BCD, so December is 0Bh. The length is tested first because
      // R[5] is a data byte only when there is one.
      if (dataLen != 1 || R[5] > 11) return std::nullopt;
      auto it = m.MonthEnergy.find(R[5]);
      return TariffBytes(m, kMonth, it == m.MonthEnergy.end() ? TSimMercury200Meter::TTariffs{} : it->second, R[5]);
    }
    case cmdPower: {
      if (dataLen != 0) return std::nullopt;
      const uint64_t voltage = Tag(kVoltage, m.Address, m.Voltage, 4);
      const uint64_t current = Tag(kCurrent, m.Address, m.Current, 4);
      const uint64_t power = Tag(kPower, m.Address, m.Power, 6);
      // Readings of 2301, 512 and 1178 go out as 23 01, 05 12 and 00 11 78.
      return TSimBytes{Bcd(voltage / 100), Bcd(voltage),     Bcd(current / 100), Bcd(current),
                       Bcd(power / 10000), Bcd(power / 100), Bcd(power)};
    }
    default: return std::nullopt;
  }
}

TSimBytes TSimMercury200::TariffBytes(const TSimMercury200Meter& M, int Field, const TSimMercury200Meter::TTariffs& T,
                                      int64_t Index) {
  TSimBytes d;
  // The tariff is added to Field, so the energies use fields 10 to 13 and the monthly ones 20 to
  // 23; Index keeps the months apart. New field numbers must stay clear of both ranges.
  for (size_t t = 0; t < T.size(); ++t)
    PutBcd8(d, static_cast<uint32_t>(Tag(Field + static_cast<int>(t), M.Address, T[t], 7, Index)));
  return d;
}

void TSimMercury200::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 3) return;
  // Computed over everything but the two CRC bytes, so it can be repeated after the frame has been
  // altered.
  const uint16_t crc = SimCrc16(F.data(), F.size() - 2);
  F[F.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
  F[F.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

namespace {

// A line of Mercury 200 meters at addresses 234567 and 234568.
std::unique_ptr<TSimPeer> MakeMercury200Line() {
  auto line = std::make_unique<TSimMercury200>();
  line->AddMeter(TSimMercury200Meter::Typical(234567));
  line->AddMeter(TSimMercury200Meter::Typical(234568));
  return line;
}

}  // namespace

extern const TSimModelInfo SimMercury200Model = {"merc200", TSimFrontKind::Tcp, MakeMercury200Line,
                                                 "converter box over TCP with Mercury 200 meters 234567 and 234568"};

/*
 * Simulates Pulsar concentrators on a binary line with decimal-coded addresses and a CRC at the
 * end of each frame. RequestEnd cuts requests out of the stream by their length byte, AddressOf
 * checks the CRC and reads the address, and AnswerFor builds the reply from Data, which hands
 * module parameters to Parameter and day readings to Archive. These report failure through Error,
 * which turns the reply into an error frame. The model query has its own layout without length or
 * request number, so it is singled out at each step that would read them.
 */
#include "sim/line/pulsar.h"

#include <cmath>
#include <cstring>

#include "sim/line/crc16.h"
#include "sim/models.h"

namespace {

// Compared with a request from byte 4, right after the address.
constexpr uint8_t kModelQuery[] = {0x03, 0x02, 0x46, 0x00, 0x01};
constexpr TSimPulsarMeter::TQuad kNoValue = {0xF0, 0xFF, 0xFF, 0xFF};

void PutWord(TSimBytes& B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V & 0xFF));
  B.push_back(static_cast<uint8_t>(V >> 8));
}

void PutSingle(TSimBytes& B, float V) {
  uint8_t q[4];
  // Copies the host's own byte order, so the value goes out low byte first on a little-endian
  // host.
  std::memcpy(q, &V, 4);
  B.insert(B.end(), q, q + 4);
}

// Must come last: AddressOf runs the same CRC over a whole frame, these two bytes included, and
// expects 0.
void PutCrc(TSimBytes& B) { PutWord(B, SimCrc16(B.data(), B.size())); }

// The time in six bytes at P; false when they are no time.
bool DecodeTime(const uint8_t* P, TDateTime& T) {
  // T is written only when both parts are valid, so a failed call leaves it untouched.
  TDateTime date = 0.0, time = 0.0;
  if (!TryEncodeDate(2000 + P[0], P[1], P[2], date) || !TryEncodeTime(P[3], P[4], P[5], 0, time)) return false;
  T = date + time;
  return true;
}

bool ModelQuery(const TSimBytes& R) {
  return R.size() == 11 && std::equal(std::begin(kModelQuery), std::end(kModelQuery), R.begin() + 4);
}

}  // namespace

void TSimPulsarMeter::AddDay(int Channel, TDateTime Midnight, float Value) {
  // Half a second is added before rounding down, so a midnight that came out slightly low, such as
  // 45366.999999, still counts as day 45367. Archive rounds the same way, or its lookup would
  // miss. A second value for the same channel and day replaces the first.
  Days[{Channel, static_cast<int32_t>(std::floor(Midnight + 0.5 / 86400.0))}] = Value;
}

TSimPulsarMeter TSimPulsarMeter::Flat(uint32_t Address) {
  TSimPulsarMeter m;
  m.Address = Address;
  for (size_t c = 0; c < m.Values.size(); ++c) m.Values[c] = static_cast<float>(c) * 100.0f + 0.5f;
  m.ModuleAge.fill(5.0);
  m.Battery.fill(50);
  return m;
}

TSimBytes TSimPulsarLine::AddressField(uint32_t Address) {
  TSimBytes b;
  // Takes two decimal digits per step, highest first, one in each half byte: 12345678 becomes 12h
  // 34h 56h 78h and 5 becomes 00h 00h 00h 05h. Digits above the eighth are lost.
  for (uint32_t div = 1000000; div >= 1; div /= 100) {
    const uint32_t pair = Address / div % 100;
    b.push_back(static_cast<uint8_t>(pair / 10 << 4 | pair % 10));
  }
  return b;
}

TSimBytes TSimPulsarLine::Frame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data, uint16_t Number) {
  TSimBytes f = AddressField(Address);
  f.push_back(Cmd);
  // Ten bytes surround the data: address 4, command, length, request number 2 and CRC 2. Four data
  // bytes give 14.
  f.push_back(static_cast<uint8_t>(10 + Data.size()));
  f.insert(f.end(), Data.begin(), Data.end());
  PutWord(f, Number);
  PutCrc(f);
  return f;
}

TSimPulsarMeter::TTimeBytes TSimPulsarLine::TimeBytes(TDateTime T) {
  const TDateParts p = DecodeDateTime(T);
  return {static_cast<uint8_t>(p.Year - 2000), static_cast<uint8_t>(p.Month), static_cast<uint8_t>(p.Day),
          static_cast<uint8_t>(p.Hour),        static_cast<uint8_t>(p.Min),   static_cast<uint8_t>(p.Sec)};
}

TSimCut TSimPulsarLine::RequestEnd(const TSimBytes& Pending) {
  if (Pending.size() < 6) return TSimCut::NeedMore();
  size_t len = Pending[5];
  // The model query has another value where the length belongs, so its size is fixed here: 4
  // address bytes, 5 of query and 2 of CRC.
  if (std::equal(kModelQuery, kModelQuery + 2, Pending.begin() + 4)) len = 11;
  // Less than the ten surrounding bytes cannot be a frame, and the later code subtracts 10 from
  // the size.
  if (len < 10) return TSimCut::Noise(1);
  return Pending.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
}

std::optional<uint32_t> TSimPulsarLine::AddressOf(const TSimBytes& Request) {
  if (Request.size() < 10 || SimCrc16(Request.data(), Request.size()) != 0) return std::nullopt;
  uint32_t address = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t hi = Request[i] >> 4, lo = Request[i] & 0x0F;
    // A half byte above 9 is no decimal digit, so such an address belongs to no meter.
    if (hi > 9 || lo > 9) return std::nullopt;
    address = address * 100 + hi * 10u + lo;
  }
  return address;
}

TSimBytes TSimPulsarLine::AnswerFor(TSimPulsarMeter& M, const TSimBytes& Request) {
  // Comes before Data, which would take the query's first byte for a command.
  if (ModelQuery(Request)) {
    TSimBytes f = AddressField(M.Address);
    f.push_back(FFill.Next(kModelQuery[0]));
    f.push_back(FFill.Next(kModelQuery[1]));
    PutWord(f, M.Model);
    PutCrc(f);
    return f;
  }
  int error = 0;
  const TSimBytes data = Data(M, Request, error);
  if (error != 0) return ErrorAnswer(Request, error);
  return AnswerFrame(M.Address, Request[4], data, Request);
}

TSimBytes TSimPulsarLine::AnswerFrame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data, const TSimBytes& Request) {
  // The request number follows the n data bytes, so its place depends on the request's length.
  const size_t n = Request.size() - 10;
  TSimBytes f = Frame(Address, Cmd, Data, FFill.NextWord(Request[6 + n] | Request[7 + n] << 8));
  // neither the request's length nor the answer's
  do f[5] = FFill.Next(Request[5]);
  while (f[5] == f.size());
  // Frame had already computed the CRC when byte 5 was changed, so it has to be made again.
  Seal(f, Request);
  return f;
}

TSimBytes TSimPulsarLine::Data(TSimPulsarMeter& M, const TSimBytes& R, int& Error) {
  const size_t n = R.size() - 10;
  const uint8_t* d = R.data() + 6;
  switch (R[4]) {
    case 0x01: {
      // A break from any case ends in ErRefused below; ErUnknown is for commands without a case.
      if (n != 4) break;
      TSimBytes a;
      for (int c = 0; c < 32; ++c) {
        // One bit per channel, lowest byte and bit first: mask 05h 00h 00h 00h asks for channels 0
        // and 2 and gets 8 bytes when both are plain values. An empty mask gets an answer without
        // data.
        if (!(d[c / 8] & 1 << (c % 8))) continue;
        // One channel beyond 15 refuses the whole request, even if values were already collected.
        if (c >= 16) {
          Error = ErRefused;
          return {};
        }
        if (auto it = M.RawValues.find(c); it != M.RawValues.end())
          a.insert(a.end(), it->second.begin(), it->second.end());
        else
          PutSingle(a, static_cast<float>(TagReal(1 + c, M.Address, M.Values[static_cast<size_t>(c)])));
      }
      return a;
    }
    case 0x04: {
      if (n != 0) break;
      const auto t = M.ClockBytes ? *M.ClockBytes : TimeBytes(ClockOf(M));
      return TSimBytes(t.begin(), t.end());
    }
    case 0x05: {
      if (n != 6) break;
      TDateTime t = 0.0;
      const bool valid = DecodeTime(d, t);
      // The setting is reported even when its bytes are no time; the first answer byte then is 0.
      SetMeterClock(M, TSimBytes(d, d + 6), valid ? std::optional(t) : std::nullopt);
      // Fixed clock bytes would otherwise hide the new time from command 04h.
      if (valid) M.ClockBytes.reset();
      return {static_cast<uint8_t>(valid ? 1 : 0), FFill.Next(), FFill.Next(), FFill.Next()};
    }
    case 0x0A:
      if (n != 2 || d[1] != 0) break;
      return Parameter(M, d[0], Error);
    case 0x06:
      if (n != 18) break;
      return Archive(M, R, Error);
    default: Error = ErUnknown; return {};
  }
  Error = ErRefused;
  return {};
}

TSimBytes TSimPulsarLine::Parameter(const TSimPulsarMeter& M, uint8_t Number, int& Error) {
  TSimBytes a;
  if (Number == 5) {
    PutWord(a, M.Version);
    while (a.size() < 8) a.push_back(FFill.Next());
    return a;
  }
  // Parameters 10 to 17 stand for modules 0 to 7, so 12 reads module 2; the check also keeps the
  // array indexes below in range.
  if (Number < 10 || Number > 17) {
    Error = ErUnknown;
    return {};
  }
  const int module = Number - 10;
  TSimPulsarMeter::TTimeBytes t{};
  // Bytes given for the module win over its age. With neither, because the age is negative, the
  // time stays six zeros. The age is in minutes, 1440 to the day.
  if (auto it = M.ModuleBytes.find(module); it != M.ModuleBytes.end())
    t = it->second;
  else if (M.ModuleAge[static_cast<size_t>(module)] >= 0)
    t = TimeBytes(ClockOf(M) - M.ModuleAge[static_cast<size_t>(module)] / 1440.0);
  a.assign(t.begin(), t.end());
  a.push_back(M.Battery[static_cast<size_t>(module)]);
  a.push_back(FFill.Next());
  return a;
}

TSimBytes TSimPulsarLine::Archive(const TSimPulsarMeter& M, const TSimBytes& R, int& Error) {
  const uint8_t* d = R.data() + 6;
  int channel = -1, count = 0;
  // Counts the channels asked, since exactly one is accepted below.
  for (int c = 0; c < 32; ++c)
    if (d[c / 8] & 1 << (c % 8)) {
      channel = c;
      ++count;
    }
  const uint16_t kind = static_cast<uint16_t>(d[4] | d[5] << 8);
  TDateTime begin = 0.0, end = 0.0;
  // The begin and end times must be equal, so one request yields one day's reading.
  if (count != 1 || channel >= 16 || kind != 2 || !DecodeTime(d + 6, begin) || !DecodeTime(d + 12, end) ||
      begin != end) {
    Error = ErRefused;
    return {};
  }
  // never the mask and the begin time asked
  TSimBytes a;
  // Bytes 0 to 3 are matched with the mask and 4 to 9 with the begin time; i + 2 steps over the
  // kind word between them.
  for (size_t i = 0; i < 10; ++i) a.push_back(FFill.Next(i < 4 ? d[i] : d[i + 2]));
  auto it = M.Days.find({channel, static_cast<int32_t>(std::floor(begin + 0.5 / 86400.0))});
  const bool midnight = DecodeDateTime(begin).Hour == 0 && DecodeDateTime(begin).Min == 0;
  // A day without a reading, or a time whose hour or minute is not 0, is still answered, with the
  // no-value bytes in place of an error.
  if (it == M.Days.end() || !midnight)
    a.insert(a.end(), kNoValue.begin(), kNoValue.end());
  else
    PutSingle(a, static_cast<float>(TagReal(100 + channel, M.Address, it->second, it->first.second)));
  return a;
}

TSimBytes TSimPulsarLine::ErrorAnswer(const TSimBytes& Request, int Code) {
  const TSimPulsarMeter* m = Addressed(Request);
  // A model query carries no request number for AnswerFrame to repeat or avoid, so it gets no
  // error frame.
  if (m == nullptr || ModelQuery(Request)) return {};
  return AnswerFrame(m->Address, 0x00, {static_cast<uint8_t>(Code & 0xFF), static_cast<uint8_t>(Code >> 8 & 0xFF)},
                     Request);
}

void TSimPulsarLine::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 3) return;
  // The last two bytes are the CRC's own place and stay out of the sum.
  const uint16_t crc = SimCrc16(F.data(), F.size() - 2);
  F[F.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
  F[F.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

namespace {

// A line of two Pulsar concentrators, at addresses 12345678 and 5, with
// their clocks on the host's, modules that reported five minutes ago and
// day readings of every channel for the last 200 days.
std::unique_ptr<TSimPeer> MakePulsarLine() {
  auto line = std::make_unique<TSimPulsarLine>();
  // Cutting the fraction of the day leaves today's midnight, which Archive needs as a key.
  const TDateTime today = static_cast<double>(static_cast<int64_t>(Now()));
  for (uint32_t address : {12345678u, 5u}) {
    TSimPulsarMeter m = TSimPulsarMeter::Flat(address);
    // Readings grow by 0.25 a day up to the present value: channel 3 stands at 300.5 today and at
    // 250.5 two hundred days ago.
    for (int c = 0; c < 16; ++c)
      for (int d = 200; d >= 0; --d)
        m.AddDay(c, today - d, m.Values[static_cast<size_t>(c)] - static_cast<float>(d) * 0.25f);
    line->AddMeter(m);
  }
  return line;
}

}  // namespace

extern const TSimModelInfo SimPulsarModel = {"pulsar", TSimFrontKind::Tcp, MakePulsarLine,
                                             "converter box over TCP with Pulsar radio concentrators 12345678 and 5"};

/*
 * Plays a heating regulator that takes contour modes and reports modes and sensor temperatures.
 * RequestEnd finds a request's length from its command, then Reply checks the CRC, reads or
 * changes FData, and seals the answer with a CRC of its own. Bytes that carry no value come from
 * FFill. Edit and Data reach the same FData from outside under Hold().
 */
#include "sim/line/hov2.h"

#include <cmath>
#include <string>

#include "sim/line/crc16.h"
#include "sim/models.h"

namespace {

// Data bytes of each command's request.
size_t RequestData(uint8_t Command) {
  // 0 also marks an unknown command, which RequestEnd reports as noise.
  switch (Command) {
    case 0x80: return 2;
    case 0x51: return 3;
    case 0x10: return 1;
    default: return 0;
  }
}

void SealFrame(TSimBytes& F) {
  // Taken before the pushes, so the CRC does not cover itself.
  const uint16_t crc = SimCrc16(F.data(), F.size());
  F.push_back(static_cast<uint8_t>(crc >> 8));
  F.push_back(static_cast<uint8_t>(crc));
}

}  // namespace

void TSimHOV2::Edit(const std::function<void(TSimHOV2Data&)>& Change) {
  auto g = Hold();
  Change(FData);
}

TSimHOV2Data TSimHOV2::Data() const {
  auto g = Hold();
  return FData;
}

std::array<uint8_t, 3> TSimHOV2::EncodeTemperature(double T) {
  // the largest mantissa below 4000h: the most bits kept
  double m = std::fabs(T) * 16384.0;
  // 21.5 starts as 352256 and is halved five times to 11008 (2B00h), giving 05h 2Bh 00h; -7.25
  // gives 03h BAh 00h.
  int e = 0;
  // From 16383.5 on, rounding would give 4000h, whose only set bit the 3Fh mask below drops.
  while (m >= 16383.5 && e < 127) {
    m /= 2;
    ++e;
  }
  // Zero can't be scaled up, so it is left out and encodes as three zero bytes.
  while (m != 0 && m < 8192 && e > -127) {
    m *= 2;
    --e;
  }
  const auto mantissa = static_cast<uint16_t>(std::lround(m));
  const uint8_t eb = static_cast<uint8_t>((e < 0 ? 0x80 : 0) | (std::abs(e) & 0x7F));
  const uint8_t h = static_cast<uint8_t>((T < 0 ? 0x80 : 0) | (mantissa >> 8 & 0x3F));
  return {eb, h, static_cast<uint8_t>(mantissa)};
}

TSimCut TSimHOV2::RequestEnd(const TSimBytes& Pending) {
  if (Pending.size() < 2) return TSimCut::NeedMore();
  const size_t n = RequestData(Pending[1]);
  if (Pending[0] != 0 || n == 0) return TSimCut::Noise(1);
  // The five are address, command, zero byte and two CRC bytes.
  return Pending.size() < n + 5 ? TSimCut::NeedMore() : TSimCut::Request(n + 5);
}

std::string TSimHOV2::Describe(const TSimBytes& Request) {
  if (Request.size() < 2) return "";
  switch (Request[1]) {
    case 0x80: return "hov2 set mode";
    case 0x51: return "hov2 read modes";
    case 0x10: return "hov2 temperature";
    default: return "";
  }
}

TSimBytes TSimHOV2::Reply(const TSimBytes& Request) {
  if (Request.size() < 5) return {};
  const size_t n = Request.size() - 5;
  if (SimCrc16(Request.data(), n + 3) != (Request[n + 3] << 8 | Request[n + 4])) return {};
  TSimBytes out = {FFill.Next(Request[0]), FFill.Next(Request[1]), FFill.Next(Request[2])};
  const uint8_t* d = Request.data() + 3;
  switch (Request[1]) {
    case 0x80:
      // Leaves before the index is used, so a contour above 1 changes nothing and gets no answer.
      if (d[0] > 1) return {};
      FData.Modes[d[0]] = d[1];
      break;
    case 0x51:
      for (size_t i = 0; i < 3; ++i) out.push_back(FFill.Next(d[i]));
      out.insert(out.end(), {FData.Modes[0], FData.Modes[1]});
      break;
    case 0x10: {
      // Sensors count from 1 on the line and from 0 in the array.
      if (d[0] < 1 || d[0] > 8) return {};
      // tagged: an integer of four digits, which the exponent form keeps
      const double plain = FData.Temperatures[d[0] - 1u];
      const auto t = EncodeTemperature(Tagged() ? static_cast<double>(Tag(d[0], 0, 0, 4)) : plain);
      out.insert(out.end(), {FFill.Next(d[0]), t[0], t[1], t[2]});
      break;
    }
    default: return {};
  }
  SealFrame(out);
  return out;
}

namespace {

// A regulator with its outdoor, supply and return sensors and two room
// sensors, both contours in mode 1.
std::unique_ptr<TSimPeer> MakeHOV2Line() {
  TSimHOV2Data d;
  d.Temperatures = {-7.25, 62.5, 45.0, 21.5, 20.75, 0, 0, 0};
  d.Modes = {1, 2};
  return std::make_unique<TSimHOV2>(d);
}

}  // namespace

extern const TSimModelInfo SimHOV2Model = {"hov2", TSimFrontKind::Tcp, MakeHOV2Line,
                                           "HOV2 heating regulator behind a converter box over TCP"};

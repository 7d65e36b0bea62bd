/*
 * Serves the box's configuration channel: a discovery request reads the settings, a 'W' frame
 * changes the line mode and a 'T' frame switches the control output. Answer tries the discovery
 * text first, then the sum, then each frame's layout, and a frame that fits none leaves with an
 * empty answer. A new mode is stored, told to the instrument if there is one, and only then read
 * by ConfigAnswer, so the reply shows the values just set.
 */
#include "sim/line/nyld_tcp_box.h"

#include <algorithm>
#include <cstring>

#include "sim/models.h"

namespace {

const char kFind[] = "CORVAL_FIND_1";

}  // namespace

void TSimNYLDConfig::SetFirmware(uint16_t V) {
  auto g = Hold();
  FFirmware = V;
}

void TSimNYLDConfig::SetMac(const TSimBytes& Mac) {
  auto g = Hold();
  FMac = Mac;
  // ConfigAnswer copies the whole address and Answer compares all of it with six request bytes, so
  // it must stay six long: a short one is filled with zeros, a long one cut.
  FMac.resize(6);
}

void TSimNYLDConfig::SetLine(uint16_t Divisor, uint8_t Flags) {
  auto g = Hold();
  FDivisor = Divisor;
  FFlags = Flags;
}

void TSimNYLDConfig::SetConfigured(bool On) {
  auto g = Hold();
  FConfigured = On;
}

void TSimNYLDConfig::SetAckFirst(uint8_t B) {
  auto g = Hold();
  FAckFirst = B;
}

uint16_t TSimNYLDConfig::Divisor() const {
  auto g = Hold();
  return FDivisor;
}

uint8_t TSimNYLDConfig::Flags() const {
  auto g = Hold();
  return FFlags;
}

TSimBytes TSimNYLDConfig::ConfigAnswer() const {
  auto g = Hold();
  TSimBytes a(132, 0);
  a[0] = 'I';
  a[1] = FConfigured ? 'Z' : 0;
  std::copy(FMac.begin(), FMac.end(), a.begin() + 6);
  a[33] = static_cast<uint8_t>(FDivisor & 0xFF);
  a[34] = static_cast<uint8_t>(FDivisor >> 8);
  a[35] = FFlags;
  a[129] = static_cast<uint8_t>(FFirmware & 0xFF);
  a[130] = static_cast<uint8_t>(FFirmware >> 8);
  return a;
}

bool TSimNYLDConfig::Balanced(const TSimBytes& F) const {
  uint8_t s = 0;
  for (uint8_t b : F) s = static_cast<uint8_t>(s + b);
  return s == 0;
}

void TSimNYLDConfig::TellLine() {
  if (!FInstrument) return;
  static const char kParity[4] = {'N', 'O', 'E', 'M'};
  TSimLineMode m;
  // The added 1 keeps divisor 0 from dividing by zero; 324 gives 6250000 / 325, cut to 19230.
  m.Baud = static_cast<int32_t>(6250000 / (FDivisor + 1u));
  m.Parity = kParity[(FFlags >> 2) & 3];
  m.StopBits = FFlags & 0x02 ? 2 : 1;
  FInstrument->SetLineMode(m);
}

TSimAnswer TSimNYLDConfig::Answer(const TSimBytes& R) {
  TSimAnswer a;
  // The text counts with its closing zero, 14 bytes, and has no check byte, so it is compared
  // before the sum is tested.
  if (R.size() == sizeof kFind && std::memcmp(R.data(), kFind, sizeof kFind) == 0) {
    a.Frame = ConfigAnswer();
    return a;
  }
  if (R.empty() || !Balanced(R)) return a;
  const bool macOk = R.size() >= 7 && std::equal(FMac.begin(), FMac.end(), R.begin() + 1);
  if (R[0] == 'W') {
    size_t at;
    // The divisor and flags start at byte 5 in the short form and at 11 in the long one, six later
    // because of the hardware address. The firmware set decides which form is taken.
    if (FFirmware == 0x0100 && R.size() == 8 && R[1] == 0x20 && R[2] == 0x00 && R[3] == 3)
      at = 5;
    else if (FFirmware != 0x0100 && R.size() == 14 && macOk && R[7] == 0x20 && R[8] == 0x00 && R[9] == 3)
      at = 11;
    else
      return a;
    FDivisor = static_cast<uint16_t>(R[at] | (R[at + 1] << 8));
    FFlags = R[at + 2];
    TellLine();
    a.Frame = ConfigAnswer();
  } else if (R[0] == 'T' && R.size() == 12 && macOk && R[7] == 0 && R[8] == 0 && R[9] == 1) {
    if (FInstrument) FInstrument->SetControlLines(R[11] == 0x00);
    a.Frame = {FAckFirst, 'O', 'K'};
  }
  return a;
}

namespace {

// The line behind the box: an instrument that echoes every byte.
std::unique_ptr<TSimPeer> MakeEchoLine() {
  auto line = std::make_unique<TSimInstrument>();
  line->SetEcho(true);
  return line;
}

}  // namespace

extern const TSimModelInfo SimNYLDModel = {"nyld", TSimFrontKind::Tcp, MakeEchoLine,
                                           "converter box over TCP, its line (an echoing instrument)"};
extern const TSimModelInfo SimNYLDConfigModel = {"nyld-config", TSimFrontKind::Udp, MakeSimModel<TSimNYLDConfig>,
                                                 "converter box, configuration channel (port 1030)"};

/*
 * Builds the frames a block transmits and takes those sent to it. An outgoing frame is laid out
 * first, then gets its authentication word and last its CRC, because the CRC covers the word. An
 * incoming frame has to pass the length, ID and CRC tests, and an EPROM frame the word test too,
 * before it changes the valve or the configuration. Both directions compute the word with Check,
 * so sender and receiver need the same key.
 */
#include "sim/bus/units/radio_block.h"

#include "sim/line/kuvk.h"

namespace {

// The word generator the blocks carry: two 32-bit shift registers loaded
// with the key (A bytes 0..3, B bytes 4..7, first byte lowest). One clock:
// a = A30 ^ A19 and b = B29 ^ B13 taken first; A shifts left with B's top
// bit entering; B shifts left with b entering, then its top bit becomes a.
// The output byte is A3, A11, A17, A26 (bits 0..3) and B5, B14, B22, B28
// (bits 4..7).
struct TGenerator {
  uint32_t A = 0, B = 0;
  static uint32_t At(uint32_t R, int N) { return (R >> N) & 1u; }
  void Clock() {
    const uint32_t a = At(A, 30) ^ At(A, 19);
    const uint32_t b = At(B, 29) ^ At(B, 13);
    // A has to shift before B, while B still holds the top bit that moves into A.
    A = (A << 1) | At(B, 31);
    B = (B << 1) | b;
    B = (B & 0x7FFFFFFFu) | (a << 31);
  }
  uint8_t Out() const {
    const int a[4] = {3, 11, 17, 26}, b[4] = {5, 14, 22, 28};
    uint8_t o = 0;
    for (int i = 0; i < 4; ++i) o = static_cast<uint8_t>(o | At(A, a[i]) << i | At(B, b[i]) << (4 + i));
    return o;
  }
};

// F must already reach At + 3, so Frame resizes before it calls this.
void Put32(std::vector<uint8_t>& F, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) F[At + i] = static_cast<uint8_t>(V >> (8 * i));
}

void Put24(std::vector<uint8_t>& F, size_t At, uint32_t V) {
  for (int i = 0; i < 3; ++i) F[At + i] = static_cast<uint8_t>(V >> (8 * i));
}

}  // namespace

TSimRadioBlock::TSimRadioBlock(int ABlockType, uint32_t AID, TSimRadioKey AKey)
    : BlockType(ABlockType), ID(AID & 0xFFFFFF), Key(AKey) {}

// Run over a frame together with its own CRC byte, this CRC gives 0; Take relies on that instead
// of comparing bytes.
uint8_t TSimRadioBlock::Crc(const uint8_t* Buf, size_t Len) { return TSimKUVKUnits::Crc(Buf, Len); }

TSimRadioBlock::TBytes TSimRadioBlock::Seal(TBytes F) {
  // The length counts the CRC that is not there yet: a 10-byte header becomes an 11-byte frame.
  F[0] = static_cast<uint8_t>(F.size() + 1);
  F.push_back(Crc(F.data(), F.size()));
  return F;
}

// Each covered byte clocks the generator as many times as its value, a zero byte 255 times so that
// it still moves the registers. The second pass goes over the same bytes without reloading the
// key, so its result differs from the first. Last is inclusive.
uint16_t TSimRadioBlock::Check(const TSimRadioKey& Key, const TBytes& F, size_t Last) {
  TGenerator g;
  for (int i = 0; i < 4; ++i) {
    g.A |= static_cast<uint32_t>(Key[i]) << (8 * i);
    g.B |= static_cast<uint32_t>(Key[4 + i]) << (8 * i);
  }
  uint8_t word[2] = {0, 0};
  for (uint8_t& w : word)
    for (size_t i = 2; i <= Last && i < F.size(); ++i) {
      if (i == 8 || i == 9) continue;
      for (int n = 0; n < (F[i] == 0 ? 255 : F[i]); ++n) g.Clock();
      // Overwritten at each byte: what counts is the output after the last one covered.
      w = g.Out();
    }
  return static_cast<uint16_t>(word[0] | word[1] << 8);
}

// The valve bit replaces whatever Status holds there. With Status 0 and the valve off, type 1
// gives 0x20 and the others 0x00; with it on, 0x00 and 0x80.
uint8_t TSimRadioBlock::StatusByte() const {
  if (BlockType == 1) return static_cast<uint8_t>((Status & ~0x20) | (Valve ? 0 : 0x20));
  return static_cast<uint8_t>((Status & ~0x80) | (Valve ? 0x80 : 0));
}

TSimRadioBlock::TBytes TSimRadioBlock::Header(char Type, uint8_t Seq) const {
  return {0,
          static_cast<uint8_t>(Type),
          static_cast<uint8_t>(ID),
          static_cast<uint8_t>(ID >> 8),
          static_cast<uint8_t>(ID >> 16),
          Seq,
          0x34,
          0x12,
          0,
          0};
}

TSimRadioBlock::TBytes TSimRadioBlock::Frame(char Type) {
  TBytes f = Header(Type, Version);
  size_t checkLast = 0;  // 0: the whole frame
  switch (Type) {
    case '1':
    case '2':
    case '3':
    case '4': {
      const bool temps = Type == '3' || Type == '4';
      // The bytes added are zero, so payload places not set below go out as 0.
      f.resize(temps ? 23 : 19);
      const int first = Type == '1' || Type == '3' ? 0 : 2;
      Put32(f, 10, Counters[first]);
      Put32(f, 14, Counters[first + 1]);
      f[18] = StatusByte();
      if (temps) {
        f[19] = T1;
        f[20] = T2;
      }
      break;
    }
    case 'T':
      f.resize(19);
      f[10] = T1;
      f[11] = T2;
      f[18] = StatusByte();
      break;
    case 'G':
      f.resize(Version > 2 ? 25 : 19);
      // A counter of 1234567 is sent as 123456 here and 7 in the digit byte.
      Put32(f, 10, Counters[0] / 10);
      f[14] = static_cast<uint8_t>(Counters[0] % 10);
      f[15] = T1;
      f[16] = Tenths;
      f[18] = static_cast<uint8_t>((StatusByte() & ~0x10) | (HalfDegree ? 0x10 : 0));
      if (Version > 2) {
        Put24(f, 19, Extra1);
        Put24(f, 22, Extra2);
      }
      break;
    case 'g':
      f.resize(25);
      Put32(f, 10, Counters[0] / 10);
      f[15] = static_cast<uint8_t>(Counters[0] % 10);
      f[20] = T1;
      f[24] = static_cast<uint8_t>((StatusByte() & ~0x10) | (HalfDegree ? 0x10 : 0));
      break;
    case '5': {
      f.resize(19);
      f[10] = HasReading ? 0x0B : 0x00;
      f[11] = Tenths;
      uint32_t v = Counters[0];
      // Two decimal digits go into each byte, lowest pair first: 1234 gives 0x34, then 0x12, then
      // zeros. Five bytes hold the ten digits a 32-bit counter can reach.
      for (int i = 13; i <= 17; ++i, v /= 100) f[i] = static_cast<uint8_t>((v % 100 / 10) << 4 | v % 10);
      f[18] = StatusByte();
      break;
    }
    case 'S':
      f.resize(19);
      f[10] = WaitTime;
      f[11] = Retries;
      f[12] = static_cast<uint8_t>(DataPeriod);
      f[13] = static_cast<uint8_t>(DataPeriod >> 8);
      f[14] = Kept;
      f[15] = ServicePeriod;
      f[17] = BlockType == 1 ? 1 : 2;
      f[18] = StatusByte();
      checkLast = 18;
      break;
    // Another type still makes a valid frame, with a single zero payload byte.
    default: f.resize(11); break;
  }
  f[0] = static_cast<uint8_t>(f.size() + 1);
  // The CRC is not appended yet, so the last covered index is size - 1; Take has it in the frame
  // and stops at size - 2.
  const uint16_t w = Check(Key, f, checkLast != 0 ? checkLast : f.size() - 1);
  f[8] = static_cast<uint8_t>(w);
  f[9] = static_cast<uint8_t>(w >> 8);
  return Seal(f);
}

TSimRadioBlock::TBytes TSimRadioBlock::Ok(uint8_t Seq) const { return Seal(Header('+', Seq)); }

TSimRadioBlock::TBytes TSimRadioBlock::Take(const TBytes& F) {
  // Six bytes is a whole END frame, and enough for the ID to be read below.
  if (F.size() < 6 || F[0] != F.size()) return {};
  const uint32_t id = F[2] | F[3] << 8 | static_cast<uint32_t>(F[4]) << 16;
  // Tested before the CRC, so that frames for other blocks do not count as refused.
  if (id != ID) return {};
  if (Crc(F.data(), F.size()) != 0) {
    ++Refused;
    return {};
  }
  if (F[1] == EndType) {
    ++Ends;
    return {};
  }
  // Twelve bytes precede the data and the CRC follows it: 8 data bytes make a frame of 21.
  if (F[1] != EpromType || F.size() < 13 || F[11] + 13u != F.size()) return {};
  if (Check(Key, F, F.size() - 2) != (F[8] | F[9] << 8)) {
    ++Refused;
    return {};
  }
  const uint8_t adr = F[10];
  const TBytes data(F.begin() + 12, F.end() - 1);
  Eproms.emplace_back(adr, data);
  if (adr == ValveAdr && data.size() == 1) Valve = data[0] == 0x00;
  if (adr == ConfigAdr && data.size() == 8) {
    WaitTime = data[0];
    Retries = data[1];
    // The bytes between are complements, so the high byte is data[4]: 0x2C and 0x01 give 300.
    DataPeriod = static_cast<uint16_t>(data[2] | data[4] << 8);
    Kept = data[6];
    ServicePeriod = data[7];
  }
  return Ok(F[5]);
}

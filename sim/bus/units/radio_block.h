// A radio block of an apartment as a ZIK-E receiver hears it. A block has a
// 24-bit ID, an 8-byte key, four counters, two temperatures, a status byte
// and a valve, and transmits radio frames:
//
//   0 L (the frame length, with this byte and the CRC), 1 type, 2..4 ID (low
//   byte first), 5 sequence byte (the block's version; in an OK frame the
//   sequence byte of the EPROM frame it confirms), 6..7 random, 8..9 the
//   authentication word, 10.. payload, L - 1 CRC-8 (1-Wire) of bytes 0..L-2.
//
// Block type 1 sends '1' (counters 0 and 1 at 10 and 14, status at 18), '2'
// (counters 2 and 3), '3' and '4' (the same with temperatures at 19 and 20)
// and 'T' (temperatures at 10 and 11, status at 18); type 2 sends 'G'
// (counter 0 / 10 at 10, its last digit at 14, temperature at 15, a tenths
// value at 16, status at 18; version 3 and up adds two 24-bit values at 19
// and 22) and the calibration frame 'g' (counter 0 / 10 at 10, last digit at
// 15, temperature at 20, status at 24); type 3 sends '5' (0Bh at 10, the
// tenths value at 11, the reading as ten packed BCD digits in 13..17, byte
// 17 the most significant pair, status at 18). Every block sends the service
// frame 'S': its configuration (10 wait time, 11 retries, 12..13 data
// period, 14 a byte kept as it is, 15 service period), 17 the status layout
// (1: type 1, 2: types 2 and 3), 18 status. The authentication word covers
// bytes 2 .. L - 2 (2 .. 18 for 'S') without 8 and 9; the OK frame '+'
// carries none.
//
// The status byte shows the valve: bit 5 clear = on (type 1), bit 7 set = on
// (types 2 and 3). The block takes the daemon's END frame (06h, FFh, ID, CRC)
// and EPROM frames (45h, ID, sequence, random, word over 2 .. L - 2, address,
// length, data, CRC): address 0Fh with 00h switches the valve on and 5Ah off,
// address 19h takes an 8-byte configuration (wait time, retries, period low,
// its complement, period high, its complement, the kept byte, service
// period). A good EPROM frame is answered with an OK frame; a frame with a
// bad CRC or word is not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

using TSimRadioKey = std::array<uint8_t, 8>;

class TSimRadioBlock {
 public:
  using TBytes = std::vector<uint8_t>;
  static constexpr uint8_t EpromType = 0x45, EndType = 0xFF;
  static constexpr uint8_t ValveAdr = 0x0F, ConfigAdr = 0x19;
  // The key of every block that was given no other.
  static constexpr TSimRadioKey DefaultKey = {'0', '0', '0', '0', '0', '0', '0', '0'};

  TSimRadioBlock(int BlockType, uint32_t ID, TSimRadioKey Key = DefaultKey);

  // A frame of this type from the block's state ('1' '2' '3' '4' 'T' 'G' 'g'
  // '5' 'S').
  TBytes Frame(char Type);
  // An OK frame for sequence byte Seq.
  TBytes Ok(uint8_t Seq) const;
  // A frame the receiver transmitted: an END or EPROM frame for this block
  // is taken; the answer (an OK frame) or nothing.
  TBytes Take(const TBytes& F);

  // The authentication word of F's bytes 2 .. Last without 8 and 9.
  static uint16_t Check(const TSimRadioKey& Key, const TBytes& F, size_t Last);
  // 1-Wire CRC-8 of the first Len bytes.
  static uint8_t Crc(const uint8_t* Buf, size_t Len);
  // A frame with its length byte and CRC set (F holds every byte but the CRC).
  static TBytes Seal(TBytes F);

  int BlockType;
  uint32_t ID;
  TSimRadioKey Key;
  uint8_t Version = 2;
  uint8_t Level = 120;  // radio level the receivers hear it at
  std::array<uint32_t, 4> Counters{};
  uint8_t T1 = 0x55, T2 = 0x55;  // 55h: no value
  bool HalfDegree = false;
  uint8_t Status = 0;  // besides the valve bit
  bool Valve = false;
  uint8_t Tenths = 0;
  uint32_t Extra1 = 0, Extra2 = 0;
  bool HasReading = true;  // type 3: the reading is known
  // Configuration: wait time, retries, data period, kept byte, service period.
  uint8_t WaitTime = 30, Retries = 3, Kept = 0, ServicePeriod = 24;
  uint16_t DataPeriod = 60;

  // What the block took: END frames, EPROM frames (address, data), frames
  // refused for a bad CRC or word.
  int Ends = 0;
  std::vector<std::pair<uint8_t, TBytes>> Eproms;
  int Refused = 0;

 private:
  uint8_t StatusByte() const;
  TBytes Header(char Type, uint8_t Seq) const;
};

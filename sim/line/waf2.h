// The WAF2 instrument on a serial line at 9600 baud, 8N2. Its one request is
// 34 bytes: 68h, the length 0022h (high byte first), 68h, 0002h, 23 zero
// bytes, 20h, three check bytes and 16h. The line gives every request back
// (the echo), and the instrument then answers 114 bytes:
//
//   0 68h, 1 .. 2 the length, 3 68h; 6 .. 9 a big-endian single whose value
//   × 100 chooses the digit rule; 13 .. 16 big-endian 80; the high nibbles of
//   18 and 20 the digit codes a and b; 25 .. 28 year - 1900, month, day,
//   hour; 30 .. 49 five big-endian signed counters; 58 .. 105 twelve
//   big-endian singles; 106 the status byte; 110 .. 112 the check bytes of
//   bytes 0 .. 109; 113 16h.
//
// The check bytes of N bytes: X, the XOR of the bytes; T, the sum of the
// bytes and X twice (8 bits); sent X, NOT T, T. A request with a bad check
// or frame is not answered.
//
// Faults: Truncate (the echo counts), Extra, BadCheck (T), Delay, Silence.
//
//   TSimWAF2 line;
//   line.Edit([](TSimWAF2Data& d) { d.Counters[0] = 12345; });
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/line/instrument.h"

struct TSimWAF2Data {
  float Rule = 1.17f;  // the single at answer offset 6
  uint8_t DigitA = 4, DigitB = 9;
  std::array<uint8_t, 4> Date = {123, 3, 15, 12};  // year - 1900, month, day, hour
  bool DateFromClock = false;                      // the date is the clock's hour at each answer
  std::array<int32_t, 5> Counters{};
  std::array<float, 12> Singles{};
  uint8_t Status = 0;
  uint32_t FullLen = 80;  // the number at offset 13
  bool Echo = true;       // the line gives the request back
  uint8_t Stop = 0x16;    // the answer's last byte
};

class TSimWAF2 : public TSimInstrument {
 public:
  static constexpr size_t RequestLen = 34, AnswerLen = 114;

  explicit TSimWAF2(const TSimWAF2Data& Data = {}) : FData(Data) {}

  void Edit(const std::function<void(TSimWAF2Data&)>& Change);
  TSimWAF2Data Data() const;

  // The instrument's request, whole.
  static TSimBytes RequestFrame();
  // The three check bytes of Len bytes.
  static std::array<uint8_t, 3> Check(const uint8_t* Buf, size_t Len);
  // The 114 answer bytes of the instrument as it is now.
  TSimBytes AnswerBlock() const;

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  // T, the last check byte of the answer (the echo before it counts).
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 2; }

 private:
  TSimWAF2Data FData;
};

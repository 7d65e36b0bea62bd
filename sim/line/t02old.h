// TERM-02 heat meters with old firmware sharing one serial line, each at its
// own 16-bit address, read through their memory. The line keeps which meter
// is selected and what it waits for:
//
//   B1 00                  wake-up: every meter leaves read mode (no answer)
//   09                     cancel: every meter leaves read mode (no answer)
//   08 a a a a             the meter whose address the four digits give
//                          (each 30h + a hexadecimal digit, most significant
//                          first) enters read mode and answers 06
//   1B 00                  leave read mode (no answer)
//   1B 01 / 1B 03          area 1 (clock registers) or 3 (configuration): 06,
//                          then two address digits answer the byte as two
//                          digits and 06
//   1B 06                  area 6 (archive): 06, then four address digits
//                          answer the byte the same way
//   1B 0B                  the current block: 131 bytes, 06, C2, the 64 data
//                          bytes as two digits each, C3
//
// A digit of an answer is B0h + the nibble (a master looks at the low four
// bits only; the high ones echo nothing of the request's 30h + digit), and
// the bytes around the block's data are not looked at either.
//   08                     end of a block (no answer)
//
// Area 1 holds the clock at 02h .. 06h (seconds, minutes, hours, day with the
// year's two low bits in bits 6 and 7 over the base year in area-3 byte
// 01h, month; BCD) from the meter's clock unless ClockBytes fixes them. The
// block holds the sixteen values in the meter's three-byte float. The day
// archive has 60 slots of 26 bytes from 6DB0h; a slot starts with its date
// (month << 2 | day >> 3, (day & 7) << 5 | code, year - 2000); a day's slot
// may wait for the midnight that ends the day on the meter's clock. A request for
// no meter, or outside read mode, gets no answer. Faults: Silence,
// Truncate, Delay.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/meter_line.h"

struct TSimT02Meter {
  uint16_t Address = 0;
  double ClockOffset = 0.0;
  std::array<uint8_t, 256> Area3{};
  std::array<uint8_t, 256> Area1{};
  std::map<uint16_t, uint8_t> Area6;
  std::array<double, 16> Values{};
  std::optional<std::array<uint8_t, 5>> ClockBytes;  // area 1 02h .. 06h as given
  // Slots the meter writes once its clock reaches At.
  struct TLateSlot {
    TDateTime At;
    size_t Slot;
    std::array<uint8_t, 26> Bytes;
  };
  std::vector<TLateSlot> LateSlots;

  // A meter of variant 2-0 with serial number Serial (its low byte is the
  // clock's base year) and values 7 and 8.
  static TSimT02Meter Typical(uint16_t Address, uint16_t Serial = 0x0314);
  // Slot Slot of the day archive: its date, the code (low five bits of
  // byte 1) and the six values at bytes 5 .. 22.
  void SetDay(size_t Slot, int Year, int Month, int Day, uint8_t Code, const std::array<double, 6>& Fields);
  // The same slot as the meter writes it: at the midnight that ends the day.
  void EndDay(size_t Slot, int Year, int Month, int Day, uint8_t Code, const std::array<double, 6>& Fields);
  static std::array<uint8_t, 3> FloatBytes(double Value);
};

class TSimT02Line : public TSimMeterLine<TSimT02Meter, uint16_t> {
 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  std::optional<uint16_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimT02Meter& Meter, const TSimBytes& Request) override;

 private:
  uint8_t ByteOf(TSimT02Meter& M, uint8_t Area, uint16_t Addr);

  std::optional<uint16_t> FSelected;  // the meter in read mode
  uint8_t FArea = 0;                  // the area whose address digits come next
};

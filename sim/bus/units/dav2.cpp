/*
 * Answers the unit's serial number, supply, status and counter requests from its public fields. A
 * 32-bit counter takes two requests: 01h latches it and gives the low word, then 02h gives the
 * high word of the latched value.
 */
#include "sim/bus/units/dav2.h"

void TSimDAV2Unit::SetSerial(uint8_t B0, uint8_t B1, uint8_t B2) {
  // The fourth byte brings the sum of all four to 0 modulo 256: 01 02 03 is followed by FA.
  Serial = {B0, B1, B2, static_cast<uint8_t>(0u - B0 - B1 - B2)};
}

bool TSimDAV2Unit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  auto word = [&](uint16_t W) {
    Ans1 = static_cast<uint8_t>(W & 0xFF);
    Ans2 = static_cast<uint8_t>(W >> 8);
  };
  switch (Cmd) {
    case 0x64:
      if (Data < 0x20 || Data > 0x23) return false;
      Ans1 = Data;
      Ans2 = Serial[Data - 0x20];
      return true;
    case 0x0A:
      if (Data == 0x00)
        Ans2 = Supply;
      else if (Data == 0x4A)
        Ans2 = Battery;
      else
        return false;
      return true;
    case 0x04:
      if (Data != 0) return false;
      Ans2 = Status;
      return true;
    case 0x05:
      if (Data != 0) return false;
      Ans1 = Contacts;
      return true;
    case 0x01:
      if (Data < 0x20 && Data % 4 == 0) {
        // Latching the whole value keeps both halves from one reading, even if the counter moves
        // before 02h. Counters are 4 apart, so data 08h is counter 2.
        FLatched = Counters[Data / 4];
        word(static_cast<uint16_t>(FLatched & 0xFFFF));
      } else if (Data >= 0x20 && Data < 0x30 && Data % 2 == 0) {
        // Periods are 2 apart: data 24h is entry 2. They leave the latch alone.
        word(FirstPeriods[(Data - 0x20) / 2]);
      } else if (Data >= 0x30 && Data < 0x40 && Data % 2 == 0) {
        word(SecondPeriods[(Data - 0x30) / 2]);
      } else if (Data == 0x68) {
        Ans1 = Namur;
      } else {
        return false;
      }
      return true;
    case 0x02:
      if (Data != 0) return false;
      word(static_cast<uint16_t>(FLatched >> 16));
      return true;
    default: return false;
  }
}

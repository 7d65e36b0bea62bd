/*
 * Stores the control byte of a status request and answers Event.
 */
#include "sim/bus/units/nuf.h"

bool TSimNUFUnit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t&) {
  if (Cmd != 0x01) return false;
  Control = Data;
  Ans1 = Event;
  return true;
}

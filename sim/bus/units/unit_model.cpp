/*
 * Handles silence and version requests before the model sees anything; both answer bytes start at
 * 0, so AnswerCommand sets just those it uses.
 */
#include "sim/bus/units/unit_model.h"

bool TSimUnitModel::Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  if (Silent || Unanswered.count(Cmd) != 0) return false;
  Ans1 = Ans2 = 0;
  if (Cmd != 0xF8) return AnswerCommand(Data, Cmd, Ans1, Ans2);
  if (!IsVersionRequest(Data)) return false;
  Ans1 = static_cast<uint8_t>(Version & 0xFF);
  Ans2 = static_cast<uint8_t>(Version >> 8);
  OnVersionRead();
  return true;
}

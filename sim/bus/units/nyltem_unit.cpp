/*
 * Serves word reads from a snapshot: a change to Meter stays unseen until a refresh copies it,
 * which also restarts the busy countdown.
 */
#include "sim/bus/units/nyltem_unit.h"

bool TSimNYLTEMUnit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  switch (Cmd) {
    case ReadWordCmd:
      Ans1 = Image[2u * Data];
      Ans2 = Image[2u * Data + 1];
      return true;
    case RefreshCmd:
      Image = Meter;
      FBusyLeft = BusyPolls;
      ++Refreshes;
      return true;
    case ReadyCmd:
      Ans1 = FBusyLeft > 0 ? Busy : Ready;
      if (FBusyLeft > 0) --FBusyLeft;
      return true;
    default: return false;
  }
}

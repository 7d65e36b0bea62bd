/*
 * Holds Value until a reading leaves the band: after 200 with Precision 0.01, 201 is ignored and
 * 203 taken.
 */
#include "core/support/dead_band.h"

#include <cmath>

void TDeadBand::Take(float V, double Precision) {
  if (!Seen) {
    Seen = true;
    First = V;
    Value = V;
  } else if (std::fabs(V - Value) > First * Precision) {
    Value = V;
  }
}

// A measured value that moves only by steps larger than a fraction of the
// first value it took, which keeps small fluctuations of a supply's
// readings out of its channels.
#pragma once

class TDeadBand {
 public:
  // A new reading: the first one is taken as it is and fixes the band
  // (Precision x that value, Precision a fraction); a later one only when it
  // differs from Value by more than the band.
  void Take(float V, double Precision);

  float Value = 0;
  float First = 0;
  bool Seen = false;
};

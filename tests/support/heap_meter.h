// How far the memory of the process grows over a piece of work: the peak of
// the live heap bytes above those live at the start, counted by the
// allocator's hooks in the sanitizer build; elsewhere the growth of the
// resident set's high-water mark (reset through /proc/self/clear_refs),
// which may count freed memory the allocator keeps.
#pragma once

#include <cstdint>

class THeapMeter {
 public:
  // Starts a measure: the peak from now on counts above what is live now.
  void Start();
  // The largest growth since Start, in bytes.
  int64_t PeakGrowth() const;

 private:
  int64_t FBase = 0;
};

/*
 * Passes a bus port's sends and reads to the in-process line, adding the open state and last
 * error.
 */
#include "sim/bus/bus_line.h"

bool TSimBusLine::Send(const uint8_t* Buf, int Len) {
  if (!FOpen || Len < 0) return false;
  return FLine.Send(Buf, static_cast<size_t>(Len));
}

bool TSimBusLine::Read(uint8_t* Buf, int Len) {
  bool marked = false;
  if (!FLine.Read(Buf, Len, ByteGapMs, &marked)) return false;
  // A failed read leaves FError unchanged.
  FError = marked ? -5 : 0;
  return true;
}

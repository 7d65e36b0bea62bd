// In-process front end of the simulated bus box: a bus port line over the
// peer base's in-process line. Answer pieces arrive on the clock seam's time
// (a fake clock makes every wait instant). Stream mode behaves like the
// serial line (25 ms byte gap), datagram mode like UDP.
#pragma once

#include <cstdint>

#include "framework/bus/zam_line.h"
#include "sim/bus/bus_box.h"
#include "sim/line.h"

class TSimBusLine : public IZAMLine {
 public:
  static constexpr int ByteGapMs = 25;
  // Box is borrowed and must outlive the line.
  TSimBusLine(TSimBusBox& Box, bool Datagram) : FLine(Box, Datagram) {}

  bool IsDatagram() const override { return FLine.IsDatagram(); }
  bool IsOpen() const override { return FOpen; }
  void SetOpen(bool On) { FOpen = On; }
  bool Send(const uint8_t* Buf, int Len) override;
  void Purge() override { FLine.Purge(); }
  bool Read(uint8_t* Buf, int Len) override;
  int GetError() const override { return FError; }
  void ClearError() override { FError = 0; }
  int ReceiveDatagram(uint8_t* Buf, int Max, int WaitMs) override { return FLine.ReceiveDatagram(Buf, Max, WaitMs); }

 private:
  TSimLine FLine;
  bool FOpen = true;
  int FError = 0;
};

// In-process front end of the simulated bus box: a bus port line that hands
// each request straight to the box and delivers its answer pieces on the
// clock seam's time (a fake clock makes every wait instant). Stream mode
// behaves like the serial line (25 ms byte gap), datagram mode like UDP.
#pragma once

#include <cstdint>
#include <deque>

#include "framework/zam_line.h"
#include "sim/bus/bus_box.h"

class TSimBusLine : public IZAMLine {
 public:
  static constexpr int ByteGapMs = 25;
  // Box is borrowed and must outlive the line.
  TSimBusLine(TSimBusBox& Box, bool Datagram) : FBox(Box), FDatagram(Datagram) {}

  bool IsDatagram() const override { return FDatagram; }
  bool IsOpen() const override { return FOpen; }
  void SetOpen(bool On) { FOpen = On; }
  bool Send(const uint8_t* Buf, int Len) override;
  void Purge() override;
  bool Read(uint8_t* Buf, int Len) override;
  int GetError() const override { return FError; }
  void ClearError() override { FError = 0; }
  int ReceiveDatagram(uint8_t* Buf, int Max, int WaitMs) override;

 private:
  struct TPiece {
    std::vector<uint8_t> Bytes;
    uint64_t Due;
    bool Marked;
  };
  TSimBusBox& FBox;
  bool FDatagram;
  bool FOpen = true;
  int FError = 0;
  std::deque<TPiece> FPending;
};

// The NYLD-E converter box worked over UDP: one command datagram in, one
// answer datagram out, around a simulated instrument on the box's line.
// Command frame: code, six FFh bytes, request ID, 16-bit little-endian
// address, n, n data bytes, check byte (8-bit sum 0); answer: code, ID, m,
// m data bytes, check byte. A frame whose sum is not 0 or whose length does
// not match n gets no answer.
//
//   'B' reset: empties the line bytes gathered so far; with 6 data bytes it
//       sets the line mode (divisor, FFh, parity code, two stop bits, 0);
//       the answer has no data.
//   'P' data: the n bytes go to the instrument; the answer carries 8 bytes
//       (byte 7: k) and the k line bytes gathered since (at most 247).
//   'T' control output (configuration frame: code, six FFh, target 0000h,
//       length 1, check byte, data 00h on / 01h off): answers "TOK"; what
//       the instrument sends when its lines change goes on the line.
//
// Faults: Silence (drop), WrongSequence (wrong ID), BadCheck (bad sum), and
// the model's own: kWrongCommand (the answer's code one more) and
// kOversizeCount (byte 7 of the data answer made Param).
#pragma once

#include <cstdint>
#include <deque>

#include "sim/line/instrument.h"
#include "sim/peer.h"

class TSimNYLDUdpBox : public TSimPeer {
 public:
  static constexpr int kWrongCommand = 1, kOversizeCount = 2;
  static constexpr size_t MaxLineBytes = 247;

  // Instrument is borrowed and must outlive the box.
  explicit TSimNYLDUdpBox(TSimInstrument& Instrument) : FInstrument(Instrument) {}

  // Line bytes gathered and not answered yet.
  size_t Gathered() const;
  // Resets seen so far.
  int Resets() const;
  // The instrument on the box's line (kelva-sim holds its answers there).
  TSimInstrument& Line() { return FInstrument; }

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimAnswer Answer(const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& F) const override { return static_cast<int>(F.size()) - 1; }
  int SequenceAt(const TSimBytes& F) const override { return F.size() > 1 ? 1 : -1; }
  void Seal(TSimBytes& F, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  struct TPiece {
    TSimBytes Bytes;
    uint64_t Due = 0;
    bool Overtakable = false;
  };
  void Gather();

  TSimInstrument& FInstrument;
  std::deque<TPiece> FComing;  // the instrument's answer pieces still on the line, by Due
  TSimBytes FLine;             // line bytes gathered
  int FResets = 0;
};

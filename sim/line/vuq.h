// The VUQ51 heat computer on its serial line. Raising DTR/RTS makes it send
// a 14-byte invitation (byte 12 the 8-bit sum of bytes 5 .. 11) and forget
// any selection. It answers only while DTR/RTS are up; a request is 21h and
// a command byte:
//   01h, 02h, 03h  select the summators, the last hour, the current data;
//                  answered with an invitation
//   FEh            sends the selected block (summators or current data),
//                  or the settings when nothing is selected
//   A5h            sends the last-hour block when it is selected
// A block of n bytes (settings 101, summators 37, current data 69, last
// hour 293) carries its data in bytes 4 .. n - 2 and in bytes 2 .. 3 the
// big-endian check: the start (90 for the last hour, else 1) plus the sum of
// the data bytes, modulo 65536. Numbers in the blocks are big-endian.
//
// Faults: the peer's queue applies to the answers (BadCheck: the check's low
// byte, or the invitation's sum, one off; Truncate, Extra, Delay...), and
// the model's own kWrongInvitation: the invitation's sum one off and two
// stray bytes after it.
//
//   TSimVUQ51 vuq;
//   vuq.SetLong(TSimVUQ51::kSpec, 34, 3);       // E1
//   vuq.SetLong(TSimVUQ51::kCurrent, 16, 1234);
#pragma once

#include <array>
#include <cstdint>

#include "sim/line/instrument.h"

class TSimVUQ51 : public TSimInstrument {
 public:
  enum TBlock { kSpec, kSummators, kCurrent, kHour };
  static constexpr int kWrongInvitation = 1;
  static constexpr size_t kSizes[4] = {101, 37, 69, 293};

  // Every block's data zero, E1 and E2 zero.
  TSimVUQ51();

  // Bytes of a block from Offset on (offsets within the whole block; the
  // check bytes are set when the block is sent).
  void SetBytes(TBlock Block, size_t Offset, const TSimBytes& Bytes);
  // Big-endian numbers of 2, 4 or 6 bytes.
  void SetNumber(TBlock Block, size_t Offset, uint64_t Value, int Bytes);
  void SetLong(TBlock Block, size_t Offset, uint32_t Value) { SetNumber(Block, Offset, Value, 4); }
  // The block as the computer sends it, its check set.
  TSimBytes BlockFrame(TBlock Block) const;
  // The invitation as the computer sends it.
  static TSimBytes Invitation();

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  TSimBytes ControlLinesChanged(bool On) override;
  int CheckAt(const TSimBytes& Frame) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  // The block frame as sent: with tags on (sim/tags.h) the summators and
  // the current data carry tags in their values (not in the error word),
  // the check made over them.
  TSimBytes Sent(TBlock Block);
  // Puts the check of a block frame into its bytes 2 .. 3.
  static void Check(TBlock Block, TSimBytes& Frame);

  enum TSelection { None, Summators, Current, Hour };
  std::array<TSimBytes, 4> FBlocks;
  TSelection FSelected = None;
};

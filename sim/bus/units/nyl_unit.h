// The NYL converter unit as a bus unit model: it carries a serial line to a
// simulated instrument, one line byte per bus exchange. Plain mode sends
// with command 7 and receives with 3 (Ans2 bit 1: no byte); the odd/even
// byte mode sends with 14/15 and receives with 12/13, alternating, so that a
// request repeated after a lost answer is recognised (a repeated send is not
// sent again, a repeated receive gets the same byte). Command 8 counts the
// waiting bytes, 5 switches the control lines, 10/11 set the line mode (the
// mode byte's speed code and parity), 17/18 the data bits, 61 discards the
// input, 62 switches the line channel and 210 reads the supply voltage.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/bus/units/unit_model.h"
#include "sim/line/instrument.h"

class TNYLUnit : public TSimUnitModel {
 public:
  // Instrument is borrowed and must outlive the unit.
  explicit TNYLUnit(TSimInstrument& Instrument);

  uint8_t Supply = 84;     // raw supply measurement (Ans2 of command 210)
  bool ChannelOn = false;  // the line channel (command 62)
  bool OddEven = false;    // command 12 switched the odd/even byte mode on
  int LoseAnswers = 0;     // the next answers are lost after the unit acted
  // The line bytes the unit put on the line, in order.
  std::vector<uint8_t> Sent;

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

 private:
  struct TByte {
    uint8_t B;
    uint64_t Due;
  };
  void Put(uint8_t B);
  size_t Due() const;
  bool Take(uint8_t& B);
  void Apply();

  TSimInstrument& FInstrument;
  TSimStream FStream;
  std::deque<TByte> FIn;
  uint8_t FLastSend = 0, FLastRecv = 0;
  bool FLastRecvByte = false;
  uint8_t FLastByte = 0;
  uint8_t FMode = 0x07, FModePending = 0, FBitsPending = 3;
  int FDataBits = 8;
};

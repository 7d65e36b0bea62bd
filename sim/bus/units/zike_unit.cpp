/*
 * Models the receiver as two byte queues, Reception toward the daemon and Writing toward the
 * radio. Byte and fast transfers share the queues but keep separate phases in FLast, so a request
 * repeated after a lost answer neither loses nor doubles bytes. Ending a block passes Writing to
 * Transmit, and what the radio blocks answer comes back through Hear into Reception.
 */
#include "sim/bus/units/zike_unit.h"

#include <algorithm>

void TSimZikeUnit::Receive(const std::vector<uint8_t>& Bytes) {
  Reception.insert(Reception.end(), Bytes.begin(), Bytes.end());
}

void TSimZikeUnit::Hear(const std::vector<uint8_t>& Frame, uint8_t Level) {
  // The size counts itself and the level: an 11-byte OK frame is announced as 13.
  Reception.push_back(static_cast<uint8_t>(Frame.size() + 2));
  Reception.push_back(Level);
  Receive(Frame);
}

void TSimZikeUnit::Transmit(std::vector<uint8_t> Block) {
  for (TSimRadioBlock* b : Blocks) {
    std::vector<uint8_t> answer = b->Take(Block);
    if (!answer.empty()) Hear(answer, b->Level);
  }
  Sent.push_back(std::move(Block));
}

// -1 equals neither phase, so the next transfer of each kind is taken as new whichever code it
// uses.
void TSimZikeUnit::ForgetPhases() { std::fill(std::begin(FLast), std::end(FLast), -1); }

bool TSimZikeUnit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  switch (Cmd) {
    case ReadByteCmd:
    case ReadByteCmd + 1: {
      const bool phase = Cmd == ReadByteCmd;
      if (Repeat(ByteRead, phase)) {
        Ans1 = FLastByte;
      } else if (Reception.empty()) {
        // The phase stays as it was, so the same code can be tried again until a byte arrives.
        Ans2 = NoByte;
      } else {
        FLastByte = Ans1 = Reception.front();
        Reception.pop_front();
        FLast[ByteRead] = phase;
      }
      return true;
    }
    case WriteByteCmd:
    case WriteByteCmd + 1: {
      const bool phase = Cmd == WriteByteCmd;
      if (!Repeat(ByteWrite, phase)) {
        Writing.push_back(Data);
        FLast[ByteWrite] = phase;
      }
      Ans1 = Data;
      return true;
    }
    case EndBlockCmd:
      // Ending a block with nothing written sends nothing.
      if (!Writing.empty()) Transmit(std::move(Writing));
      Writing.clear();
      return true;
    case FloorModeCmd: FloorMode = true; return true;
    case EvenOrderCmd: Ans1 = TransceiverOn ? 0x40 : 0x00; return true;
    case MeasureCmd:
      if (Data == 0) {
        Ans2 = VccByte;
      } else {
        Ans1 = static_cast<uint8_t>(NoiseWord);
        Ans2 = static_cast<uint8_t>(NoiseWord >> 8);
      }
      return true;
    case StatusCmd: Ans1 = static_cast<uint8_t>(StatusBits | (Reception.empty() ? 0 : FrameWaiting)); return true;
    case TransferOnCmd:
      TransceiverOn = true;
      ForgetPhases();
      return true;
    case TransferOffCmd:
      Reception.clear();
      StatusBits = static_cast<uint8_t>(StatusBits & ~(CrcAccepted | Overflow));
      ForgetPhases();
      return true;
    case RegReadCmd:
      FSelected = Data;
      Ans1 = Data;
      Ans2 = Registers[Data];
      return true;
    case RegWriteCmd:
      // A write names no register of its own: it goes to the one read last, or to register 0
      // before any read.
      Registers[FSelected] = Data;
      Ans1 = FSelected;
      Ans2 = Data;
      return true;
    default: return false;
  }
}

bool TSimZikeUnit::AnswerFast(uint8_t Cmd, const std::vector<uint8_t>& Data, std::vector<uint8_t>& Reply) {
  // This path does not go through Answer, so the silence tests are made here too.
  if (Silent || Unanswered.count(Cmd) != 0) return false;
  switch (Cmd) {
    case ReadFastCmd:
    case ReadFastCmd + 1: {
      const bool phase = Cmd == ReadFastCmd;
      if (Repeat(FastRead, phase)) {
        Reply = FLastBlock;
        return true;
      }
      const size_t asked = Data.empty() ? 0 : Data[0];
      // The smallest of the three limits: 80 asked with 70 waiting gives 59 and leaves 11.
      const size_t n = std::min({asked, Reception.size(), MaxFast});
      Reply.assign(Reception.begin(), Reception.begin() + static_cast<std::ptrdiff_t>(n));
      Reception.erase(Reception.begin(), Reception.begin() + static_cast<std::ptrdiff_t>(n));
      // An empty reply is not remembered, else the next request with this code would repeat it
      // instead of reading new bytes.
      if (n > 0) {
        FLastBlock = Reply;
        FLast[FastRead] = phase;
      }
      return true;
    }
    case WriteFastCmd:
    case WriteFastCmd + 1: {
      const bool phase = Cmd == WriteFastCmd;
      if (!Data.empty() && !Repeat(FastWrite, phase)) {
        Writing.insert(Writing.end(), Data.begin(), Data.end());
        FLast[FastWrite] = phase;
      }
      Reply = {static_cast<uint8_t>(Data.size())};
      return true;
    }
    default: return false;
  }
}

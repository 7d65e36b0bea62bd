/*
 * Carries bytes between bus requests and a simulated instrument. Put feeds a sent byte to the
 * instrument and queues its reply with due times, and Take hands out the front byte once its time
 * has come. Mode and data bits are each set by a pair of commands, after which Apply passes both
 * to the instrument.
 */
#include "sim/bus/units/nyl_unit.h"

#include "platform/rtl/clock.h"
#include "sim/line/nyl_inproc.h"

TNYLUnit::TNYLUnit(TSimInstrument& Instrument) : FInstrument(Instrument) {}

void TNYLUnit::Put(uint8_t B) {
  Sent.push_back(B);
  uint64_t t = MonoMs();
  for (auto& c : FInstrument.FeedStream(FStream, &B, 1)) {
    // Delays add up: chunks delayed by 20 and 30 ms fall due 20 and 50 ms from now.
    t += static_cast<uint64_t>(c.DelayMs > 0 ? c.DelayMs : 0);
    for (uint8_t b : c.Bytes) FIn.push_back({b, t});
  }
}

size_t TNYLUnit::Due() const {
  uint64_t now = MonoMs();
  size_t n = 0;
  for (const auto& b : FIn)
    if (b.Due <= now) ++n;
  return n;
}

bool TNYLUnit::Take(uint8_t& B) {
  if (FIn.empty() || FIn.front().Due > MonoMs()) return false;
  B = FIn.front().B;
  FIn.pop_front();
  return true;
}

void TNYLUnit::Apply() { FInstrument.SetLineMode(SimLineMode(FMode, static_cast<uint8_t>(FDataBits), 1)); }

bool TNYLUnit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  switch (Cmd) {
    case 3: {
      uint8_t b;
      if (Take(b))
        Ans1 = b;
      else
        Ans2 = 0x02;
      break;
    }
    case 12:
    case 13: {
      if (Cmd == 12) OddEven = true;
      // The same command again after a delivered byte repeats that byte; if there was none, it
      // tries the queue anew.
      if (!(Cmd == FLastRecv && FLastRecvByte)) {
        FLastRecv = Cmd;
        FLastRecvByte = Take(FLastByte);
      }
      if (FLastRecvByte)
        Ans1 = FLastByte;
      else
        Ans2 = 0x02;
      break;
    }
    case 7: Put(Data); break;
    case 14:
    case 15:
      // The same command twice running counts as a repeat, so new bytes must alternate between 14
      // and 15.
      if (Cmd != FLastSend) Put(Data);
      FLastSend = Cmd;
      break;
    case 8: {
      size_t n = Data == 2 ? Due() : 0;
      Ans1 = static_cast<uint8_t>(n & 0xFF);
      Ans2 = static_cast<uint8_t>((n >> 8) & 0xFF);
      break;
    }
    case 5: FInstrument.SetControlLines(Data != 0); break;
    case 10: FModePending = Data; break;
    case 11:
      // The mode changes only if command 11 brings the byte that command 10 announced; otherwise
      // the old one stays.
      if (Data == FModePending) {
        FMode = Data;
        Apply();
      }
      break;
    case 17: FBitsPending = Data; break;
    case 18:
      if (Data == FBitsPending) {
        // Codes 0 to 3 mean 5 to 8 bits, so 2 gives 7; higher codes give 8.
        FDataBits = Data <= 3 ? Data + 5 : 8;
        Apply();
      }
      break;
    case 61:
      FIn.clear();
      // Zero matches no send or receive command, so the next one counts as new.
      FLastSend = FLastRecv = 0;
      FLastRecvByte = false;
      break;
    case 62: ChannelOn = Data != 0; break;
    case 210: Ans2 = Supply; break;
    default: return false;
  }
  // Comes after the switch so that the command has taken effect although its answer is lost;
  // unknown commands return earlier and use up no count.
  if (LoseAnswers > 0) {
    --LoseAnswers;
    return false;
  }
  return true;
}

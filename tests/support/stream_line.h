// A serial line that brings bytes without end, in-process on fake time: a
// receive always finds the next byte (Fill) waiting, and each byte read
// moves the clock by its time on the wire at the line's speed (19200 baud
// until the mode is set), so a reader that keeps reading sees time pass as
// on a real line. Whatever is sent is taken and never answered.
//
// After EndMs of fake time the stream ends and the line falls silent, so
// that a reader which never gives up still comes back; RanOut tells whether
// it had to.
//
//   auto& line = Rig.SetLine(std::make_unique<TStreamLine>());
//   Rig.Poll();
//   EXPECT_FALSE(line.RanOut());
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/support/time_helpers.h"
#include "framework/line/nyl_transport.h"
#include "platform/rtl/clock.h"

class TStreamLine : public INYLTransport {
 public:
  static constexpr uint64_t DefaultEndMs = 30 * 60 * 1000;

  explicit TStreamLine(uint8_t AFill = 0xFF, uint64_t EndMs = DefaultEndMs) : Fill(AFill), FEnd(MonoMs() + EndMs) {}

  // The stream ended before the reader gave up.
  bool RanOut() const { return FRanOut; }
  // Bytes read so far.
  uint64_t Taken() const { return FTaken; }

  bool Ready() override { return true; }
  bool Send(const uint8_t*, uint16_t) override { return true; }
  bool SendByte(uint8_t) override { return true; }

  bool ReceiveByte(uint8_t& B) override {
    if (Ended()) return false;
    B = Fill;
    ++FTaken;
    // The byte has taken its time on the wire (10 bits).
    FWireUs += 10000000 / std::max<int32_t>(FBaud, 1);
    if (FWireUs >= 1000) {
      SleepMs(static_cast<int32_t>(FWireUs / 1000));
      FWireUs %= 1000;
    }
    return true;
  }

  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override {
    const uint64_t deadline = MonoMs() + LimitMs;
    for (uint16_t got = 0; got < Len;) {
      if (Stopping() || MonoMs() > deadline) return false;
      if (ReceiveByte(Buf[got])) {
        ++got;
        continue;
      }
      const uint64_t now = MonoMs();
      if (now >= deadline) return false;
      SleepMs(static_cast<int32_t>(std::min<uint64_t>(deadline - now, StopStepMs)));
    }
    return MonoMs() <= deadline;
  }

  bool WaitingData(int32_t& Count) override {
    // What a converter holds a moment after it was emptied.
    Count = Ended() ? 0 : 64;
    return true;
  }

  bool WaitReadable(uint32_t Ms) override {
    if (!Ended()) return true;
    SleepMs(static_cast<int32_t>(Ms));
    return false;
  }

  bool Purge() override { return true; }
  bool SetMode(uint8_t Mode, uint8_t, uint8_t) override {
    FBaud = NYLSpeed(Mode);
    return true;
  }
  bool SetControlLines(bool) override { return true; }
  bool SetRTS(bool) override { return true; }
  uint8_t Quality() override { return 100; }
  std::string AddressText() const override { return "stream"; }

  uint8_t Fill;

 private:
  bool Ended() {
    if (MonoMs() < FEnd) return false;
    FRanOut = true;
    return true;
  }

  uint64_t FEnd;
  int32_t FBaud = 19200;
  uint64_t FWireUs = 0;
  uint64_t FTaken = 0;
  bool FRanOut = false;
};

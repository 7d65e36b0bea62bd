/*
 * Builds the frames of key fobs and lets a receiver's fobs press by themselves. There is no timer:
 * a status request that finds a press due makes the fob send first, and only then does the base
 * class answer it.
 */
#include "sim/bus/units/keyfob.h"

#include "platform/rtl/clock.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/units/radio_block.h"

TSimKeyFob::TBytes TSimKeyFob::Frame(uint8_t Button, std::optional<TValues> Values) const {
  TBytes f = {0, static_cast<uint8_t>('8' + (Button & 3))};
  // Low byte first: ID 01020304h goes out as 04h, 03h, 02h, 01h.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(ID >> (8 * i)));
  if (Values)
    for (int8_t v : *Values) f.push_back(static_cast<uint8_t>(v));
  return TSimRadioBlock::Seal(std::move(f));
}

bool TSimKeyFobReceiver::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  if (Cmd == StatusCmd && !Fobs.empty()) {
    const uint64_t now = MonoMs();
    // Zero means not yet armed, so the first status request only starts the wait.
    if (FNextPress == 0) FNextPress = now + PressMs;
    if (now >= FNextPress) {
      // Counted from now, not from the missed time, so a long pause in polling gives one press and
      // no burst.
      FNextPress = now + PressMs;
      const TPresser& p = Fobs[FPresses % Fobs.size()];
      // With two fobs, FPresses 5 picks fob 1 (5 % 2), button 2 and count 2 (5 / 2).
      const auto button = static_cast<uint8_t>(FPresses / Fobs.size() % 4);
      const auto count = static_cast<int8_t>(FPresses / Fobs.size() % 128);
      if (p.WithValues)
        p.Fob.Press(*this, button, TSimKeyFob::TValues{count, -1, 16});
      else
        p.Fob.Press(*this, button);
      ++FPresses;
    }
  }
  return TSimZikeUnit::AnswerCommand(Data, Cmd, Ans1, Ans2);
}

TSimKeyFobReceiver& AddKeyFobReceiver(TSimBusBox& Box, uint8_t Addr) {
  auto& rx = Box.AddModel<TSimKeyFobReceiver>(Addr);
  rx.Fobs.push_back({TSimKeyFob(0x00A1B2C3, 90), false});
  rx.Fobs.push_back({TSimKeyFob(0x01020304, 70), true});
  return rx;
}

#include "sim/bus/bus_line.h"

#include <algorithm>

#include "platform/rtl/clock.h"

bool TSimBusLine::Send(const uint8_t* Buf, int Len) {
  if (!FOpen) return false;
  auto chunks = FDatagram ? FBox.HandleFrame(Buf, Len) : FBox.FeedStream(Buf, Len);
  uint64_t t = MonoMs();
  for (auto& c : chunks) {
    t += static_cast<uint64_t>(c.DelayMs);
    FPending.push_back({std::move(c.Bytes), t, c.Marked});
  }
  return true;
}

void TSimBusLine::Purge() {
  // only what has arrived is discarded; later pieces are still on the way
  uint64_t now = MonoMs();
  while (!FPending.empty() && FPending.front().Due <= now) FPending.pop_front();
}

int TSimBusLine::ReceiveDatagram(uint8_t* Buf, int Max, int WaitMs) {
  uint64_t now = MonoMs();
  if (FPending.empty() || FPending.front().Due > now + static_cast<uint64_t>(WaitMs)) {
    Clock().SleepMs(WaitMs);
    return -1;
  }
  if (FPending.front().Due > now) Clock().SleepMs(static_cast<int32_t>(FPending.front().Due - now));
  TPiece p = std::move(FPending.front());
  FPending.pop_front();
  int n = std::min(Max, static_cast<int>(p.Bytes.size()));
  std::copy(p.Bytes.begin(), p.Bytes.begin() + n, Buf);
  return n;
}

bool TSimBusLine::Read(uint8_t* Buf, int Len) {
  bool marked = false;
  for (int got = 0; got < Len;) {
    while (!FPending.empty() && FPending.front().Bytes.empty()) FPending.pop_front();
    uint64_t now = MonoMs();
    if (FPending.empty() || FPending.front().Due > now + ByteGapMs) {
      Clock().SleepMs(ByteGapMs);
      return false;
    }
    TPiece& p = FPending.front();
    if (p.Due > now) Clock().SleepMs(static_cast<int32_t>(p.Due - now));
    Buf[got++] = p.Bytes.front();
    p.Bytes.erase(p.Bytes.begin());
    marked = marked || p.Marked;
  }
  FError = marked ? -5 : 0;
  return true;
}

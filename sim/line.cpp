/*
 * Connects a caller directly to a simulated peer, with no socket between them. Send passes bytes
 * to the peer and Queue files the answer pieces by the time they are due; the receiving methods
 * sleep until the front piece is due and then take its bytes. FLock guards the pieces and the open
 * flag, and is released before each sleep so that other threads can still queue.
 */
#include "sim/line.h"

#include <algorithm>

#include "platform/rtl/clock.h"

TSimLine::TSimLine(TSimPeer& Peer, bool Datagram) : FPeer(Peer), FDatagram(Datagram) {
  // The connection's own chunks are queued before the line is attached, so a greeting comes ahead
  // of anything pushed through this line.
  if (!FDatagram) Queue(FPeer.Connect());
  FPeer.Attach(this);
}

TSimLine::~TSimLine() {
  FPeer.Detach(this);
  if (!FDatagram) FPeer.Disconnect();
}

bool TSimLine::IsOpen() const {
  std::lock_guard<std::mutex> g(FLock);
  return FOpen;
}

void TSimLine::Queue(std::vector<TSimChunk> Chunks) {
  std::lock_guard<std::mutex> g(FLock);
  uint64_t t = MonoMs();
  uint64_t inOrder = 0;  // the last piece on the way that holds later ones
  for (const TPiece& p : FPending)
    if (!p.Overtakable) inOrder = std::max(inOrder, p.Due);
  for (auto& c : Chunks) {
    // Delays add up from chunk to chunk, and a chunk that may not be overtaken also waits for the
    // latest such piece already queued. At time 1000 with one due at 1020, chunks with delays 5
    // and 10 are due at 1020 and 1030. An overtakable chunk keeps its own time and does not hold
    // back later calls.
    t += static_cast<uint64_t>(std::max(c.DelayMs, 0));
    uint64_t due = t;
    if (!c.Overtakable) due = t = inOrder = std::max(t, inOrder);
    if (!c.Bytes.empty() || FDatagram) {
      // upper_bound places a piece behind those with the same due time, so equal times keep their
      // sending order.
      auto at = std::upper_bound(FPending.begin(), FPending.end(), due,
                                 [](uint64_t D, const TPiece& P) { return D < P.Due; });
      FPending.insert(at, {std::move(c.Bytes), 0, due, c.Marked, c.Overtakable});
    }
    // Closing stops further sends at once, but pieces already queued can still be read.
    if (c.Close && !FDatagram) FOpen = false;
  }
}

bool TSimLine::Send(const uint8_t* Buf, size_t Len) {
  if (!IsOpen()) return false;
  // The peer runs without FLock held, because Queue locks it itself and a std::mutex must not be
  // locked twice by one thread.
  Queue(FDatagram ? FPeer.HandleFrame(Buf, Len) : FPeer.FeedStream(FStream, Buf, Len));
  return true;
}

bool TSimLine::Push(const TSimBytes& Bytes) {
  TSimChunk c;
  c.Bytes = Bytes;
  Queue({c});
  return true;
}

void TSimLine::Purge() {
  std::lock_guard<std::mutex> g(FLock);
  uint64_t now = MonoMs();
  while (!FPending.empty() && FPending.front().Due <= now) FPending.pop_front();
}

size_t TSimLine::Available() const {
  std::lock_guard<std::mutex> g(FLock);
  uint64_t now = MonoMs();
  size_t n = 0;
  for (const auto& p : FPending)
    if (p.Due <= now) n += p.Bytes.size() - p.At;
  return n;
}

size_t TSimLine::Pending() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPending.size();
}

int TSimLine::ReceiveDatagram(uint8_t* Buf, int Max, int WaitMs) {
  uint64_t now = MonoMs();
  TPiece p;
  {
    std::unique_lock<std::mutex> g(FLock);
    // A piece due after the wait stays queued: one due in 50 ms survives a 20 ms call, which
    // returns -1, and can be taken by a later call.
    if (FPending.empty() || FPending.front().Due > now + static_cast<uint64_t>(std::max(WaitMs, 0))) {
      g.unlock();
      Clock().SleepMs(WaitMs);
      return -1;
    }
    p = std::move(FPending.front());
    FPending.pop_front();
  }
  if (p.Due > now) Clock().SleepMs(static_cast<int32_t>(p.Due - now));
  // The piece has already left the queue, so bytes beyond Max are lost, as with a datagram read
  // into a short buffer.
  int n = std::min(Max, static_cast<int>(p.Bytes.size()));
  std::copy(p.Bytes.begin(), p.Bytes.begin() + n, Buf);
  return n;
}

bool TSimLine::WaitReadable(int WaitMs) {
  const uint64_t now = MonoMs();
  uint64_t due;
  {
    std::lock_guard<std::mutex> g(FLock);
    while (!FPending.empty() && FPending.front().At >= FPending.front().Bytes.size()) FPending.pop_front();
    // The largest value stands for an empty queue, so that case takes the same path as a piece due
    // too late.
    due = FPending.empty() ? UINT64_MAX : FPending.front().Due;
  }
  if (due > now + static_cast<uint64_t>(std::max(WaitMs, 0))) {
    Clock().SleepMs(WaitMs);
    return false;
  }
  if (due > now) Clock().SleepMs(static_cast<int32_t>(due - now));
  return true;
}

bool TSimLine::Read(uint8_t* Buf, int Len, int GapMs, bool* Marked) {
  bool marked = false;
  for (int got = 0; got < Len;) {
    uint64_t now = MonoMs();
    uint64_t due;
    {
      std::lock_guard<std::mutex> g(FLock);
      while (!FPending.empty() && FPending.front().At >= FPending.front().Bytes.size()) FPending.pop_front();
      due = FPending.empty() ? UINT64_MAX : FPending.front().Due;
    }
    // The gap is measured afresh for each piece. With Len 5, GapMs 20, two bytes ready and three
    // due in 30 ms, the two are copied and consumed before false is returned.
    if (due > now + static_cast<uint64_t>(GapMs)) {
      Clock().SleepMs(GapMs);
      if (Marked) *Marked = marked;
      return false;
    }
    if (due > now) Clock().SleepMs(static_cast<int32_t>(due - now));
    std::lock_guard<std::mutex> g(FLock);
    TPiece& p = FPending.front();
    while (got < Len && p.At < p.Bytes.size()) Buf[got++] = p.Bytes[p.At++];
    marked = marked || p.Marked;
  }
  if (Marked) *Marked = marked;
  return true;
}

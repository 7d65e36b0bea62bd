/*
 * Runs a simulated peer on a thread that alternates between sending held pieces that are due and
 * one bounded Step of the transport. What a Step receives goes to FPeer, and the answer to
 * Deliver, which sends each piece with Put or holds it in FLater. Put also runs on any thread that
 * calls Push, so each transport locks it; FLater and FInOrderDue have no lock and belong to the
 * serving thread while it runs. Each Start therefore calls Stop first.
 */
#include "sim/fronts.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace {

// How long a send may wait for a client that does not read.
constexpr int SendWaitMs = 2000;

}  // namespace

// ---- the serving thread ----

TSimFront::~TSimFront() {
  // sub-classes stop first; this only covers a front that never started
  if (FThread.joinable()) {
    FStop = true;
    FThread.join();
  }
}

// FStop is cleared before the thread exists, or its loop could end at once; the peer is attached
// before the first Step can hand it data.
void TSimFront::Launch() {
  FStop = false;
  FPeer.Attach(this);
  FThread = std::thread([this] {
    while (!FStop) {
      SendDue();
      Step();
    }
  });
}

// The join comes first: after it no other thread touches the held pieces. A second call finds
// nothing to join, so Start and the destructors may both call it. It must not run on the serving
// thread, which cannot join itself.
void TSimFront::Stop() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  FPeer.Detach(this);
  DropHeld();
}

void TSimFront::SendDue() {
  const auto now = std::chrono::steady_clock::now();
  while (!FLater.empty() && FLater.front().Due <= now) {
    Put(FLater.front().Bytes);
    FLater.erase(FLater.begin());
  }
  if (FLater.empty()) FInOrderDue = {};
}

void TSimFront::DropHeld() {
  FLater.clear();
  FInOrderDue = {};
}

int TSimFront::StepWaitMs() const {
  if (FLater.empty()) return PollMs;
  // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on zero waits. An overdue piece
  // gives 0, one due in 5 s gives PollMs.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(FLater.front().Due - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, PollMs));
}

void TSimFront::Later(std::chrono::steady_clock::time_point Due, const TSimBytes& Bytes) {
  // in the order they are due; pieces due at once in the order queued
  auto at =
      std::upper_bound(FLater.begin(), FLater.end(), Due, [](const auto& D, const TLater& L) { return D < L.Due; });
  FLater.insert(at, {Due, Bytes});
}

bool TSimFront::Deliver(const std::vector<TSimChunk>& Chunks) {
  const auto now = std::chrono::steady_clock::now();
  auto t = now;
  for (const auto& c : Chunks) {
    const auto delay = std::chrono::milliseconds(std::max(c.DelayMs, 0));
    // A closing piece is waited for right here, in slices of PollMs so that Stop is not held up.
    // The pieces after it are dropped, and the false returned makes the TCP front close the
    // connection.
    if (c.Close) {
      // a delay ends early when the front stops
      auto due = std::chrono::steady_clock::now() + delay;
      while (!FStop && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(PollMs)));
      if (FStop) return false;
      if (!c.Bytes.empty()) Put(c.Bytes);
      return false;
    }
    if (c.Overtakable && c.DelayMs > 0) {
      Later(now + delay, c.Bytes);
      continue;
    }
    // behind every piece before it that may not be overtaken; the front
    // serves on meanwhile (a new connection gets what is sent after it)
    t = std::max(t + delay, FInOrderDue);
    FInOrderDue = t;
    if (c.Bytes.empty()) continue;
    // While anything is held, even a piece due now is queued, so that it cannot pass another that
    // is already due.
    if (t <= now && FLater.empty()) {
      if (!Put(c.Bytes)) return false;
    } else {
      Later(t, c.Bytes);
    }
  }
  return true;
}

// ---- UDP ----

void TSimUdpFront::Start(const std::string& Host, uint16_t Port) {
  Stop();
  FSocket.Bind(Host, Port);
  Launch();
}

void TSimUdpFront::Stop() {
  // The thread has to end before the socket closes, as Step waits on it without a lock.
  TSimFront::Stop();
  FSocket.Close();
  std::lock_guard<std::mutex> g(FClientLock);
  FHasClient = false;
}

void TSimUdpFront::Step() {
  // reading is looked at once a request is there: one sent after reading
  // was switched off stays in the socket
  if (!FSocket.WaitReadable(StepWaitMs())) return;
  if (!FPeer.Reading()) {
    // The unread request keeps the socket readable, so without this sleep the loop would spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    return;
  }
  // Large enough for any UDP datagram, so none is cut short.
  uint8_t buf[65536];
  TSockAddr from;
  int n;
  try {
    n = FSocket.ReceiveFrom(buf, sizeof buf, 0, from);
  } catch (const ESocketError&) {
    return;  // an ICMP error of an earlier send
  }
  if (n < 0) return;
  {
    // The sender is stored before its request is handled, so that the answer goes to it. The lock
    // ends with this block because Deliver calls Put, which takes it again.
    std::lock_guard<std::mutex> g(FClientLock);
    FClient = from;
    FHasClient = true;
  }
  Deliver(FPeer.HandleFrame(buf, static_cast<size_t>(n)));
}

bool TSimUdpFront::Put(const TSimBytes& Bytes) {
  std::lock_guard<std::mutex> g(FClientLock);
  if (!FHasClient) return false;
  try {
    FSocket.SendTo(FClient, Bytes.data(), Bytes.size());
  } catch (const ESocketError&) {
    return false;
  }
  return true;
}

bool TSimUdpFront::Push(const TSimBytes& Bytes) { return Put(Bytes); }

// ---- pty ----

bool TSimPtyFront::Start() {
  Stop();
  if (!FPty.Open(true)) return false;
  // Half a request left from an earlier run must not be joined to new input.
  FStream.Pending.clear();
  Launch();
  return true;
}

void TSimPtyFront::Stop() {
  TSimFront::Stop();
  FPty.Close();
}

void TSimPtyFront::Step() {
  if (WaitFd(FPty.Master(), false, StepWaitMs()) <= 0) return;
  if (!FPeer.Reading()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    return;
  }
  uint8_t buf[4096];
  int n = FPty.Read(buf, sizeof buf, 0);
  if (n <= 0) return;
  Deliver(FPeer.FeedStream(FStream, buf, static_cast<size_t>(n)));
}

bool TSimPtyFront::Put(const TSimBytes& Bytes) {
  // Keeps the bytes of a Push from mixing with an answer the serving thread is writing.
  std::lock_guard<std::mutex> g(FWriteLock);
  return FPty.Write(Bytes.data(), Bytes.size());
}

// ---- TCP ----

void TSimTcpFront::Start(const std::string& Host, uint16_t Port) {
  Stop();
  FListener.Listen(Host, Port);
  // accepted connections take the listener's buffer size
  if (FReceiveBuffer > 0) setsockopt(FListener.Handle(), SOL_SOCKET, SO_RCVBUF, &FReceiveBuffer, sizeof FReceiveBuffer);
  FDrop = false;
  Launch();
}

void TSimTcpFront::Stop() {
  TSimFront::Stop();
  if (FConn) CloseConnection();
  FListener.Close();
}

// May be called from any thread. FConn is left in place because the serving thread reads from it
// without the lock.
void TSimTcpFront::DropConnection() {
  std::lock_guard<std::mutex> g(FConnLock);
  if (!FConn) return;
  FConn->Shutdown();  // the serving thread closes it
  FDrop = true;
}

void TSimTcpFront::CloseConnection() {
  {
    // Held just for the reset, so that a Push made during Disconnect could still take it.
    std::lock_guard<std::mutex> g(FConnLock);
    FConn.reset();
  }
  if (!FPeer.AnswersOnALine()) DropHeld();
  // The rest of a request cut off by the close must not be joined to the next client's bytes.
  FStream.Pending.clear();
  FDrop = false;
  FPeer.Disconnect();
}

bool TSimTcpFront::Put(const TSimBytes& Bytes) {
  std::lock_guard<std::mutex> g(FConnLock);
  if (!FConn) return false;
  try {
    FConn->SendAll(Bytes.data(), Bytes.size(), SendWaitMs);
  } catch (const ESocketError&) {
    FConn->Shutdown();  // a record sent in part: the connection is of no use
    return false;
  }
  return true;
}

bool TSimTcpFront::ReadConnection(int WaitMs) {
  uint8_t buf[65536];
  int n;
  try {
    n = FConn->Receive(buf, sizeof buf, WaitMs);
  } catch (const ESocketError&) {
    return false;
  }
  // Zero means the client closed its side; a negative count means nothing has arrived, and the
  // connection stays.
  if (n == 0) return false;
  if (n < 0) return true;
  return Deliver(FPeer.FeedStream(FStream, buf, static_cast<size_t>(n)));
}

void TSimTcpFront::Step() {
  if (FDrop && FConn) CloseConnection();
  const bool reading = FPeer.Reading();
  // poll skips a negative descriptor: with no client, or while the peer is not reading, the
  // listener alone can wake the thread.
  pollfd fds[2] = {{FListener.Handle(), POLLIN, 0}, {-1, POLLIN, 0}};
  if (FConn && reading) fds[1].fd = FConn->Handle();
  if (poll(fds, 2, StepWaitMs()) <= 0) return;
  // Any event counts, not just POLLIN, so that a hang-up or an error also reaches the read that
  // finds the connection ended.
  if (fds[1].revents && FPeer.Reading() && !ReadConnection(0)) CloseConnection();
  if (!(fds[0].revents & POLLIN)) return;
  std::unique_ptr<TTcpClient> conn;
  try {
    conn = FListener.Accept(0);
  } catch (const ESocketError&) {
    return;
  }
  if (!conn) return;
  if (FConn) {
    // what the old client sent before it connected again comes first
    bool open = true;
    while (open && reading && FConn->WaitReadable(0)) open = ReadConnection(0);
    CloseConnection();
  }
  {
    std::lock_guard<std::mutex> g(FConnLock);
    FConn = std::move(conn);
  }
  // What the peer says on connecting goes through Put, which needs FConn set and its lock free;
  // hence the scope closed above.
  if (!Deliver(FPeer.Connect())) CloseConnection();
}

// ---- by kind ----

std::unique_ptr<TSimFront> StartSimFront(TSimFrontKind Kind, TSimPeer& Peer, const std::string& Host, uint16_t Port) {
  switch (Kind) {
    case TSimFrontKind::Pty: {
      auto f = std::make_unique<TSimPtyFront>(Peer);
      if (!f->Start()) return nullptr;
      return f;
    }
    case TSimFrontKind::Udp: {
      auto f = std::make_unique<TSimUdpFront>(Peer);
      f->Start(Host, Port);
      return f;
    }
    case TSimFrontKind::Tcp: {
      auto f = std::make_unique<TSimTcpFront>(Peer);
      f->Start(Host, Port);
      return f;
    }
  }
  return nullptr;
}

const char* SimFrontName(TSimFrontKind Kind) {
  switch (Kind) {
    case TSimFrontKind::Pty: return "pty";
    case TSimFrontKind::Udp: return "udp";
    case TSimFrontKind::Tcp: return "tcp";
  }
  return "";
}

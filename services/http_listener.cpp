// The HTTP server's listener: the listening socket, the one thread that
// accepts connections, receives their requests, hands whole ones to the
// workers, finishes sending the answers they hand back and ends connections
// whose wait ran out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/support/logger.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "services/http_connection.h"
#include "services/http_request.h"
#include "services/http_server.h"
#include "services/http_workers.h"

namespace {

// The listening socket, opened step by step so that the failing step is
// named; nothing after a failed step is tried.
class THttpListenSocket : public TTcpListener {
 public:
  // "" when listening, else the log line of the failure.
  std::string Open(const std::string& Host, const std::string& PortText) {
    Close();
    try {
      Create(SOCK_STREAM);
    } catch (const ESocketError& e) {
      return StrFmt("can't create socket:%s code:%d", SocketErrorText(e).c_str(), e.Code());
    }
    int one = 1;
    if (setsockopt(FHandle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      Log(LOG_ERR, StrFmt("can't enable reuse:%s code:%d", std::strerror(errno), errno));
    int32_t port = -1;
    if (!TryStrToInt(Trim(PortText), port) || port < 0 || port > 65535) return Failed("bind", EINVAL);
    TSockAddr at;
    try {
      at = ResolveAddress(Host, static_cast<uint16_t>(port));
    } catch (const ESocketError& e) {
      Close();
      return StrFmt("can't bind socket:%s code:%d", SocketErrorText(e).c_str(), e.Code());
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = at.Addr;
    sa.sin_port = htons(at.Port);
    if (::bind(FHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Failed("bind", errno);
    if (::listen(FHandle, SOMAXCONN) != 0) return Failed("listen", errno);
    return "";
  }

 private:
  std::string Failed(const char* Step, int Err) {
    Close();
    return StrFmt("can't %s socket:%s code:%d", Step, std::strerror(Err), Err);
  }
};

// Tags of the listener's own descriptors in its epoll set.
char ListenTag, WakeTag;
constexpr int MaxEvents = 64;

}  // namespace

TTCPHttpDaemon::TTCPHttpDaemon(const std::string& ListenAddr, const std::string& PortText, const std::string& DocRoot)
    : FListenAddr(ListenAddr), FPortText(PortText), FDocRoot(DocRoot) {
  if (FDocRoot.empty() || FDocRoot.back() != '/') FDocRoot += '/';
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FQueue = std::make_unique<THttpQueue>(FWake);
  OpenListener();
}

TTCPHttpDaemon::~TTCPHttpDaemon() {
  Terminate();
  THttpQueue::Wake(FWake);  // the override is gone by the time the base destructor runs
  WaitFor();
  StopAll();
  FListen.reset();
  if (FEpoll >= 0) ::close(FEpoll);
  if (FWake >= 0) ::close(FWake);
}

bool TTCPHttpDaemon::OpenListener() {
  auto s = std::make_unique<THttpListenSocket>();
  std::string failure = s->Open(FListenAddr, FPortText);
  FNextTry = MonoMs() + static_cast<uint64_t>(FRetryMs);
  if (!failure.empty()) {
    // An address that stays taken is logged once, not at every attempt.
    if (failure != FLastFailure) Log(LOG_ERR, failure);
    FLastFailure = failure;
    return false;
  }
  FLastFailure.clear();
  FBoundPort.store(s->LocalAddress().Port);
  FListen = std::move(s);
  FListenWatched = false;
  return true;
}

void TTCPHttpDaemon::SetRetryInterval(int Ms) {
  FRetryMs = Ms;
  FNextTry = MonoMs() + static_cast<uint64_t>(Ms);
}

int TTCPHttpDaemon::ActiveConnections() const { return FQueue->Answering(); }

void TTCPHttpDaemon::TerminateRequested() { THttpQueue::Wake(FWake); }

void TTCPHttpDaemon::Watch(int Fd, uint32_t Events, void* Tag, bool Known) {
  epoll_event ev{};
  ev.events = Events;
  ev.data.ptr = Tag;
  if (epoll_ctl(FEpoll, Known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, Fd, &ev) != 0)
    throw ESocketError(StrFmt("epoll_ctl: %s", std::strerror(errno)), errno);
}

void TTCPHttpDaemon::Execute() {
  if (FEpoll < 0 || FWake < 0) {
    Log(LOG_ERR, StrFmt("exception on TTCPHttpDaemon.Execute:can't create the event set:%s", std::strerror(EMFILE)));
    return;
  }
  BlockSigpipe();
  try {
    Watch(FWake, EPOLLIN, &WakeTag, false);
  } catch (const std::exception& e) {
    Log(LOG_ERR, std::string("exception on TTCPHttpDaemon.Execute:") + e.what());
    return;
  }
  for (int k = 0; k < HttpWorkerThreads; ++k) {
    try {
      FWorkers.push_back(StartThread<TTCPHttpThrd>(FDocRoot, *FQueue));
    } catch (const std::exception& e) {
      Log(LOG_ERR, std::string("can't start HTTP worker thread:") + e.what());
    }
  }
  while (!Terminated()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      Log(LOG_ERR, std::string("exception on TTCPHttpDaemon.Execute:") + e.what());
    } catch (...) {
      Log(LOG_ERR, "unknown exception on TTCPHttpDaemon.Execute");
    }
    FClosed.clear();
  }
  StopAll();
}

void TTCPHttpDaemon::Pass() {
  uint64_t now = MonoMs();
  if (!FListen && now >= FNextTry) OpenListener();
  if (FListen && !FListenWatched && now >= FAcceptPauseUntil) {
    Watch(FListen->Handle(), EPOLLIN, &ListenTag, false);
    FListenWatched = true;
  }
  // Wait for a connection, for the bytes of one, for room to send, or for
  // the next deadline: the next flush of access lines while connections are
  // served, the next attempt to listen, the end of an accept pause. Idle,
  // nothing is due and the wait has no end (a stop wakes it).
  const bool active = !FReceiving.empty() || !FSending.empty() || FQueue->Waiting() > 0 || FQueue->Answering() > 0;
  if (active) FFlushOwed = true;
  uint64_t until = UINT64_MAX;
  if (FFlushOwed) until = std::max(now, FNextFlush);
  if (!FListen) until = std::min(until, FNextTry);
  if (FListen && !FListenWatched) until = std::min(until, FAcceptPauseUntil);
  if (!FReceiving.empty() || !FSending.empty()) until = std::min(until, FNextExpiry);
  int timeout = until == UINT64_MAX ? -1 : (until > now ? static_cast<int>(std::min<uint64_t>(until - now, 60000)) : 0);
  epoll_event events[MaxEvents];
  int n = epoll_wait(FEpoll, events, MaxEvents, timeout);
  if (n < 0) return;  // a signal: the next pass waits again
  if (Terminated()) return;
  for (int k = 0; k < n; ++k) {
    void* tag = events[k].data.ptr;
    if (tag == &ListenTag) {
      AcceptWaiting();
    } else if (tag == &WakeTag) {
      uint64_t count;
      (void)!::read(FWake, &count, sizeof count);
      TakeReturned();
    } else {
      auto* c = static_cast<THttpConnection*>(tag);
      if (c->Closed) continue;  // closed earlier in this pass
      if (c->Stage == THttpConnection::TStage::Sending)
        SendRest(*c);
      else
        Receive(*c);
    }
  }
  now = MonoMs();
  if (now >= FNextExpiry) Expire();
  if (now >= FNextFlush) {
    if (FFlushOwed) {
      FlushLog();
      // A worker still answering may log after this flush.
      FFlushOwed = !FReceiving.empty() || !FSending.empty() || FQueue->Waiting() > 0 || FQueue->Answering() > 0;
    }
    FNextFlush = now + 1000;
  }
}

void TTCPHttpDaemon::AcceptWaiting() {
  for (int k = 0; k < MaxEvents; ++k) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(FListen->Handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      int err = errno;
      Log(LOG_ERR, StrFmt("Accept() failure:%s code:%d", std::strerror(err), err));
      // no descriptors left and the like: accepting again at once would fail
      // the same way, so the listener leaves the queue alone for a second
      FAcceptPauseUntil = MonoMs() + 1000;
      epoll_ctl(FEpoll, EPOLL_CTL_DEL, FListen->Handle(), nullptr);
      FListenWatched = false;
      return;
    }
    auto c = std::make_unique<THttpConnection>();
    c->Socket = std::make_unique<TTcpClient>(fd);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    c->Peer = ip;
    if (FReceiving.size() + FQueue->Waiting() >= HttpMaxIdle) {
      if (FReceiving.empty()) {
        Log(LOG_ERR, "too many idle HTTP connections: connection from " + c->Peer + " closed");
        continue;
      }
      THttpConnection& oldest = *FReceiving.front();
      Log(LOG_ERR, "too many idle HTTP connections: connection from " + oldest.Peer + " closed");
      Close(oldest);
    }
    THttpConnection& r = *c;
    FReceiving.push_back(std::move(c));
    r.Where = std::prev(FReceiving.end());
    SetDeadline(r, MonoMs() + HttpWaitMs);
    Receive(r);  // under load the request is often there already
  }
}

void TTCPHttpDaemon::SetDeadline(THttpConnection& C, uint64_t At) {
  C.Deadline = At;
  FNextExpiry = std::min(FNextExpiry, At);
}

void TTCPHttpDaemon::Receive(THttpConnection& C) {
  using S = THttpConnection::TStage;
  char buf[16384];
  for (;;) {
    TReadResult r = TakeInput(C);
    if (r == TReadResult::Ended) return;
    if (r == TReadResult::Whole) {
      Dispatch(C);
      return;
    }
    ssize_t n = ::recv(C.Fd(), buf, sizeof buf, 0);
    if (n > 0) {
      uint64_t now = MonoMs();
      if (C.Stage == S::Idle) {
        C.Stage = S::RequestLine;
        C.HeadDeadline = now + static_cast<uint64_t>(FHeadDeadlineMs);
        FReading++;
      }
      uint64_t wait = now + HttpWaitMs;
      SetDeadline(C, C.Stage == S::Body ? wait : std::min(wait, C.HeadDeadline));
      C.Input.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(C.Fd(), EPOLLIN | EPOLLONESHOT, &C, C.Watched);
      C.Watched = true;
      return;
    }
    ReadFailed(C, n == 0 ? ECONNRESET : errno);
    return;
  }
}

// Uses the bytes received so far: the request line, the header lines, the
// body (read and dropped).
TTCPHttpDaemon::TReadResult TTCPHttpDaemon::TakeInput(THttpConnection& C) {
  using S = THttpConnection::TStage;
  THttpRequest& req = C.Request;
  while (C.Stage == S::RequestLine || C.Stage == S::Headers) {
    size_t lf = C.Input.find('\n', C.InputPos);
    if (lf == std::string::npos) {
      C.Input.erase(0, C.InputPos);
      C.InputPos = 0;
      // one byte of slack: the CR of a line of the greatest length
      if (C.Input.size() > HttpMaxLineLength + 1) {
        ReadFailed(C, ENOBUFS);
        return TReadResult::Ended;
      }
      return TReadResult::More;
    }
    std::string line = C.Input.substr(C.InputPos, lf - C.InputPos);
    C.InputPos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > HttpMaxLineLength) {
      ReadFailed(C, ENOBUFS);
      return TReadResult::Ended;
    }
    if (C.Stage == S::RequestLine) {
      std::string failure = ParseRequestLine(line, req);
      if (!failure.empty()) {
        Log(LOG_ERR, failure);
        Close(C);
        return TReadResult::Ended;
      }
      // without a protocol no header lines are read
      if (req.Protocol.empty()) return TReadResult::Whole;
      C.Stage = S::Headers;
      continue;
    }
    if (line.empty()) {
      if (C.BadLength || C.BodyLeft < 0) return TReadResult::Whole;
      C.Stage = S::Body;
      if (C.BodyLeft > HttpMaxBody) {
        ReadFailed(C, EFBIG,
                   StrFmt("body of %lld bytes above the limit of %lld", static_cast<long long>(C.BodyLeft),
                          static_cast<long long>(HttpMaxBody)));
        return TReadResult::Ended;
      }
      SetDeadline(C, MonoMs() + HttpWaitMs);
      break;
    }
    if (static_cast<int>(req.Headers.size()) >= HttpMaxHeaderLines) {
      ReadFailed(C, E2BIG, StrFmt("more than %d header lines", HttpMaxHeaderLines));
      return TReadResult::Ended;
    }
    req.Headers.push_back(line);
    ParseHeaderLine(line, C);
  }
  if (C.Stage != S::Body) return TReadResult::More;
  auto take = std::min<int64_t>(C.BodyLeft, static_cast<int64_t>(C.Input.size() - C.InputPos));
  C.BodyLeft -= take;
  C.Input.clear();
  C.InputPos = 0;
  return C.BodyLeft == 0 ? TReadResult::Whole : TReadResult::More;
}

void TTCPHttpDaemon::ReadFailed(THttpConnection& C, int Err, const std::string& Text) {
  using S = THttpConnection::TStage;
  const char* format = C.Stage == S::Headers ? "can't read HTTP headers:%s code:%d"
                       : C.Stage == S::Body  ? "can't read HTTP document:%s code:%d"
                                             : "can't read HTTP request:%s code:%d";
  Log(LOG_ERR, StrFmt(format, Text.empty() ? std::strerror(Err) : Text.c_str(), Err));
  Close(C);
}

void TTCPHttpDaemon::Dispatch(THttpConnection& C) {
  if (C.Stage != THttpConnection::TStage::Idle) FReading--;
  C.Stage = THttpConnection::TStage::Answer;
  std::unique_ptr<THttpConnection> own = std::move(*C.Where);
  FReceiving.erase(C.Where);
  own->Input.clear();
  own->Input.shrink_to_fit();
  FQueue->Post(std::move(own));
}

void TTCPHttpDaemon::TakeReturned() {
  for (auto& c : FQueue->TakeReturned()) {
    THttpConnection& r = *c;
    FSending.push_back(std::move(c));
    r.Where = std::prev(FSending.end());
    SetDeadline(r, MonoMs() + HttpWaitMs);
    Watch(r.Fd(), EPOLLOUT | EPOLLONESHOT, &r, r.Watched);
    r.Watched = true;
  }
}

void TTCPHttpDaemon::SendRest(THttpConnection& C) {
  size_t before = C.HeadSent + C.BodySent;
  TSendResult r = SendAnswer(C);
  if (r == TSendResult::Blocked) {
    if (C.HeadSent + C.BodySent != before) SetDeadline(C, MonoMs() + HttpWaitMs);
    Watch(C.Fd(), EPOLLOUT | EPOLLONESHOT, &C, true);
    return;
  }
  Close(C);
}

// Ends the connections whose wait has run out and finds the next deadline.
void TTCPHttpDaemon::Expire() {
  using S = THttpConnection::TStage;
  uint64_t now = MonoMs();
  FNextExpiry = now + 1000;
  for (TConnList* list : {&FReceiving, &FSending}) {
    for (auto it = list->begin(); it != list->end();) {
      THttpConnection& c = **it++;  // Close takes c out of the list
      if (now < c.Deadline) {
        FNextExpiry = std::min(FNextExpiry, c.Deadline);
      } else if (c.Stage == S::Idle) {
        Log(LOG_ERR, "can't read HTTP request: time out expired");
        Close(c);
      } else if (c.Stage == S::Sending) {
        LogSendFailure(c, ETIMEDOUT);
        Close(c);
      } else {
        ReadFailed(c, ETIMEDOUT);
      }
    }
  }
}

// Closes a connection the listener holds; the object itself goes at the end
// of the pass (an event for it may still be waiting in this pass).
void TTCPHttpDaemon::Close(THttpConnection& C) {
  using S = THttpConnection::TStage;
  C.Closed = true;
  // an answer is counted out before its connection closes (as in a worker)
  if (C.Stage == S::Sending)
    FQueue->AnswerDone();
  else if (C.Stage != S::Idle)
    FReading--;
  // taken out of the set first: a child process being spawned may hold a
  // copy of the descriptor for a moment, which would keep it in the set
  if (C.Watched) epoll_ctl(FEpoll, EPOLL_CTL_DEL, C.Fd(), nullptr);
  C.Socket->Close();
  TConnList& list = C.Stage == S::Sending ? FSending : FReceiving;
  FClosed.push_back(std::move(*C.Where));
  list.erase(C.Where);
}

// The stop: connections still sending their request are closed (those that
// had begun it log the cancel), the workers finish the requests in hand, and
// every answer not yet sent is cut off.
void TTCPHttpDaemon::StopAll() {
  using S = THttpConnection::TStage;
  while (!FReceiving.empty()) {
    THttpConnection& c = *FReceiving.front();
    if (c.Stage == S::Idle)
      Close(c);
    else
      ReadFailed(c, ECANCELED);
  }
  auto waiting = FQueue->Stop();
  for (auto& w : FWorkers) w->WaitFor();
  FWorkers.clear();
  for (auto& c : waiting) LogSendFailure(*c, ECANCELED);  // nothing of their answers went out
  for (auto& c : FQueue->TakeReturned()) {
    LogSendFailure(*c, ECANCELED);
    FQueue->AnswerDone();
    c.reset();
  }
  while (!FSending.empty()) {
    THttpConnection& c = *FSending.front();
    LogSendFailure(c, ECANCELED);
    Close(c);
  }
  FClosed.clear();
  FlushLog();
}

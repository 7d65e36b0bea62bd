#include "services/http_workers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "core/support/logger.h"
#include "platform/rtl/format.h"
#include "services/http_server.h"
#include "services/status_xml.h"

namespace {

// The send buffer of a new connection, and the most an answer asks for.
constexpr size_t SendBufferStart = 16384;
constexpr size_t SendBufferMax = 1 << 20;

void ConsumeSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

bool SetCork(int Fd, bool On) {
  int v = On ? 1 : 0;
  return setsockopt(Fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
}

// Builds the answer of a whole request into C.Head and C.Body and logs the
// access line; false when the connection ends without an answer.
bool BuildAnswer(THttpConnection& C, const std::string& DocRoot) {
  const THttpRequest& req = C.Request;
  std::string contentType;
  int code;
  if (C.BadLength) {
    code = 400;
    AppendErrorPage(400, HTTPStatusText(400), C.Body.Data, contentType);
  } else {
    // a client that takes deflate gets text bodies from memory
    code = AnswerHttpRequest(DocRoot, req, C.AcceptDeflate ? SIZE_MAX : HttpSendFileAbove, C.Body, contentType);
  }
  std::string& output = C.Body.Data;

  std::string replyBody;
  size_t skip = 0;
  bool deflate = C.AcceptDeflate && StartsWith(contentType, "t") && output.size() > HttpDeflateAbove;
  if (deflate) {
    uLongf len = compressBound(static_cast<uLong>(output.size()));
    replyBody.resize(len);
    int r = compress2(reinterpret_cast<Bytef*>(replyBody.data()), &len, reinterpret_cast<const Bytef*>(output.data()),
                      static_cast<uLong>(output.size()), Z_DEFAULT_COMPRESSION);
    if (r != Z_OK) {
      Log(LOG_ERR, std::string("compression error:") + zError(r));
      return false;
    }
    replyBody.resize(len);
    skip = 2;  // the zlib header; the deflate data and the Adler-32 trailer go out
  } else {
    replyBody = std::move(output);
  }

  size_t bodySize = replyBody.size() + C.Body.FileSize;
  LogBuffered(LOG_INFO, StrFmt("%s - \"%s %s %s\" %d %d", C.Peer.c_str(), StatusSafeText(req.Method).c_str(),
                               StatusSafeText(req.URI).c_str(), StatusSafeText(req.Protocol).c_str(), code,
                               static_cast<int>(bodySize)));

  std::string& head = C.Head;
  head = "HTTP/1.1 " + std::to_string(code) + "\r\n";
  if (!req.Protocol.empty()) {
    head += "Content-type: " + contentType + "\r\n";
    head += "Content-length: " + std::to_string(bodySize - skip) + "\r\n";
    head += "Connection: close\r\n";
    head += "Date: " + HttpDateNow() + "\r\n";
    head += std::string("Server: kelvad/") + HttpServerVersion + "\r\n";
    head += "Allow: GET\r\n";
    if (deflate) head += "Content-Encoding: deflate\r\n";
    head += "\r\n";
  }
  C.Body.Data = std::move(replyBody);
  C.BodySent = skip;
  // A new connection starts with a small send buffer that grows only as the
  // answer goes out; room for the whole answer at once spares the rounds of
  // waiting for the client to take each part.
  size_t total = C.Head.size() + bodySize - skip;
  if (total > SendBufferStart) {
    int size = static_cast<int>(std::min(total, SendBufferMax));
    setsockopt(C.Fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return true;
}

}  // namespace

void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void LogSendFailure(const THttpConnection& C, int Err) {
  Log(LOG_ERR,
      StrFmt(C.HeadSent < C.Head.size() ? "can't send HTTP response:%s code:%d" : "can't send HTTP document:%s code:%d",
             std::strerror(Err), Err));
}

TSendResult SendAnswer(THttpConnection& C) {
  const std::string& data = C.Body.Data;
  const bool file = C.Body.File >= 0;
  // The head rides in the file's first segment. MSG_MORE would not do it:
  // sendfile pushes what an earlier MSG_MORE held back as a segment of its
  // own; it keeps a cork.
  if (file && !C.Corked && C.FileSent < C.Body.FileSize) C.Corked = SetCork(C.Fd(), true);
  for (;;) {
    ssize_t r;
    if (C.HeadSent < C.Head.size() || C.BodySent < data.size()) {
      iovec iov[2];
      int n = 0;
      if (C.HeadSent < C.Head.size()) iov[n++] = {C.Head.data() + C.HeadSent, C.Head.size() - C.HeadSent};
      if (C.BodySent < data.size()) iov[n++] = {const_cast<char*>(data.data()) + C.BodySent, data.size() - C.BodySent};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(n);
      r = ::sendmsg(C.Fd(), &m, MSG_NOSIGNAL);
      if (r > 0) {
        auto k = static_cast<size_t>(r);
        size_t h = std::min(k, C.Head.size() - C.HeadSent);
        C.HeadSent += h;
        C.BodySent += k - h;
        continue;
      }
    } else if (file && C.FileSent < C.Body.FileSize) {
      auto at = static_cast<off_t>(C.FileSent);
      r = ::sendfile(C.Fd(), C.Body.File, &at, C.Body.FileSize - C.FileSent);
      if (r > 0) {
        C.FileSent += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) {  // the file got shorter than it was when the answer began
        LogSendFailure(C, ENODATA);
        return TSendResult::Failed;
      }
    } else {
      if (C.Corked) C.Corked = !SetCork(C.Fd(), false);
      return TSendResult::Done;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TSendResult::Blocked;
    int err = r < 0 ? errno : EPIPE;
    if (err == EPIPE) ConsumeSigpipe();
    LogSendFailure(C, err);
    return TSendResult::Failed;
  }
}

// ---------------------------------------------------------------- workers

TTCPHttpThrd::TTCPHttpThrd(const std::string& DocRoot, THttpQueue& Queue) : FDocRoot(DocRoot), FQueue(Queue) {}

TTCPHttpThrd::~TTCPHttpThrd() { WaitFor(); }

void TTCPHttpThrd::Execute() {
  BlockSigpipe();
  while (auto c = FQueue.Take()) {
    bool answered = false;
    try {
      answered = BuildAnswer(*c, FDocRoot);
    } catch (const std::exception& e) {
      Log(LOG_ERR, std::string("exception on TTCPHttpThrd.Execute:") + e.what());
    }
    if (answered && SendAnswer(*c) == TSendResult::Blocked) {
      c->Stage = THttpConnection::TStage::Sending;
      FQueue.Return(std::move(c));
      continue;
    }
    // Counted out before the connection closes: a client that has seen the
    // end of its answer never finds it still being answered.
    FQueue.AnswerDone();
    c.reset();  // closes the connection
  }
}

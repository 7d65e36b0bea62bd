#include "services/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "services/status_files.h"
#include "services/status_xml.h"

namespace {

bool StartsWith(const std::string& S, const char* Prefix) { return S.compare(0, std::strlen(Prefix), Prefix) == 0; }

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

}  // namespace

// ---------------------------------------------------------------- helpers

std::string SocketErrorText(const ESocketError& E) { return E.Code() != 0 ? std::strerror(E.Code()) : E.what(); }

EHTTPException::EHTTPException(int Code) : Exception(HTTPStatusText(Code)), FCode(Code) {}

std::string HTTPStatusText(int Code) {
  switch (Code) {
    case 400: return "Bad request";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 408: return "Request timeout";
    case 500: return "Internal server error";
    case 501: return "Not implemented";
    case 502: return "Bad gateway";
    case 503: return "Service unavailable";
    case 504: return "Gateway timeout";
    default: return "Unknown error";
  }
}

std::string MimeType(const std::string& Path) {
  size_t dot = Path.rfind('.');
  size_t slash = Path.rfind('/');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = UpperCase(Path.substr(dot));
  static const struct {
    const char* Ext;
    const char* Type;
  } table[] = {{".TXT", "text/plain"}, {".CSS", "text/css"},       {".RTF", "text/rtf"},  {".XML", "text/xml"},
               {".XSL", "text/xml"},   {".JS", "text/javascript"}, {".GIF", "image/gif"}, {".JPG", "image/jpg"},
               {".JPEG", "image/jpg"}, {".PNG", "image/png"}};
  for (const auto& t : table)
    if (ext == t.Ext) return t.Type;
  return "text/html";
}

std::string ParseQuery(const std::string& Query, const std::string& Name, const std::string& Default) {
  std::vector<std::string> items;
  std::string cur;
  bool quoted = false;
  for (char c : Query) {
    if (c == '"') quoted = !quoted;
    if (c == '&' && !quoted) {
      items.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  items.push_back(Trim(cur));
  for (const std::string& item : items) {
    if (item.compare(0, Name.size(), Name) != 0) continue;
    std::string rest = TrimLeft(item.substr(Name.size()));
    if (rest.empty()) return Default;
    if (rest[0] != '=') continue;
    std::string value = Trim(rest.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return Default;
}

std::string HtmlEscape(const std::string& S) {
  std::string r;
  r.reserve(S.size());
  for (char c : S) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      default: r += c;
    }
  }
  return r;
}

std::string HttpDateText(TDateTime Local, int OffsetMinutes) {
  int a = OffsetMinutes < 0 ? -OffsetMinutes : OffsetMinutes;
  return FormatDateTime("ddd, dd mmm yyyy hh:nn:ss", Local) +
         StrFmt(" %c%02d%02d", OffsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
}

std::string HttpDateNow() {
  TDateTime t = Now();
  TDateParts p = DecodeDateTime(t);
  TDateTime whole = EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Min, p.Sec, 0);
  auto localSecs = static_cast<int64_t>(std::llround((whole - 25569.0) * 86400.0));
  auto offset = static_cast<int>((localSecs - LocalToUtcSeconds(t)) / 60);
  return HttpDateText(t, offset);
}

// ---------------------------------------------------------------- requests

namespace {

// Any failure to open or read the file is answered 404; a read failure of a
// file that opened is logged, as it points at a fault on the server's side.
// A file above SendFileAbove bytes is left open in Body, to go out from it.
void AppendFile(const std::string& FileName, THttpBody& Body, size_t SendFileAbove) {
  struct stat st {};
  // Only regular files: a directory or a device under the root is no document.
  if (stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw EHTTPException(404);
  int fd = open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EHTTPException(404);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw EHTTPException(404);
  }
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > SendFileAbove) {
    Body.File = fd;
    Body.FileSize = static_cast<size_t>(st.st_size);
    return;
  }
  std::string data;
  try {
    ReadDescriptor(fd, FileName, data);
  } catch (const std::exception& e) {
    close(fd);
    Log(LOG_ERR, e.what());
    throw EHTTPException(404);
  }
  close(fd);
  if (Body.Data.empty())
    Body.Data = std::move(data);
  else
    Body.Data += data;
}

void AppendDebugPage(const THttpRequest& Request, std::string& Output) {
  Output += "<html><head><title>Debug information</title></head><body>\r\n";
  Output += "<b>URI:</b><i>" + HtmlEscape(Request.URI) + "</i><br/>\r\n";
  Output += "<b>Headers:</b><br/><ul>\r\n";
  for (const std::string& h : Request.Headers) Output += "<li>" + HtmlEscape(h) + "</li>\r\n";
  Output += "</ul></body></html>\r\n";
}

}  // namespace

THttpBody::~THttpBody() { CloseFile(); }

void THttpBody::CloseFile() {
  if (File >= 0) ::close(File);
  File = -1;
  FileSize = 0;
}

int ProcessHttpRequest(const std::string& DocRoot, const THttpRequest& Request, std::string& Output,
                       std::string& ContentType) {
  THttpBody body;
  body.Data = std::move(Output);
  int code = AnswerHttpRequest(DocRoot, Request, SIZE_MAX, body, ContentType);
  Output = std::move(body.Data);
  return code;
}

int AnswerHttpRequest(const std::string& DocRoot, const THttpRequest& Request, size_t SendFileAbove, THttpBody& Body,
                      std::string& ContentType) {
  std::string& Output = Body.Data;
  int code = 200;
  std::string text;
  try {
    if (Request.Method != "GET") throw EHTTPException(405);
    for (unsigned char c : Request.URI)
      if (c < 0x20) throw EHTTPException(400);
    std::string path = Request.URI;
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    std::string query;
    size_t q = path.find('?');
    if (q != std::string::npos) {
      query = UpperCase(path.substr(q + 1));
      path.erase(q);
    }
    // No part of the path may be hidden or lead out of the root: every
    // segment that starts with "." ("..", ".git", ".htpasswd") is refused.
    size_t start = 0;
    for (;;) {
      size_t end = path.find('/', start);
      if (start < path.size() && path[start] == '.') throw EHTTPException(403);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (path.empty() || path.back() == '/') path += "index.htm";
    ContentType = MimeType(path);
    if (StartsWith(path, "dout")) {
      Body.File = OpenStatFile(StatusKindDevices, Output, StrToIntDef(ParseQuery(query, "THR", "0"), 0), SendFileAbove,
                               Body.FileSize);
    } else if (StartsWith(path, "cout")) {
      Body.File = OpenStatFile(StatusKindLink, Output, 0, SendFileAbove, Body.FileSize);
    } else if (StartsWith(path, "debug")) {
      AppendDebugPage(Request, Output);
    } else {
      AppendFile(DocRoot + path, Body, SendFileAbove);
    }
    return 200;
  } catch (const EHTTPException& e) {
    code = e.Code();
    text = e.what();
  } catch (const std::exception& e) {
    code = 500;
    text = e.what();
  } catch (...) {
    code = 500;
    text = "unknown exception";
  }
  Body.CloseFile();
  return AppendErrorPage(code, text, Output, ContentType);
}

int AppendErrorPage(int Code, const std::string& Text, std::string& Output, std::string& ContentType) {
  std::string t = HtmlEscape(Text);
  Output += StrFmt("<html><head><title>%d %s</title></head><body><h1>%d %s</h1></body>\r\n", Code, t.c_str(), Code,
                   t.c_str());
  ContentType = "text/html";
  return Code;
}

// ---------------------------------------------------------------- connections

// One accepted connection. The listener owns it while its request arrives
// and while the rest of its answer goes out; a worker owns it in between.
struct THttpConnection {
  enum class TStage { Idle, RequestLine, Headers, Body, Answer, Sending };

  std::unique_ptr<TTcpClient> Socket;
  std::string Peer;  // the peer's address without its port
  TStage Stage = TStage::Idle;
  bool Watched = false;  // in the listener's epoll set (one-shot)
  bool Closed = false;
  uint64_t Deadline = 0;      // end of the current wait (MonoMs)
  uint64_t HeadDeadline = 0;  // the head must be whole by then
  std::string Input;          // received, not yet used from InputPos on
  size_t InputPos = 0;
  THttpRequest Request;
  int64_t BodyLeft = -1;  // body bytes still to read; -1: no body
  bool AcceptDeflate = false;
  bool BadLength = false;  // a CONTENT-LENGTH that is no length: answered 400
  std::string Head;        // the answer: what of Head, Body.Data and Body's file
  THttpBody Body;          // has not gone out yet
  size_t HeadSent = 0;
  size_t BodySent = 0;
  size_t FileSent = 0;
  bool Corked = false;  // TCP_CORK holds the head back for the file's first segment
  std::list<std::unique_ptr<THttpConnection>>::iterator Where;  // in the listener's list

  int Fd() const { return Socket->Handle(); }
};

namespace {

enum class TSendResult { Done, Blocked, Failed };

// The send buffer of a new connection, and the most an answer asks for.
constexpr size_t SendBufferStart = 16384;
constexpr size_t SendBufferMax = 1 << 20;

// A CONTENT-LENGTH value: decimal digits only, within 64 bits.
bool ParseContentLength(const std::string& Text, int64_t& Length) {
  if (Text.empty()) return false;
  Length = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    if (Length > (INT64_MAX - (c - '0')) / 10) return false;
    Length = Length * 10 + (c - '0');
  }
  return true;
}

// sendfile has no MSG_NOSIGNAL: the HTTP threads block SIGPIPE, and one that
// a broken connection raised is taken back here.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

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

void LogSendFailure(const THttpConnection& C, int Err) {
  Log(LOG_ERR,
      StrFmt(C.HeadSent < C.Head.size() ? "can't send HTTP response:%s code:%d" : "can't send HTTP document:%s code:%d",
             std::strerror(Err), Err));
}

// Sends what the socket takes of the answer without waiting. A failure is
// logged ("response" while the head is not all out, else "document").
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

// What the listener and the workers share: whole requests waiting for a
// worker, the count of requests being answered, and answers handed back to
// the listener to finish sending.
class THttpQueue {
 public:
  explicit THttpQueue(int WakeFd) : FWakeFd(WakeFd) {}

  // A whole request for the workers.
  void Post(std::unique_ptr<THttpConnection> C) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FWaiting.push_back(std::move(C));
      FWaitingCount.store(FWaiting.size());
    }
    FChanged.notify_one();
  }

  // The next request once fewer than HttpMaxConnections are being answered;
  // nullptr when the queue stops.
  std::unique_ptr<THttpConnection> Take() {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait(g, [&] { return FStop || (!FWaiting.empty() && FAnswering < HttpMaxConnections); });
    if (FStop) return nullptr;
    auto c = std::move(FWaiting.front());
    FWaiting.pop_front();
    FWaitingCount.store(FWaiting.size());
    FAnswering++;
    FAnsweringCount.store(FAnswering);
    return c;
  }

  // An answer is done (sent, or its connection ended).
  void AnswerDone() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FAnswering--;
      FAnsweringCount.store(FAnswering);
    }
    FChanged.notify_one();
  }

  // The rest of an answer goes to the listener.
  void Return(std::unique_ptr<THttpConnection> C) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FReturned.push_back(std::move(C));
    }
    Wake(FWakeFd);
  }

  std::vector<std::unique_ptr<THttpConnection>> TakeReturned() {
    std::lock_guard<std::mutex> g(FLock);
    return std::move(FReturned);
  }

  // Workers end after the request in hand; requests still waiting are
  // returned.
  std::deque<std::unique_ptr<THttpConnection>> Stop() {
    std::deque<std::unique_ptr<THttpConnection>> waiting;
    {
      std::lock_guard<std::mutex> g(FLock);
      FStop = true;
      waiting.swap(FWaiting);
      FWaitingCount.store(0);
    }
    FChanged.notify_all();
    return waiting;
  }

  size_t Waiting() const { return FWaitingCount.load(); }
  int Answering() const { return FAnsweringCount.load(); }

  static void Wake(int Fd) {
    if (Fd < 0) return;
    uint64_t one = 1;
    (void)!::write(Fd, &one, sizeof one);
  }

 private:
  int FWakeFd;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::unique_ptr<THttpConnection>> FWaiting;
  std::vector<std::unique_ptr<THttpConnection>> FReturned;
  int FAnswering = 0;
  bool FStop = false;
  std::atomic<size_t> FWaitingCount{0};
  std::atomic<int> FAnsweringCount{0};
};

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

// ---------------------------------------------------------------- listener

namespace {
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
      std::string failure;
      if (line.empty()) failure = "receive empty HTTP request";
      // method, URI and protocol, split at blanks
      size_t sp = line.find(' ');
      req.Method = Trim(line.substr(0, sp));
      std::string rest = sp == std::string::npos ? std::string() : Trim(line.substr(sp + 1));
      if (failure.empty() && (req.Method.empty() || rest.empty())) failure = "method name and URI not present";
      sp = rest.find(' ');
      req.URI = Trim(rest.substr(0, sp));
      if (sp != std::string::npos) {
        std::string proto = Trim(rest.substr(sp + 1));
        req.Protocol = Trim(proto.substr(0, proto.find(' ')));
      }
      if (failure.empty() && req.URI.empty()) failure = "receive empty URI";
      if (failure.empty() && !req.Protocol.empty() && !StartsWith(req.Protocol, "HTTP/"))
        failure = "receive request with unknown protocol:" + StatusSafeText(req.Protocol);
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
    std::string u = UpperCase(line);
    if (StartsWith(u, "CONTENT-LENGTH:")) {
      int64_t len = 0;
      if (ParseContentLength(Trim(u.substr(15)), len))
        C.BodyLeft = len;
      else
        C.BadLength = true;
    } else if (StartsWith(u, "ACCEPT-ENCODING:") && u.find("DEFLATE") != std::string::npos) {
      C.AcceptDeflate = true;
    }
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

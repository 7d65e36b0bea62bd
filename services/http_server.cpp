#include "services/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/logger.h"
#include "core/time_helpers.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "services/status_files.h"

namespace {

// Waits inside a connection are cut into slices so that a stop is seen soon.
constexpr int WaitSliceMs = 250;
// Bytes handed to the socket at a time.
constexpr size_t SendChunk = 16384;

bool StartsWith(const std::string& S, const char* Prefix) { return S.compare(0, std::strlen(Prefix), Prefix) == 0; }

// The address of a peer without its port.
std::string PeerIP(const TTcpClient& Socket) {
  std::string t = Socket.PeerAddress().Text();
  return t.substr(0, t.rfind(':'));
}

void LogSocketFailure(const char* Format, const ESocketError& E) {
  Log(LOG_ERR, StrFmt(Format, SocketErrorText(E).c_str(), E.Code()));
}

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
  } table[] = {{".TXT", "text/plain"},      {".CSS", "text/css"},  {".RTF", "text/rtf"},  {".XML", "text/xml"},
               {".XSL", "text/xml"},        {".JS", "text/javascript"}, {".GIF", "image/gif"},
               {".JPG", "image/jpg"},       {".JPEG", "image/jpg"}, {".PNG", "image/png"}};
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

void AppendFile(const std::string& FileName, std::string& Output) {
  struct stat st {};
  // Only regular files: a directory or a device under the root is no document.
  if (stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw EHTTPException(404);
  std::string data;
  if (!ReadWholeFile(FileName, data)) throw EHTTPException(404);
  Output += data;
}

void AppendDebugPage(const THttpRequest& Request, std::string& Output) {
  Output += "<html><head><title>Debug information</title></head><body>\r\n";
  Output += "<b>URI:</b><i>" + HtmlEscape(Request.URI) + "</i><br/>\r\n";
  Output += "<b>Headers:</b><br/><ul>\r\n";
  for (const std::string& h : Request.Headers) Output += "<li>" + HtmlEscape(h) + "</li>\r\n";
  Output += "</ul></body></html>\r\n";
}

}  // namespace

int ProcessHttpRequest(const std::string& DocRoot, const THttpRequest& Request, std::string& Output,
                       std::string& ContentType) {
  int code = 200;
  std::string text;
  try {
    if (Request.BadLength) throw EHTTPException(400);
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
      WriteStatToStream(StatusKindDevices, Output, StrToIntDef(ParseQuery(query, "THR", "0"), 0));
    } else if (StartsWith(path, "cout")) {
      WriteStatToStream(StatusKindLink, Output, 0);
    } else if (StartsWith(path, "debug")) {
      AppendDebugPage(Request, Output);
    } else {
      AppendFile(DocRoot + path, Output);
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
  Output += StrFmt("<html><head><title>%d %s</title></head><body><h1>%d %s</h1></body>\r\n", code,
                   HtmlEscape(text).c_str(), code, HtmlEscape(text).c_str());
  ContentType = "text/html";
  return code;
}

// ---------------------------------------------------------------- connection

TTCPHttpThrd::TTCPHttpThrd(const std::string& DocRoot, std::unique_ptr<TTcpClient> Socket)
    : FSocket(std::move(Socket)), FDocRoot(DocRoot) {}

TTCPHttpThrd::~TTCPHttpThrd() {
  Terminate();
  WaitFor();
}

void TTCPHttpThrd::Execute() {
  try {
    Serve();
  } catch (const std::exception& e) {
    Log(LOG_ERR, std::string("exception on TTCPHttpThrd.Execute:") + e.what());
  }
  FSocket->Close();
}

TTCPHttpThrd::TWait TTCPHttpThrd::WaitData(int TimeoutMs) {
  uint64_t deadline = MonoMs() + static_cast<uint64_t>(TimeoutMs);
  for (;;) {
    if (Terminated()) return TWait::Stopped;
    uint64_t now = MonoMs();
    if (now >= deadline) return TWait::TimedOut;
    int w = WaitFd(FSocket->Handle(), false, static_cast<int>(std::min<uint64_t>(deadline - now, WaitSliceMs)));
    if (w != 0) return TWait::Ready;  // data, end of stream or an error the read reports
  }
}

std::string TTCPHttpThrd::ReadLine() {
  std::string line;
  for (;;) {
    size_t lf = FBuffer.find('\n', FBufPos);
    size_t end = lf == std::string::npos ? FBuffer.size() : lf;
    line.append(FBuffer, FBufPos, end - FBufPos);
    FBufPos = lf == std::string::npos ? FBuffer.size() : lf + 1;
    if (lf != std::string::npos) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > HttpMaxLineLength) throw ESocketError(std::strerror(ENOBUFS), ENOBUFS);
      return line;
    }
    // one byte of slack: the CR of a line of the greatest length
    if (line.size() > HttpMaxLineLength + 1) throw ESocketError(std::strerror(ENOBUFS), ENOBUFS);
    TWait w = WaitData(HttpWaitMs);
    if (w == TWait::Stopped) throw ESocketError(std::strerror(ECANCELED), ECANCELED);
    if (w == TWait::TimedOut) throw ESocketError(std::strerror(ETIMEDOUT), ETIMEDOUT);
    char buf[4096];
    int n = FSocket->Receive(buf, sizeof buf, 0);
    if (n == 0) throw ESocketError(std::strerror(ECONNRESET), ECONNRESET);
    FBuffer.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    FBufPos = 0;
  }
}

void TTCPHttpThrd::SkipBody(int64_t Count) {
  auto take = std::min<int64_t>(Count, static_cast<int64_t>(FBuffer.size() - FBufPos));
  FBufPos += static_cast<size_t>(take);
  Count -= take;
  char buf[16384];
  while (Count > 0) {
    TWait w = WaitData(HttpWaitMs);
    if (w == TWait::Stopped) throw ESocketError(std::strerror(ECANCELED), ECANCELED);
    if (w == TWait::TimedOut) throw ESocketError(std::strerror(ETIMEDOUT), ETIMEDOUT);
    int n = FSocket->Receive(buf, static_cast<size_t>(std::min<int64_t>(Count, sizeof buf)), 0);
    if (n == 0) throw ESocketError(std::strerror(ECONNRESET), ECONNRESET);
    if (n > 0) Count -= n;
  }
}

void TTCPHttpThrd::Send(const char* Data, size_t Len) {
  while (Len > 0) {
    uint64_t deadline = MonoMs() + HttpWaitMs;
    for (;;) {
      if (Terminated()) throw ESocketError(std::strerror(ECANCELED), ECANCELED);
      uint64_t now = MonoMs();
      if (now >= deadline) throw ESocketError(std::strerror(ETIMEDOUT), ETIMEDOUT);
      int w = WaitFd(FSocket->Handle(), true, static_cast<int>(std::min<uint64_t>(deadline - now, WaitSliceMs)));
      if (w != 0) break;
    }
    size_t n = std::min(Len, SendChunk);
    FSocket->SendAll(Data, n, HttpWaitMs);
    Data += n;
    Len -= n;
  }
}

void TTCPHttpThrd::Serve() {
  TWait w = WaitData(HttpWaitMs);
  if (w == TWait::Stopped) return;
  if (w == TWait::TimedOut) {
    Log(LOG_ERR, "can't read HTTP request: time out expired");
    return;
  }
  THttpRequest req;
  std::string line;
  try {
    line = ReadLine();
  } catch (const ESocketError& e) {
    LogSocketFailure("can't read HTTP request:%s code:%d", e);
    return;
  }
  if (line.empty()) {
    Log(LOG_ERR, "receive empty HTTP request");
    return;
  }
  // method, URI and protocol, split at blanks
  size_t sp = line.find(' ');
  req.Method = Trim(line.substr(0, sp));
  std::string rest = sp == std::string::npos ? std::string() : Trim(line.substr(sp + 1));
  if (req.Method.empty() || rest.empty()) {
    Log(LOG_ERR, "method name and URI not present");
    return;
  }
  sp = rest.find(' ');
  req.URI = Trim(rest.substr(0, sp));
  if (sp != std::string::npos) {
    std::string proto = Trim(rest.substr(sp + 1));
    req.Protocol = Trim(proto.substr(0, proto.find(' ')));
  }
  if (req.URI.empty()) {
    Log(LOG_ERR, "receive empty URI");
    return;
  }
  int64_t bodyLen = -1;
  bool acceptDeflate = false;
  if (!req.Protocol.empty()) {
    if (!StartsWith(req.Protocol, "HTTP/")) {
      Log(LOG_ERR, "receive request with unknown protocol:" + StatusSafeText(req.Protocol));
      return;
    }
    try {
      for (;;) {
        std::string h = ReadLine();
        if (h.empty()) break;
        if (static_cast<int>(req.Headers.size()) >= HttpMaxHeaderLines)
          throw ESocketError(StrFmt("more than %d header lines", HttpMaxHeaderLines), E2BIG);
        req.Headers.push_back(h);
        std::string u = UpperCase(h);
        if (StartsWith(u, "CONTENT-LENGTH:")) {
          // The number after the colon; anything else (a sign, letters, a
          // value beyond 64 bits) is a bad request, not a request without body.
          const std::string v = Trim(u.substr(15));
          int64_t n = -1;
          auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
          const bool ok = !v.empty() && v[0] != '-' && err == std::errc() && end == v.data() + v.size();
          bodyLen = ok ? n : -1;
          req.BadLength = !ok;
        } else if (StartsWith(u, "ACCEPT-ENCODING:") && u.find("DEFLATE") != std::string::npos) {
          acceptDeflate = true;
        }
      }
    } catch (const ESocketError& e) {
      Log(LOG_ERR, StrFmt("can't read HTTP headers:%s code:%d",
                          e.Code() == E2BIG ? e.what() : SocketErrorText(e).c_str(), e.Code()));
      return;
    }
  }
  if (bodyLen >= 0) {
    try {
      if (bodyLen > HttpMaxBody)
        throw ESocketError(StrFmt("body of %lld bytes above the limit of %lld", static_cast<long long>(bodyLen),
                                  static_cast<long long>(HttpMaxBody)),
                           EFBIG);
      SkipBody(bodyLen);
    } catch (const ESocketError& e) {
      Log(LOG_ERR, StrFmt("can't read HTTP document:%s code:%d",
                          e.Code() == EFBIG ? e.what() : SocketErrorText(e).c_str(), e.Code()));
      return;
    }
  }

  std::string output, contentType;
  int code = ProcessHttpRequest(FDocRoot, req, output, contentType);

  std::string replyBody;
  size_t skip = 0;
  bool deflate = acceptDeflate && StartsWith(contentType, "t") && output.size() > HttpDeflateAbove;
  if (deflate) {
    uLongf len = compressBound(static_cast<uLong>(output.size()));
    replyBody.resize(len);
    int r = compress2(reinterpret_cast<Bytef*>(replyBody.data()), &len,
                      reinterpret_cast<const Bytef*>(output.data()), static_cast<uLong>(output.size()),
                      Z_DEFAULT_COMPRESSION);
    if (r != Z_OK) {
      Log(LOG_ERR, std::string("compression error:") + zError(r));
      return;
    }
    replyBody.resize(len);
    skip = 2;  // the zlib header; the deflate data and the Adler-32 trailer go out
  } else {
    replyBody = std::move(output);
  }

  Log(LOG_INFO, StrFmt("%s - \"%s %s %s\" %d %d", PeerIP(*FSocket).c_str(), StatusSafeText(req.Method).c_str(),
                       StatusSafeText(req.URI).c_str(), StatusSafeText(req.Protocol).c_str(), code,
                       static_cast<int>(replyBody.size())));

  std::string head = "HTTP/1.1 " + std::to_string(code) + "\r\n";
  if (!req.Protocol.empty()) {
    head += "Content-type: " + contentType + "\r\n";
    head += "Content-length: " + std::to_string(replyBody.size() - skip) + "\r\n";
    head += "Connection: close\r\n";
    head += "Date: " + HttpDateNow() + "\r\n";
    head += std::string("Server: kelvad/") + HttpServerVersion + "\r\n";
    head += "Allow: GET\r\n";
    if (deflate) head += "Content-Encoding: deflate\r\n";
    head += "\r\n";
  }
  try {
    Send(head.data(), head.size());
  } catch (const ESocketError& e) {
    LogSocketFailure("can't send HTTP response:%s code:%d", e);
    return;
  }
  try {
    Send(replyBody.data() + skip, replyBody.size() - skip);
  } catch (const ESocketError& e) {
    LogSocketFailure("can't send HTTP document:%s code:%d", e);
  }
}

// ---------------------------------------------------------------- listener

TTCPHttpDaemon::TTCPHttpDaemon(const std::string& ListenAddr, const std::string& PortText,
                               const std::string& DocRoot)
    : FListenAddr(ListenAddr), FPortText(PortText), FDocRoot(DocRoot) {
  if (FDocRoot.empty() || FDocRoot.back() != '/') FDocRoot += '/';
  OpenListener();
}

TTCPHttpDaemon::~TTCPHttpDaemon() {
  Terminate();
  WaitFor();
  StopConnections();
  FListen.reset();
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
  return true;
}

void TTCPHttpDaemon::SetRetryInterval(int Ms) {
  FRetryMs = Ms;
  FNextTry = MonoMs() + static_cast<uint64_t>(Ms);
}

int TTCPHttpDaemon::ActiveConnections() const {
  std::lock_guard<std::mutex> g(FConnLock);
  int n = 0;
  for (const auto& c : FConnections)
    if (!c->Finished()) ++n;
  return n;
}

void TTCPHttpDaemon::Execute() {
  while (!Terminated()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      Log(LOG_ERR, std::string("exception on TTCPHttpDaemon.Execute:") + e.what());
    } catch (...) {
      Log(LOG_ERR, "unknown exception on TTCPHttpDaemon.Execute");
    }
  }
  StopConnections();
}

void TTCPHttpDaemon::Pass() {
  Reap();
  uint64_t now = MonoMs();
  if (!FListen && now >= FNextTry) OpenListener();
  // Wait up to 1000 ms for a connection, for the first bytes of an idle one,
  // or for the end of its wait.
  int timeout = 1000;
  if (!FListen) timeout = static_cast<int>(std::min<uint64_t>(FNextTry > now ? FNextTry - now : 0, 1000));
  std::vector<pollfd> fds;
  bool acceptNow = FListen && now >= FAcceptPauseUntil;
  if (acceptNow) fds.push_back({FListen->Handle(), POLLIN, 0});
  for (const TIdle& i : FIdle) {
    fds.push_back({i.Socket->Handle(), POLLIN, 0});
    timeout = static_cast<int>(std::min<uint64_t>(timeout, i.Deadline > now ? i.Deadline - now : 0));
  }
  int r = fds.empty() ? poll(nullptr, 0, timeout) : poll(fds.data(), fds.size(), timeout);
  if (r < 0) return;  // a signal: the next pass waits again
  if (Terminated()) return;
  Reap();
  // Idle connections whose first bytes came get their thread; those whose
  // wait ran out are dropped.
  size_t base = acceptNow ? 1 : 0;
  now = MonoMs();
  std::deque<TIdle> waiting;
  for (size_t k = 0; k < FIdle.size(); ++k) {
    if (fds[base + k].revents != 0) {
      HandOver(std::move(FIdle[k].Socket));
    } else if (now >= FIdle[k].Deadline) {
      Log(LOG_ERR, "can't read HTTP request: time out expired");
    } else {
      waiting.push_back(std::move(FIdle[k]));
    }
  }
  FIdle = std::move(waiting);
  if (acceptNow && fds[0].revents != 0) AcceptWaiting();
}

void TTCPHttpDaemon::AcceptWaiting() {
  for (int k = 0; k < 64; ++k) {
    std::unique_ptr<TTcpClient> c;
    try {
      c = FListen->Accept(0);
    } catch (const ESocketError& e) {
      LogSocketFailure("Accept() failure:%s code:%d", e);
      // no descriptors left and the like: accepting again at once would fail
      // the same way, so the listener leaves the queue alone for a second
      FAcceptPauseUntil = MonoMs() + 1000;
      return;
    }
    if (!c) return;
    if (FIdle.size() >= HttpMaxIdle) {
      Log(LOG_ERR, "too many idle HTTP connections: connection from " + PeerIP(*FIdle.front().Socket) + " closed");
      FIdle.pop_front();
    }
    FIdle.push_back({std::move(c), MonoMs() + HttpWaitMs});
  }
}

void TTCPHttpDaemon::HandOver(std::unique_ptr<TTcpClient> Socket) {
  if (ActiveConnections() >= HttpMaxConnections) {
    Log(LOG_ERR, "too many HTTP connections: connection from " + PeerIP(*Socket) + " closed");
    return;
  }
  std::string peer = PeerIP(*Socket);
  try {
    auto t = std::make_unique<TTCPHttpThrd>(FDocRoot, std::move(Socket));
    t->Start();
    std::lock_guard<std::mutex> g(FConnLock);
    FConnections.push_back(std::move(t));
  } catch (const std::exception& e) {
    // no thread to be had: the connection is closed, the listener goes on
    Log(LOG_ERR, "can't start HTTP connection thread for " + peer + ":" + e.what());
  }
}

void TTCPHttpDaemon::Reap() {
  std::vector<std::unique_ptr<TTCPHttpThrd>> done;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    for (auto& c : FConnections)
      if (c->Finished()) done.push_back(std::move(c));
    FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), nullptr), FConnections.end());
  }
  // done's destructors join the finished threads
}

void TTCPHttpDaemon::StopConnections() {
  FIdle.clear();
  std::vector<std::unique_ptr<TTCPHttpThrd>> all;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    all.swap(FConnections);
  }
  for (auto& c : all) c->Terminate();
  for (auto& c : all) c->WaitFor();
}

// The daemon's small HTTP server: GET only. "dout" answers a polling line's
// device status file, "cout" the link status file, "debug" a page echoing the
// request, any other path a file under the document root. Text bodies above
// 256 bytes go out deflated when the client accepts it.
//
// TTCPHttpDaemon listens and accepts. A new connection waits in the listener
// (no thread yet) until its first bytes arrive; only then does it get a
// TTCPHttpThrd, which reads one request, answers it, logs one access line and
// closes. At most HttpMaxConnections connection threads run at once; idle
// connections, headers and request bodies are bounded too, so no client can
// exhaust the daemon's threads or memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/program_info.h"
#include "platform/net/socket.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/thread.h"

constexpr const char* HttpServerVersion = KELVA_PROGRAM_VERSION;
// Longest request or header line, without its line end.
constexpr size_t HttpMaxLineLength = 1024;
// Every single wait of a connection (for a line, body bytes, room to send).
constexpr int HttpWaitMs = 20000;
// Header lines a request may have.
constexpr int HttpMaxHeaderLines = 100;
// A request body up to this size is read and discarded; a longer one ends
// the connection without an answer.
constexpr int64_t HttpMaxBody = 1 << 20;
// Connection threads at once; a connection beyond them is closed at once.
constexpr int HttpMaxConnections = 32;
// Accepted connections waiting for their first bytes; beyond them the
// oldest is closed.
constexpr size_t HttpMaxIdle = 256;
// Bodies of text types longer than this are deflated when accepted.
constexpr size_t HttpDeflateAbove = 256;

// A refusal with an HTTP status code; its message is the code's status text.
class EHTTPException : public Exception {
 public:
  explicit EHTTPException(int Code);
  int Code() const { return FCode; }

 private:
  int FCode;
};

// "Not found" for 404 ... "Unknown error" for codes without a text.
std::string HTTPStatusText(int Code);
// The content type by the extension of Path (upper-cased, compared exactly);
// "text/html" for any other extension or none.
std::string MimeType(const std::string& Path);
// The value of Name in a query "a=1&b=2" (a "&" inside double quotes does
// not cut); Default when it is absent or has no "=".
std::string ParseQuery(const std::string& Query, const std::string& Name, const std::string& Default);
// "&", "<", ">" and the double quote as HTML entities.
std::string HtmlEscape(const std::string& S);
// A local time in RFC 822 form with the offset of local time from UTC in
// minutes: "Thu, 05 Mar 2026 07:08:09 +0300".
std::string HttpDateText(TDateTime Local, int OffsetMinutes);
// The current local time (Now) in that form, with the system's offset.
std::string HttpDateNow();

// One request as read from the connection.
struct THttpRequest {
  std::string Method;
  std::string URI;
  std::string Protocol;              // empty: the request line named none
  std::vector<std::string> Headers;  // as received
  bool BadLength = false;            // a Content-Length that is no number in range: answered 400
};

// Answers a request: fills Output (appends) and ContentType and returns the
// status code. Refusals and failures give an HTML error page with their code.
int ProcessHttpRequest(const std::string& DocRoot, const THttpRequest& Request, std::string& Output,
                       std::string& ContentType);

// The text of a socket failure for the log: the system's text of its code,
// or its message when it has none.
std::string SocketErrorText(const ESocketError& E);

// One connection: reads one request, answers it, logs the access line and
// closes. Every wait also ends when the thread is asked to terminate.
class TTCPHttpThrd : public TThread {
 public:
  TTCPHttpThrd(const std::string& DocRoot, std::unique_ptr<TTcpClient> Socket);
  ~TTCPHttpThrd() override;

 protected:
  void Execute() override;

 private:
  enum class TWait { Ready, TimedOut, Stopped };
  TWait WaitData(int TimeoutMs);
  // Reads one line without its line end; raises ESocketError on a time-out,
  // a closed connection, a line above HttpMaxLineLength or a stop.
  std::string ReadLine();
  // Reads and drops Count bytes of body.
  void SkipBody(int64_t Count);
  void Send(const char* Data, size_t Len);
  void Serve();

  std::unique_ptr<TTcpClient> FSocket;
  std::string FBuffer;  // bytes received and not yet used
  size_t FBufPos = 0;
  std::string FDocRoot;
};

// The listener. The first attempt to listen is made by the constructor; when
// creating, binding or listening fails, the socket is closed, the failure is
// logged and Execute tries again every retry interval until it is stopped.
// Stopping (Terminate, WaitFor or the destructor) closes idle connections and
// waits for the connection threads, each of which ends within a few seconds.
class TTCPHttpDaemon : public TThread {
 public:
  TTCPHttpDaemon(const std::string& ListenAddr, const std::string& PortText, const std::string& DocRoot);
  ~TTCPHttpDaemon() override;

  // The port listened on; 0 while not listening.
  uint16_t BoundPort() const { return FBoundPort.load(); }
  const std::string& DocRoot() const { return FDocRoot; }
  // Time between attempts to listen (default 5000 ms); set before Start.
  void SetRetryInterval(int Ms);
  // Connection threads not yet finished.
  int ActiveConnections() const;

 protected:
  void Execute() override;

 private:
  struct TIdle {
    std::unique_ptr<TTcpClient> Socket;
    uint64_t Deadline;  // MonoMs
  };
  bool OpenListener();
  void Pass();
  void AcceptWaiting();
  void HandOver(std::unique_ptr<TTcpClient> Socket);
  void Reap();
  void StopConnections();

  std::string FListenAddr;
  std::string FPortText;
  std::string FDocRoot;
  std::unique_ptr<TTcpListener> FListen;  // null while not listening
  std::atomic<uint16_t> FBoundPort{0};
  int FRetryMs = 5000;
  uint64_t FNextTry = 0;
  uint64_t FAcceptPauseUntil = 0;
  std::string FLastFailure;  // the last listening failure logged
  std::deque<TIdle> FIdle;
  mutable std::mutex FConnLock;  // guards FConnections
  std::vector<std::unique_ptr<TTCPHttpThrd>> FConnections;
};

// The daemon's small HTTP server: GET only. "dout" answers a polling line's
// device status file, "cout" the link status file, "debug" a page echoing the
// request, any other path a file under the document root. Text bodies above
// 256 bytes go out deflated when the client accepts it.
//
// TTCPHttpDaemon is one thread that accepts connections and receives their
// requests without waiting on any single client. A whole request goes to a
// fixed pool of HttpWorkerThreads TTCPHttpThrd workers, made when the
// listener starts, which answer it, log the access line and send what the
// socket takes at once; the listener sends the rest as the client takes it
// and closes the connection. So a client that sends its request or reads its
// answer slowly never holds a worker. The head of a request must arrive
// within one deadline from its first byte; connections, request lines,
// headers and bodies are bounded, so no client can exhaust the daemon's
// threads or memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/support/program_info.h"
#include "platform/net/socket.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/thread.h"

constexpr const char* HttpServerVersion = KELVA_PROGRAM_VERSION;
// Longest request or header line, without its line end.
constexpr size_t HttpMaxLineLength = 1024;
// Every single wait of a connection (for its first bytes, body bytes, room
// to send).
constexpr int HttpWaitMs = 20000;
// The request line and the headers must all arrive within this from the
// request's first byte (the listener's default; see SetHeadDeadline).
constexpr int HttpHeadDeadlineMs = 20000;
// Header lines a request may have.
constexpr int HttpMaxHeaderLines = 100;
// A request body up to this size is read and discarded; a longer one ends
// the connection without an answer.
constexpr int64_t HttpMaxBody = 1 << 20;
// Requests answered at once (in a worker or their answer being sent); a
// whole request beyond them waits until one is done.
constexpr int HttpMaxConnections = 32;
// Connections whose request is still arriving or waits for a worker; beyond
// them the oldest one still arriving is closed.
constexpr size_t HttpMaxIdle = 256;
// Worker threads that answer requests.
constexpr int HttpWorkerThreads = 4;
// Bodies of text types longer than this are deflated when accepted.
constexpr size_t HttpDeflateAbove = 256;
// Documents and status files longer than this go out straight from the file
// (unless they are to be deflated); shorter ones are read whole first.
constexpr size_t HttpSendFileAbove = 65536;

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
};

// Answers a request: fills Output (appends) and ContentType and returns the
// status code. Refusals and failures give an HTML error page with their code.
int ProcessHttpRequest(const std::string& DocRoot, const THttpRequest& Request, std::string& Output,
                       std::string& ContentType);

// The body of an answer: Data, then, when File is open, the first FileSize
// bytes of that file, sent from it as they are.
struct THttpBody {
  std::string Data;
  int File = -1;  // owned
  size_t FileSize = 0;

  THttpBody() = default;
  ~THttpBody();
  THttpBody(const THttpBody&) = delete;
  THttpBody& operator=(const THttpBody&) = delete;
  void CloseFile();
};

// ProcessHttpRequest with a body that may stay in its file: a document or
// status file of more than SendFileAbove bytes is left open in Body.
int AnswerHttpRequest(const std::string& DocRoot, const THttpRequest& Request, size_t SendFileAbove, THttpBody& Body,
                      std::string& ContentType);

// Appends the error page of Code with Text ("<html><head><title>404 Not
// found</title>..."), sets ContentType to "text/html" and returns Code.
int AppendErrorPage(int Code, const std::string& Text, std::string& Output, std::string& ContentType);

// The text of a socket failure for the log: the system's text of its code,
// or its message when it has none.
std::string SocketErrorText(const ESocketError& E);

struct THttpConnection;
class THttpQueue;

// One worker of the pool: takes whole requests from the listener, answers
// them, logs the access line and sends what the socket takes at once; the
// rest of an answer goes back to the listener. Ends when the queue stops,
// after the request in hand.
class TTCPHttpThrd : public TThread {
 public:
  TTCPHttpThrd(const std::string& DocRoot, THttpQueue& Queue);
  ~TTCPHttpThrd() override;

 protected:
  void Execute() override;

 private:
  std::string FDocRoot;
  THttpQueue& FQueue;  // borrowed: the listener's
};

// The listener. The first attempt to listen is made by the constructor; when
// creating, binding or listening fails, the socket is closed, the failure is
// logged and Execute tries again every retry interval until it is stopped.
// Stopping (Terminate and WaitFor, or the destructor) closes the connections
// still sending their request, waits for the workers to finish the requests
// in hand, and closes every connection whose answer is not yet sent.
class TTCPHttpDaemon : public TThread {
 public:
  TTCPHttpDaemon(const std::string& ListenAddr, const std::string& PortText, const std::string& DocRoot);
  ~TTCPHttpDaemon() override;

  // The port listened on; 0 while not listening.
  uint16_t BoundPort() const { return FBoundPort.load(); }
  const std::string& DocRoot() const { return FDocRoot; }
  // Time between attempts to listen (default 5000 ms); set before Start.
  void SetRetryInterval(int Ms);
  // Time a request head may take from its first byte (default
  // HttpHeadDeadlineMs); set before Start.
  void SetHeadDeadline(int Ms) { FHeadDeadlineMs = Ms; }
  // Requests being answered: in a worker or their answer being sent.
  int ActiveConnections() const;
  // Connections whose request has begun to arrive and is not yet whole.
  int ReadingConnections() const { return FReading.load(); }

 protected:
  void Execute() override;
  // Wakes the listener's wait.
  void TerminateRequested() override;

 private:
  using TConnList = std::list<std::unique_ptr<THttpConnection>>;
  enum class TReadResult { More, Whole, Ended };
  bool OpenListener();
  void Watch(int Fd, uint32_t Events, void* Tag, bool Known);
  void Pass();
  void AcceptWaiting();
  void Receive(THttpConnection& C);
  TReadResult TakeInput(THttpConnection& C);
  void ReadFailed(THttpConnection& C, int Err, const std::string& Text = "");
  void Dispatch(THttpConnection& C);
  void TakeReturned();
  void SendRest(THttpConnection& C);
  void SetDeadline(THttpConnection& C, uint64_t At);
  void Expire();
  void Close(THttpConnection& C);
  void StopAll();

  std::string FListenAddr;
  std::string FPortText;
  std::string FDocRoot;
  std::unique_ptr<TTcpListener> FListen;  // null while not listening
  std::atomic<uint16_t> FBoundPort{0};
  int FRetryMs = 5000;
  int FHeadDeadlineMs = HttpHeadDeadlineMs;
  uint64_t FNextTry = 0;
  uint64_t FAcceptPauseUntil = 0;
  bool FListenWatched = false;
  std::string FLastFailure;  // the last listening failure logged
  int FEpoll = -1;
  int FWake = -1;  // eventfd: workers hand answers back, the destructor stops
  std::unique_ptr<THttpQueue> FQueue;
  std::vector<std::unique_ptr<TTCPHttpThrd>> FWorkers;
  TConnList FReceiving;  // oldest first
  TConnList FSending;
  std::vector<std::unique_ptr<THttpConnection>> FClosed;  // freed at the end of a pass
  std::atomic<int> FReading{0};
  uint64_t FNextExpiry = 0;
  uint64_t FNextFlush = 0;
  // Connections were served since the last flush of the log, so access
  // lines may wait in its buffer: the listener wakes for the next flush.
  bool FFlushOwed = false;
};

// What the HTTP server's own files share: one accepted connection, as the
// listener, the request reader and the workers hand it on, and the prefix
// test of request and answer texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "platform/net/socket.h"
#include "services/http_server.h"

inline bool StartsWith(const std::string& S, const char* Prefix) {
  return S.compare(0, std::strlen(Prefix), Prefix) == 0;
}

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

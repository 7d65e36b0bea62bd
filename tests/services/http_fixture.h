// A running HTTP listener on 127.0.0.1 (port 0) with a temporary document
// root and status directory, on a fake clock; raw-socket clients.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/support/logger.h"
#include "platform/net/socket.h"
#include "platform/rtl/datetime.h"
#include "services/http_server.h"
#include "tests/services/status_fixture.h"

class THttpTest : public TStatusRootTest {
 protected:
  void SetUp() override {
    TStatusRootTest::SetUp();
    FDocRoot = FRoot + "/htdocs";  // without "/": the listener adds it
    std::filesystem::create_directories(FDocRoot + "/sub");
    FLog = std::make_unique<TLogCapture>();
    FGuard = std::make_unique<TClockGuard>(&FClock);
    FDaemon = std::make_unique<TTCPHttpDaemon>("127.0.0.1", "0", FDocRoot);
    FDaemon->Start();
    FPort = FDaemon->BoundPort();
    ASSERT_NE(FPort, 0);
  }
  void TearDown() override {
    FDaemon.reset();
    FGuard.reset();
    FLog.reset();
    TStatusRootTest::TearDown();
  }

  std::string Doc(const std::string& Name) const { return FDocRoot + "/" + Name; }

  std::unique_ptr<TTcpClient> Connect(uint16_t Port = 0) {
    auto c = std::make_unique<TTcpClient>();
    c->Connect("127.0.0.1", Port ? Port : FPort, 5000);
    return c;
  }

  // A client that asks for Uri and reads nothing of the answer yet. An
  // answer above the socket buffers (4 MB at most for sending on Linux, and
  // the receive buffer grows only as the client reads) cannot go out at once.
  std::unique_ptr<TTcpClient> SlowReader(const std::string& Uri) {
    auto c = Connect();
    std::string req = "GET " + Uri + " HTTP/1.1\r\n\r\n";
    c->SendAll(req.data(), req.size(), 5000);
    return c;
  }

  // Everything the server sends until it closes (at most 10 s of silence).
  static std::string ReadAll(TTcpClient& C) {
    std::string data;
    char buf[8192];
    try {
      for (;;) {
        int n = C.Receive(buf, sizeof buf, 10000);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    } catch (const ESocketError&) {
      // a reset ends the answer as well
    }
    return data;
  }

  std::string Ask(const std::string& Request, uint16_t Port = 0) {
    auto c = Connect(Port);
    c->SendAll(Request.data(), Request.size(), 5000);
    return ReadAll(*c);
  }

  // The Date line for the fake clock's time (the offset stays the start's).
  std::string DateText() const { return HttpDateText(const_cast<TFakeClock&>(FClock).Now(), FOffset); }

  // The expected answer to a request with a protocol.
  std::string Response(int Code, const std::string& Type, const std::string& Body, bool Deflate = false) const {
    std::string r = "HTTP/1.1 " + std::to_string(Code) + "\r\n";
    r += "Content-type: " + Type + "\r\n";
    r += "Content-length: " + std::to_string(Body.size()) + "\r\n";
    r += "Connection: close\r\n";
    r += "Date: " + DateText() + "\r\n";
    r += "Server: kelvad/2.90\r\n";
    r += "Allow: GET\r\n";
    if (Deflate) r += "Content-Encoding: deflate\r\n";
    return r + "\r\n" + Body;
  }

  static std::string ErrorPage(int Code, const std::string& Text) {
    std::string c = std::to_string(Code);
    return "<html><head><title>" + c + " " + Text + "</title></head><body><h1>" + c + " " + Text +
           "</h1></body>\r\n";
  }

  // Waits (at most 10 s) until Done holds, moving the fake clock by Step ms
  // between looks.
  template <class F>
  bool WaitUntil(F Done, int64_t Step = 0) {
    for (int k = 0; k < 400; ++k) {
      if (Done()) return true;
      if (Step) FClock.Advance(Step);
      WaitFd(-1, false, 25);
    }
    return Done();
  }

  // The local time of an instant and its offset from UTC in minutes, by the
  // machine's time zone.
  static TDateTime LocalOf(time_t Utc, int& OffsetMinutes) {
    struct tm t = {};
    localtime_r(&Utc, &t);
    OffsetMinutes = static_cast<int>(t.tm_gmtoff / 60);
    return EncodeDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0);
  }

  int FOffset = 0;
  TDateTime FStart = LocalOf(1772694489, FOffset);  // 2026-03-05 07:08:09 UTC
  TFakeClock FClock{FStart};
  std::unique_ptr<TClockGuard> FGuard;
  std::unique_ptr<TLogCapture> FLog;
  std::string FDocRoot;
  std::unique_ptr<TTCPHttpDaemon> FDaemon;
  uint16_t FPort = 0;
};

// Shared pieces of the upstream link tests: a fake clock that records
// sleeps, a recording command runner, and a link that records every status
// it reports and serves channel nodes from a table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channels/channel.h"
#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "platform/rtl/clock.h"
#include "services/command_runner.h"
#include "services/vq_client.h"

class TRecordingClock : public TFakeClock {
 public:
  void SleepMs(int32_t ms) override {
    {
      std::lock_guard<std::mutex> g(FLock);
      FSleeps.push_back(ms);
    }
    TFakeClock::SleepMs(ms);
  }
  int CountSleeps(int32_t ms) {
    std::lock_guard<std::mutex> g(FLock);
    return static_cast<int>(std::count(FSleeps.begin(), FSleeps.end(), ms));
  }

 private:
  std::mutex FLock;
  std::vector<int32_t> FSleeps;
};

class TRecordingRunner : public ICommandRunner {
 public:
  int Result = 0;
  int Run(const std::string& Command) override {
    std::lock_guard<std::mutex> g(FLock);
    FCommands.push_back(Command);
    return Result;
  }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> g(FLock);
    return FCommands;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FCommands;
};

class TTestLink : public TVQClient {
 public:
  using TVQClient::TVQClient;
  std::vector<TVQClientStatus> Statuses() {
    std::lock_guard<std::mutex> g(FStatLock);
    return FStatuses;
  }
  TVQClientStatus LastStatus() {
    std::lock_guard<std::mutex> g(FStatLock);
    return FStatuses.empty() ? TVQClientStatus{} : FStatuses.back();
  }

 protected:
  void StatusNotify(const TVQClientStatus& S) override {
    std::lock_guard<std::mutex> g(FStatLock);
    FStatuses.push_back(S);
  }

 private:
  std::mutex FStatLock;
  std::vector<TVQClientStatus> FStatuses;
};

// Adds channel Address (">A1.A2.A3.A4:type,addr") named Name to List.
inline void AddChannel(TChannelList& List, const std::string& Line, const std::string& Name) {
  TChannel* c = List.AddChannelLine(Line);
  ASSERT_NE(c, nullptr) << Line << ": " << List.ErrorText();
  c->SetName(Name);
}

inline TVQData Value(uint16_t A1, uint8_t Fill = 0) {
  TVQData d;
  d.A1 = A1;
  d.A2 = 2;
  d.A3 = 3;
  d.A4 = 4;
  d.DType = 6;
  d.State = 0;
  d.Value.fill(Fill);
  return d;
}

constexpr double kSecond = 1.0 / 86400.0;

// Waits on real time, in short steps, until Pred holds or Ms passed.
inline bool WaitUntil(const std::function<bool()>& Pred, int Ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Fake time, a recording clock setter (the machine's clock is never set), a
// log capture and a recording command runner around one link.
class TLinkTestBase : public ::testing::Test {
 protected:
  TRecordingClock clock;
  TClockGuard guard{&clock};
  TRecordingClockSetter setter;
  TClockSetterGuard setterGuard{&setter};
  TLogCapture log;
  TRecordingRunner runner;
  std::vector<std::unique_ptr<TChannelList>> channels;  // outlive the link
  std::unique_ptr<TTestLink> link;

  // A new empty channel list registered as line Line (1-based).
  TChannelList& AddLine(int Line) {
    channels.push_back(TChannelList::CreateEmpty(nullptr));
    link->SetLineChannels(Line, channels.back().get());
    return *channels.back();
  }

  void MakeLink(int Lines, const TVQSettings& S, std::unique_ptr<IVQTransport> Transport) {
    link = std::make_unique<TTestLink>(Lines, std::move(Transport));
    link->ApplySettings(S);
    link->SetCommandRunner(&runner);
  }
};

// The upstream link over TCP on 127.0.0.1 against the simulated VQ server.
// Intervals run on fake time; socket waits are real and bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "services/kelva_vq_client.h"
#include "services/vq_client.h"
#include "sim/vq_server.h"
#include "tests/services/status_fixture.h"
#include "tests/services/vq_link_fixture.h"

namespace {

// Drives a real link thread over loopback TCP and compares what the simulated server recorded with
// the link's log, statuses and queues. A test takes Settings, builds the link with Make, and only
// then calls Resume, so options, channels and early values are in place before the thread runs.
// From there the test and the link are separate threads, so results are polled with a time limit
// rather than read once. Reconnect pauses and check intervals go by the fake clock, which a test
// can push forward, while Timeout is spent in real milliseconds. The link has to stop before the
// simulator is destroyed.
class VQLinkSimTest : public TLinkTestBase {
 protected:
  // Held by pointer so that a test can swap in a server built differently. It is destroyed before
  // the link, which belongs to the base class.
  std::unique_ptr<vqsim::TVQSimServer> sim = std::make_unique<vqsim::TVQSimServer>();

  // Reads the port from the current simulator, so a test that replaces sim must do so before
  // calling this.
  TVQSettings Settings() {
    TVQSettings s;
    s.Host = "127.0.0.1";
    s.Port = sim->Port();
    s.Login = "dispatch";
    s.Password = "pw";
    s.Timeout = 2000;
    s.CheckInterval = 0;
    s.SetClock = false;
    return s;
  }
  // Passes no transport, so the link talks over real sockets instead of the in-memory fake.
  void Make(int Lines, const TVQSettings& S) { MakeLink(Lines, S, nullptr); }
  bool WaitLog(int Priority, const std::string& Text, int Ms = 10000) {
    return WaitUntil([&] { return log.Contains(Priority, Text); }, Ms);
  }
  // The login ends by purging what the server sent so far: a value that
  // reaches the server shows the link is in its cycle, where what the
  // server sends from then on is read.
  bool InCycle() {
    // Counted before the push, so a value that arrives at once is not missed. The probe, with A1
    // 65535, stays in the server's list, and later counts must include it.
    size_t before = sim->Values().size();
    link->PushData(Value(65535));
    return WaitUntil([&] { return sim->Values().size() > before; });
  }
  void TearDown() override {
    // The link is null when a test ends before Make. Otherwise its thread must end here, because
    // sim is freed before the base class frees the link.
    if (link) link->TerminateLink();
  }
};

TEST_F(VQLinkSimTest, LoginThenStatisticsOnceAndValuesWithClientId) {
  sim->SetClientID(42);
  Make(2, Settings());
  link->SetDeviceStat(2, 12, "Version 2.90 [linux x86]");
  // Pushed before Resume, so the records wait in the queue until the login is done. Address and
  // fill byte are both i: the third record has A1 3 and sixteenth value byte 3, which ties each
  // payload to its address and shows that order is kept.
  for (uint16_t i = 1; i <= 20; ++i) link->PushData(Value(i, static_cast<uint8_t>(i)));
  link->Resume();
  ASSERT_TRUE(WaitUntil([&] { return sim->Values().size() == 20; }));
  EXPECT_TRUE(log.Contains(LOG_INFO, "connected to VQServer(3.17), ID=42"));
  auto logins = sim->Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Byte1, 2);
  EXPECT_EQ(logins[0].Login, "dispatch");
  EXPECT_EQ(logins[0].Password, "pw");
  EXPECT_EQ(logins[0].Major, 2);
  EXPECT_EQ(logins[0].Minor, 90);
  EXPECT_TRUE(logins[0].ReservedZero);
  auto stats = sim->Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Lines, 2);
  EXPECT_EQ(stats[0].Devices, 12);
  EXPECT_TRUE(stats[0].ReservedZero);
  EXPECT_EQ(stats[0].Version, "Version 2.90 [linux x86]");
  auto values = sim->Values();
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].ClientID, 42);
    // With SetClock off the link leaves the time stamp at zero; the polling test, with SetClock
    // on, expects the current time instead.
    EXPECT_EQ(values[i].Time, 0.0);
    EXPECT_EQ(values[i].A1, i + 1);
    EXPECT_EQ(values[i].A4, 4);
    EXPECT_EQ(values[i].DType, 6);
    EXPECT_EQ(values[i].Value[15], i + 1);
    EXPECT_EQ(values[i].Reserved, 0);
  }
  EXPECT_TRUE(sim->Errors().empty());

  // After the server drops the connection the link logs in again; the
  // statistics are not sent a second time.
  sim->DropConnection();
  ASSERT_TRUE(WaitUntil([&] { return sim->Logins().size() == 2; }));
  EXPECT_TRUE(WaitLog(LOG_ERR, "VQClient:recv: Connection reset by peer, code:104"));
  link->PushData(Value(77));
  ASSERT_TRUE(WaitUntil([&] { return sim->Values().size() == 21; }));
  // Looked at only after value 77 has come through the new connection, so statistics repeated
  // ahead of it would already be counted.
  EXPECT_EQ(sim->Stats().size(), 1u);
  // One lost connection costs exactly one reconnect pause, and that pause is slept on the fake
  // clock.
  EXPECT_EQ(clock.CountSleeps(VQ_RECONNECT_MS), 1);
}

// A value queued while the link waits for input ends that wait and goes out
// at once; here the wait would otherwise last ten minutes.
TEST_F(VQLinkSimTest, ValueQueuedDuringTheWaitForInputGoesOutAtOnce) {
  Make(1, Settings());
  // Far longer than the 10 s WaitUntil allows, so the test can pass only if PushData itself ends
  // the wait. It is set before Resume, while no thread reads it yet.
  link->ReceiveWaitMs = 600000;
  link->Resume();
  ASSERT_TRUE(InCycle());
  for (uint16_t i = 1; i <= 3; ++i) {
    const size_t before = sim->Values().size();
    link->PushData(Value(i));
    ASSERT_TRUE(WaitUntil([&] { return sim->Values().size() == before + 1; })) << i;
    EXPECT_EQ(sim->Values().back().A1, i);
  }
  link->TerminateLink();  // ends the wait as well
  EXPECT_TRUE(link->Finished());
}

TEST_F(VQLinkSimTest, RefusedBadAndStalledLoginsAreTriedAgain) {
  struct Case {
    vqsim::TLoginMode mode;
    std::string logged;
  } cases[] = {
      {vqsim::TLoginMode::Refuse, "VQClient:can't login to VQ server: Bad registration, code:-5"},
      {vqsim::TLoginMode::BadAnswer, "VQClient:can't login to VQ server: Bad answer, code:-5"},
      {vqsim::TLoginMode::Stall, "VQClient:recv: Connection timed out, code:110"},
  };
  TVQSettings s = Settings();
  // The stalled login runs into this timeout in real time, so a short one keeps the test quick.
  s.Timeout = 300;
  Make(1, s);
  // Set before Resume as well as in the loop, or the first login could be accepted before the loop
  // begins.
  sim->SetLoginMode(cases[0].mode);
  link->Resume();
  for (const auto& c : cases) {
    // The link keeps retrying by itself, so changing the mode is enough to move it to the next
    // failure. The log is not cleared between cases, which works because each expected text is
    // different.
    sim->SetLoginMode(c.mode);
    ASSERT_TRUE(WaitLog(LOG_ERR, c.logged)) << c.logged;
  }
  EXPECT_FALSE(log.Contains("connected to VQServer(3.17), ID=1"));
  sim->SetLoginMode(vqsim::TLoginMode::Accept);
  ASSERT_TRUE(WaitLog(LOG_INFO, "connected to VQServer(3.17), ID=1"));
  link->PushData(Value(3));
  ASSERT_TRUE(WaitUntil([&] { return sim->Values().size() == 1; }));
}

TEST_F(VQLinkSimTest, ControlReachesEveryLinesQueue) {
  Make(3, Settings());
  link->Resume();
  ASSERT_TRUE(WaitLog(LOG_INFO, "connected to VQServer(3.17), ID=1"));
  ASSERT_TRUE(InCycle());
  std::array<uint8_t, 17> data{};
  // The first and last bytes differ from the zeros between them, so a shifted or shortened copy
  // would not compare equal.
  data[0] = 1;
  data[16] = 0xEE;
  ASSERT_TRUE(sim->SendControl(10, 20, 30, 40, data));
  TVQControl rec;
  ASSERT_TRUE(WaitUntil([&] { return link->PopControl(2, &rec); }));
  EXPECT_EQ(rec.A1, 10);
  EXPECT_EQ(rec.A4, 40);
  EXPECT_EQ(rec.Data, data);
  for (int line : {0, 1}) {
    ASSERT_TRUE(link->PopControl(line, &rec)) << line;
    EXPECT_EQ(rec.A3, 30);
    EXPECT_EQ(rec.Data, data);
  }
  // Each queue got the control once, so a second pop finds nothing.
  EXPECT_FALSE(link->PopControl(0, &rec));
}

TEST_F(VQLinkSimTest, ServerTimeSetsClockAndMarksEveryLine) {
  TVQSettings s = Settings();
  s.SetClock = true;
  s.HWClockCommand = "hwclock --systohc";
  // The fake clock stands at 45000.5, noon on 15-03-2023, and kSecond is a second as a fraction of
  // a day. Adding 120 of them gives the 12:02:00 expected in the log.
  sim->SetServerTime(clock.Now() + 120 * kSecond);
  Make(2, s);
  link->Resume();
  ASSERT_TRUE(WaitLog(LOG_INFO, "BIOS clock adjusted:'hwclock --systohc' result=0"));
  EXPECT_TRUE(log.Contains(LOG_INFO, "system time adjusted, now:15-03-2023 12:02:00"));
  EXPECT_EQ(runner.Commands().size(), 1u);
  EXPECT_TRUE(link->IsClockSynchronised());
  // Runs to VQ_MAX_LINES although the link has two lines: the shift is marked for every possible
  // line.
  for (int line = 0; line < VQ_MAX_LINES; ++line) {
    double shift = 0;
    EXPECT_TRUE(link->TakeClockShift(line, shift));
    EXPECT_NEAR(shift, 120 * kSecond, 1e-9);
  }
  ASSERT_TRUE(InCycle());
  // The setter only records, so the fake clock still reads noon. An hour less is 11:00:00, and the
  // shift is -3600 s, not -3720 s.
  ASSERT_TRUE(sim->SendTime(clock.Now() - 3600 * kSecond));
  ASSERT_TRUE(WaitLog(LOG_INFO, "received new datetime, now:15-03-23 11:00:00"));
  ASSERT_TRUE(WaitUntil([&] { return setter.Calls().size() == 2; }));
  EXPECT_EQ(setter.Calls()[0], LocalToUtcSeconds(45000.5 + 120 * kSecond));
  EXPECT_EQ(setter.Calls()[1], LocalToUtcSeconds(45000.5 - 3600 * kSecond));
  // The lines are marked once the clock is set (the link's thread may not
  // have got that far yet).
  for (int line = 0; line < VQ_MAX_LINES; ++line) {
    double shift = 0;
    // Taking the shift in the first loop must have cleared it, otherwise this would return the old
    // 120 s at once.
    EXPECT_TRUE(WaitUntil([&] { return link->TakeClockShift(line, shift); }));
    EXPECT_NEAR(shift, -3600 * kSecond, 1e-9);
  }
  // The time received during the session sets the clock without running the hardware clock command
  // again.
  EXPECT_EQ(runner.Commands().size(), 1u);
}

TEST_F(VQLinkSimTest, NoticeLoggedAndUnknownRecordPurged) {
  Make(1, Settings());
  link->Resume();
  ASSERT_TRUE(WaitLog(LOG_INFO, "connected to VQServer(3.17), ID=1"));
  ASSERT_TRUE(InCycle());
  ASSERT_TRUE(sim->SendNotice());
  ASSERT_TRUE(WaitLog(LOG_INFO, "structure of channels somewhere was changed"));
  // 0x99 is the 153 in the log line; the five bytes after it go with the purge.
  ASSERT_TRUE(sim->Send({0x99, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(WaitLog(LOG_ERR, "received unknown structure, StructID=153, all data purged"));
  link->PushData(Value(5));
  // Two values: the probe from InCycle and the 5 pushed here.
  ASSERT_TRUE(WaitUntil([&] { return sim->Values().size() == 2; }));
  // An unknown record costs the buffered input but not the connection.
  EXPECT_EQ(sim->Connections(), 1);
}

TEST_F(VQLinkSimTest, GarbageFromTheServerNeverStopsTheLink) {
  TVQSettings s = Settings();
  s.Timeout = 300;
  s.SetClock = true;
  Make(2, s);
  link->Resume();
  ASSERT_TRUE(WaitLog(LOG_INFO, "connected to VQServer(3.17), ID=1"));
  ASSERT_TRUE(InCycle());
  uint32_t seed = 12345;
  for (int round = 0; round < 20; ++round) {
    // Lengths run from 1 to 248 bytes in steps of 13.
    vqsim::Bytes junk(1 + round * 13);
    for (auto& b : junk) {
      // The fixed seed makes the junk the same on every run. The first step gives 3554416254;
      // shifted right by 16 that is 54236, whose low byte is 220. Round 0 sends just that byte,
      // hence the StructID=220 expected below.
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    sim->Send(junk);
  }
  // A record cut short.
  sim->Send({0x15, 1, 2, 3});
  // Whatever it made of that, the link still delivers values.
  EXPECT_TRUE(WaitLog(LOG_ERR, "received unknown structure, StructID=220, all data purged")) << [&] {
    // The log is joined only when the expectation fails, since the streamed message is not
    // evaluated otherwise.
    std::string all;
    for (auto& t : log.Texts()) all += t + "\n";
    return all;
  }();
  // The junk may already have caused extra logins, so the count is compared with its present
  // value, not with a fixed number.
  const size_t logins = sim->Logins().size();
  sim->DropConnection();
  ASSERT_TRUE(WaitUntil([&] { return sim->Logins().size() > logins; }));
  link->PushData(Value(4242));
  ASSERT_TRUE(WaitUntil([&] {
    auto v = sim->Values();
    return !v.empty() && v.back().A1 == 4242;
  }));
}

TEST_F(VQLinkSimTest, UnansweredCheckEndsTheConnectionAndTheLinkComesBack) {
  TVQSettings s = Settings();
  s.CheckInterval = 1;
  Make(1, s);
  link->Resume();
  ASSERT_TRUE(WaitLog(LOG_INFO, "connected to VQServer(3.17), ID=1"));
  // CheckInterval counts minutes, so this is one millisecond past the interval of 1.
  clock.Advance(60001);
  ASSERT_TRUE(WaitUntil([&] { return sim->Checks() == 1; }));
  // The fake clock stands still between question and answer, so the response time is exactly 0 ms.
  ASSERT_TRUE(WaitLog(LOG_INFO, "check connection successfully, server response: 0 ms"));

  sim->SetAnswerChecks(false);
  clock.Advance(60001);
  // The check must have reached the server before the clock moves again, or the next jump would
  // not count as time spent waiting for the answer.
  ASSERT_TRUE(WaitUntil([&] { return sim->Checks() == 2; }));
  EXPECT_EQ(clock.CountSleeps(VQ_RECONNECT_MS), 0);
  // Just over 30 s without an answer makes the link give up on the connection.
  clock.Advance(30001);
  ASSERT_TRUE(WaitLog(LOG_ERR, "VQClient:check connections failure: server not answer, code:-7"));
  ASSERT_TRUE(WaitUntil([&] { return sim->Logins().size() == 2; }));
  EXPECT_EQ(clock.CountSleeps(VQ_RECONNECT_MS), 1);
  EXPECT_EQ(sim->Connections(), 2);
}

TEST_F(VQLinkSimTest, RefusedConnectionIsReportedWithItsCause) {
  // A port that is bound but not listening refuses connections, and no
  // other test can take it meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  TSocket closed(fd);
  // The port stays zero, so the system picks a free one, which is read back below for the
  // settings.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  TVQSettings s = Settings();
  s.Port = closed.LocalAddress().Port;
  Make(1, s);
  link->Resume();
  ASSERT_TRUE(WaitLog(LOG_ERR, "VQClient:connect to 127.0.0.1:" + std::to_string(s.Port) +
                                   ": Connection refused, code:111"));
  // The failed connect must be reported by its own cause, with no follow-on complaint about a
  // socket option.
  EXPECT_FALSE(log.Contains("can't set SO_KEEPALIVE option"));
  ASSERT_TRUE(WaitUntil([&] { return !link->Statuses().empty(); }));
  // The first status is the one checked, because the link goes on retrying and may add more.
  EXPECT_FALSE(link->Statuses()[0].Connected);
  EXPECT_EQ(link->Statuses()[0].LastError, 111);
}

// One server version with what it should receive: versionLow is the minor number after 3, expected
// holds the described requests in order, and structs is the total the link logs. That total counts
// nodes and not checks: the 3.17 case has 15 entries, 7 of them checks, which leaves 8.
struct UploadCase {
  uint8_t versionLow;
  std::vector<std::string> expected;
  int structs;
};

class VQLinkUploadTest : public VQLinkSimTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(VQLinkUploadTest, ChannelTreeUpload) {
  const UploadCase& c = GetParam();
  sim->SetVersion(3, c.versionLow);
  sim->AddKnownNode(1, 0, 0, 0);
  TVQSettings s = Settings();
  s.SendConfig = true;
  Make(2, s);
  // AddLine registers the list with the link, so it needs Make first, and the lists must be filled
  // before Resume starts the upload.
  TChannelList& line1 = AddLine(1);
  AddChannel(line1, ">1.2.3.4:6,1", "Temp");
  // 266 is 256 + 10, so the server sees k10.
  AddChannel(line1, ">1.2.3.5:266,2", "Press");  // the low byte of the type word is sent
  AddChannel(AddLine(2), ">9.8.7.6:1,1", "Door");
  link->Resume();
  char done[80];
  std::snprintf(done, sizeof done, "send channels configuration successfully, total structs:%d", c.structs);
  ASSERT_TRUE(WaitLog(LOG_INFO, done));
  std::vector<std::string> seen;
  for (const auto& u : sim->Uploads()) seen.push_back(u.Describe());
  EXPECT_EQ(seen, c.expected);
  // Only one upload per process.
  sim->DropConnection();
  ASSERT_TRUE(WaitUntil([&] { return sim->Logins().size() == 2; }));
  link->PushData(Value(1));
  ASSERT_TRUE(WaitUntil([&] { return sim->Values().size() == 1; }));
  EXPECT_EQ(sim->Uploads().size(), c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VQLinkUploadTest,
    ::testing::Values(
        // From 3.17 on the parents are asked for first and sent when missing.
        UploadCase{17,
                   {"check 1.2.3.0", "node3 1.2.3 '3'", "check 1.2.0.0", "node2 1.2 '2'", "check 1.0.0.0",
                    "node4 1.2.3.4 k6 'Temp'", "check 1.2.3.0", "node4 1.2.3.5 k10 'Press'", "check 9.8.7.0",
                    "node3 9.8.7 '7'", "check 9.8.0.0", "node2 9.8 '8'", "check 9.0.0.0", "node1 9 '9'",
                    "node4 9.8.7.6 k1 'Door'"},
                   8},
        // Older servers get the channel nodes alone.
        UploadCase{16, {"node4 1.2.3.4 k6 'Temp'", "node4 1.2.3.5 k10 'Press'", "node4 9.8.7.6 k1 'Door'"}, 3}));

TEST_F(VQLinkSimTest, ServerThatStopsReadingNeverStopsPolling) {
  // Must come before Settings, which takes the port from the new server.
  sim = std::make_unique<vqsim::TVQSimServer>(4096);
  TVQSettings s = Settings();
  s.Timeout = 300;
  Make(1, s);
  link->Resume();
  ASSERT_TRUE(WaitLog(LOG_INFO, "connected to VQServer(3.17), ID=1"));
  sim->SetReading(false);

  // The polling threads push on while the link's sends stall: a send that
  // cannot finish in time fails, the records taken out for it are lost.
  std::atomic<bool> stop{false};
  // Atomic because the pushing thread writes it while the test thread reads it.
  std::atomic<long> pushed{0};
  auto pusher = std::async(std::launch::async, [&] {
    while (!stop) {
      link->PushData(Value(1));
      ++pushed;
      if (pushed % 1000 == 0) std::this_thread::yield();
    }
  });
  EXPECT_TRUE(WaitLog(LOG_ERR, "VQClient:send: Connection timed out, code:110", 60000));
  // Still not reading: logins go unanswered, the queue fills and overflows.
  long mark = pushed;
  // Nothing drains the queue now, so of more than twice its capacity in pushes at most one
  // capacity fits. The rest, more than VQ_DATA_QUEUE_MAX records, must show up as Lost below.
  ASSERT_TRUE(WaitUntil([&] { return pushed > mark + 2 * static_cast<long>(VQ_DATA_QUEUE_MAX); }, 60000));
  stop = true;
  ASSERT_EQ(pusher.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(WaitUntil([&] { return link->LastStatus().Lost > static_cast<int>(VQ_DATA_QUEUE_MAX); }));

  // The server reads again: the link logs in and sends what the queue holds.
  size_t before = sim->Values().size();
  sim->SetReading(true);
  // The pusher has stopped with the queue full, so at least that many values must arrive. More are
  // possible, since bytes sent earlier may still be waiting in the socket buffers.
  ASSERT_TRUE(WaitUntil([&] { return sim->Values().size() >= before + VQ_DATA_QUEUE_MAX; }, 60000));
  link->PushData(Value(60000));
  ASSERT_TRUE(WaitUntil([&] { return !sim->Values().empty() && sim->Values().back().A1 == 60000; }));
  EXPECT_TRUE(link->LastStatus().LoggedIn);
}

class KelvaLinkStatusTest : public TStatusRootTest {};

TEST_F(KelvaLinkStatusTest, DaemonsLinkWritesItsStatusFile) {
  TRecordingClockSetter setter;
  TClockSetterGuard setterGuard{&setter};
  TLogCapture log;
  vqsim::TVQSimServer sim;
  StatusSemaphores = MakeSet(1);
  TVQSettings s;
  s.Host = "127.0.0.1";
  s.Port = sim.Port();
  s.CheckInterval = 0;
  s.SetClock = false;
  {
    // The inner block frees the link while the simulator and the log capture still exist.
    TKelvaVQClient link(1);
    link.ApplySettings(s);
    link.ResumeLink();
    ASSERT_TRUE(WaitUntil([&] { return Get(StatusDir() + "cout.xml").find("logged=\"-1\"") != std::string::npos; }))
        << Get(StatusDir() + "cout.xml");
  }  // freed while running: the link stops first
  // Read after the link is gone: stopping it leaves the connected mark in the file.
  EXPECT_NE(Get(StatusDir() + "cout.xml").find("<connect conn=\"-1\""), std::string::npos);
}

}  // namespace

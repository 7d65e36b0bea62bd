// The upstream link on an in-memory connection and fake time.
#include "services/vq_client.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <stdexcept>

#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "services/kelva_vq_client.h"
#include "sim/vq_server.h"
#include "tests/services/vq_fake_transport.h"
#include "tests/services/vq_link_fixture.h"
#include "tests/support/hex_text.h"

namespace {

// The link runs on its own thread while the test steps it. WaitBlocked returns once the link waits
// for input, and Feed or Idle lets it go on, so between two steps the link stands still and can be
// inspected without a race.
class VQClientTest : public TLinkTestBase {
 protected:
  // Not owned: Make hands the transport over to the link. Use it only while that link exists; the
  // next Make replaces it.
  TFakeVQTransport* net = nullptr;

  // Clock setting and connection checks are off here, though a default TVQSettings has both on, so
  // a test sees them only when it asks for them.
  static TVQSettings Settings() {
    TVQSettings s;
    s.Host = "127.0.0.1";
    s.Login = "user";
    s.Password = "secret";
    s.SetClock = false;
    s.CheckInterval = 0;
    return s;
  }
  void Make(int Lines = 2, const TVQSettings& S = Settings()) {
    auto t = std::make_unique<TFakeVQTransport>();
    net = t.get();
    MakeLink(Lines, S, std::move(t));
  }
  // Starts the link and answers its login; returns once it waits for input.
  void StartLoggedIn(const vqsim::Bytes& Answer) {
    // The first wait ends when the login record is out and the link wants its answer, the second
    // when that answer and all work following it are done.
    link->Resume();
    ASSERT_TRUE(net->WaitBlocked());
    net->Feed(Answer);
    ASSERT_TRUE(net->WaitBlocked());
  }
  void StartLoggedIn() { StartLoggedIn(vqsim::LoginAnswer(5, clock.Now(), 3, 17)); }
  // Lets one cycle end with no input and waits for the next wait.
  void OneIdleCycle() {
    // The ended wait moves the fake clock by the receive wait, 500 ms. Several tests below count
    // on that step.
    net->Idle(1);
    ASSERT_TRUE(net->WaitBlocked());
  }
  void Feed(const vqsim::Bytes& B) {
    net->Feed(B);
    ASSERT_TRUE(net->WaitBlocked());
  }
  // The order matters: free running lets the thread out of the fake's wait, only then can it see
  // the termination and be joined, and the link is destroyed last. A second call does nothing, so
  // tests may stop early and TearDown can still call this.
  void Stop() {
    if (!link) return;
    net->SetFreeRun(true);
    link->Terminate();
    link->WaitFor();
    link.reset();
  }
  // Runs after a failed ASSERT as well, so the link's thread is joined before the objects it uses
  // go away.
  void TearDown() override { Stop(); }
  // Counts sends by their first byte, the record type. A batch of eight values is one send and
  // counts once.
  size_t CountSends(uint8_t Type) {
    size_t n = 0;
    for (const auto& s : net->Sends())
      if (!s.empty() && s[0] == Type) ++n;
    return n;
  }
};

TEST_F(VQClientTest, LoginSendsRecordLogsServerAndFlagsEveryLine) {
  Make();
  StartLoggedIn();
  auto sends = net->Sends();
  ASSERT_EQ(sends.size(), 1u);
  // Name and password are zero-filled to 40 and 20 bytes. With the two leading bytes and the ten
  // at the end that makes 72, the BytesSent checked below.
  EXPECT_EQ(Hex(sends[0]), "2A 02 75 73 65 72" + Z(36) + " 73 65 63 72 65 74" + Z(14) + " 02 5A" + Z(8));
  EXPECT_TRUE(log.Contains(LOG_INFO, "connected to VQServer(3.17), ID=5"));
  EXPECT_EQ(link->ClientID(), 5);
  // Major version in the high byte, minor in the low one: 3.17 gives 0x0311.
  EXPECT_EQ(link->ServerVersion(), 0x0311);
  // The flag is raised for all possible lines, not just the two made here, and taking it clears
  // it, so each line sees a login once.
  for (int i = 0; i < VQ_MAX_LINES; ++i) {
    EXPECT_TRUE(link->TakeRelogFlag(i)) << i;
    EXPECT_FALSE(link->TakeRelogFlag(i)) << i;
  }
  EXPECT_FALSE(link->TakeRelogFlag(8));
  EXPECT_EQ(net->Purges(), 1);  // input waiting after the login is discarded
  // Without SETSERVERCLOCK the clock stays and no line is told of a move.
  EXPECT_TRUE(setter.Calls().empty());
  EXPECT_FALSE(link->IsClockSynchronised());
  double shift = 9;
  EXPECT_FALSE(link->TakeClockShift(0, shift));
  // The password must not show up in any log line.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.Text.find("secret"), std::string::npos) << l.Text;
  OneIdleCycle();
  TVQClientStatus st = link->LastStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_TRUE(st.LoggedIn);
  // One idle cycle of 500 ms has passed since the login, and times are fractions of a day. The
  // tolerance of 1e-9 day is below a tenth of a millisecond.
  EXPECT_NEAR(st.LoginTime, clock.Now() - 500 / 86400000.0, 1e-9);
  EXPECT_EQ(st.BytesSent, 72);
  EXPECT_EQ(st.BytesReceived, 25);
}

// A wrong record type and a client ID of -1 are both refused with code -5, but with different
// texts. Each refusal closes the connection, pauses once and logs in anew.
TEST_F(VQClientTest, RefusedLoginTakesTheFailureRoadAndTriesAgain) {
  struct Case {
    vqsim::Bytes answer;
    std::string logged;
  } cases[] = {
      {vqsim::LoginAnswer(5, 45000.5, 3, 17, 0x2C), "VQClient:can't login to VQ server: Bad answer, code:-5"},
      {vqsim::LoginAnswer(-1, 45000.5, 3, 17), "VQClient:can't login to VQ server: Bad registration, code:-5"},
  };
  for (const auto& c : cases) {
    log.Clear();
    // The fake clock is shared by both passes, so the pauses already counted are taken off.
    const int sleeps = clock.CountSleeps(VQ_RECONNECT_MS);
    Make();
    link->Resume();
    ASSERT_TRUE(net->WaitBlocked());
    net->Feed(c.answer);
    ASSERT_TRUE(net->WaitBlocked());  // waiting for the answer to the second login
    EXPECT_TRUE(log.Contains(LOG_ERR, c.logged));
    EXPECT_FALSE(log.Contains(LOG_INFO, "connected to VQServer(3.17), ID=5"));
    EXPECT_EQ(net->Closes(), 1);
    EXPECT_EQ(net->Connects(), 2);
    EXPECT_EQ(CountSends(VQ_LOGIN), 2u);
    TVQClientStatus st = link->LastStatus();
    EXPECT_FALSE(st.Connected);
    EXPECT_FALSE(st.LoggedIn);
    EXPECT_EQ(st.LastError, -5);
    EXPECT_EQ(st.Errors, 1);
    // A refused login must not make the polling lines act as if a new session had begun.
    EXPECT_FALSE(link->TakeRelogFlag(0));
    EXPECT_EQ(clock.CountSleeps(VQ_RECONNECT_MS), sleeps + 1);
    Stop();
  }
  // Client ID 0 is a good login.
  log.Clear();
  Make();
  StartLoggedIn(vqsim::LoginAnswer(0, 45000.5, 3, 16));
  EXPECT_TRUE(log.Contains(LOG_INFO, "connected to VQServer(3.16), ID=0"));
}

TEST_F(VQClientTest, ServerTimeAtLoginSetsClockAndRunsHardwareClockBeyondAMinute) {
  struct Case {
    bool setClock;
    int offsetSec;
    bool hw;
  } cases[] = {{false, 61, false}, {true, 30, false}, {true, 61, true}, {true, -61, true}, {true, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsetSec);
    log.Clear();
    clock.SetNow(45000.5);
    TVQSettings s = Settings();
    s.SetClock = c.setClock;
    s.HWClockCommand = "hwclock --systohc";
    Make(2, s);
    // A non-zero result is just logged; the login goes on.
    runner.Result = 3;
    // Runner and setter keep their records over all cases, so each case compares with the counts
    // before it.
    size_t runsBefore = runner.Commands().size();
    size_t setsBefore = setter.Calls().size();
    const TDateTime server = clock.Now() + c.offsetSec * kSecond;
    StartLoggedIn(vqsim::LoginAnswer(5, server, 3, 17));
    EXPECT_EQ(link->IsClockSynchronised(), c.setClock);
    EXPECT_TRUE(link->TakeRelogFlag(1));
    if (c.setClock) {
      ASSERT_EQ(setter.Calls().size(), setsBefore + 1);
      EXPECT_EQ(setter.Calls().back(), LocalToUtcSeconds(server));
      char expected[64];
      // The fake clock starts at 45000.5, which is 15-03-2023 12:00:00, so 61 s later is 12:01:01
      // and 61 s earlier 11:58:59.
      std::snprintf(expected, sizeof expected, "system time adjusted, now:15-03-2023 %s",
                    c.offsetSec == 30   ? "12:00:30"
                    : c.offsetSec == 61 ? "12:01:01"
                    : c.offsetSec == 0  ? "12:00:00"
                                        : "11:58:59");
      EXPECT_TRUE(log.Contains(LOG_INFO, expected));
      // The first and the last possible line. Both get the shift although the link was made for
      // two lines.
      for (int line : {0, 7}) {
        double shift = 0;
        EXPECT_EQ(link->TakeClockShift(line, shift), c.offsetSec != 0);
        EXPECT_NEAR(shift, c.offsetSec * kSecond, 1e-9);
      }
      // A line number past the end is refused and the caller's variable stays as it was.
      double untouched = 42;
      EXPECT_FALSE(link->TakeClockShift(8, untouched));
      EXPECT_EQ(untouched, 42);
    } else {
      EXPECT_EQ(setter.Calls().size(), setsBefore);
      double shift = 0;
      EXPECT_FALSE(link->TakeClockShift(0, shift));
    }
    EXPECT_EQ(runner.Commands().size() - runsBefore, c.hw ? 1u : 0u);
    EXPECT_EQ(log.Contains(LOG_INFO, "BIOS clock adjusted:'hwclock --systohc' result=3"), c.hw);
    Stop();
  }
}

TEST_F(VQClientTest, ValuesGoOutInBatchesOfEightWithClientIdAfterTheStatisticsOnce) {
  Make();
  link->SetDeviceStat(2, 7, "Version 2.90 [linux x86]");
  // Queued before the link starts, so all twenty are waiting at login and leave as 8, 8 and 4.
  // With the login and the statistics that makes five sends.
  for (uint16_t i = 1; i <= 20; ++i) link->PushData(Value(i, static_cast<uint8_t>(i)));
  StartLoggedIn();
  auto sends = net->Sends();
  ASSERT_EQ(sends.size(), 5u);
  EXPECT_EQ(sends[1].size(), VQ_DEVICE_STAT_SIZE);
  // The record type is followed by the two numbers given to SetDeviceStat, 2 and 7, as 16-bit
  // values with the low byte first.
  EXPECT_EQ(Hex(std::vector<uint8_t>(sends[1].begin(), sends[1].begin() + 5)), "29 02 00 07 00");
  EXPECT_TRUE(log.Contains(LOG_INFO, "DeviceStat send successfully"));
  EXPECT_EQ(sends[2].size(), 8 * VQ_DATA_SIZE);
  EXPECT_EQ(sends[3].size(), 8 * VQ_DATA_SIZE);
  EXPECT_EQ(sends[4].size(), 4 * VQ_DATA_SIZE);
  uint16_t next = 1;
  // The counter runs on across the three sends, which proves that batching keeps the order of the
  // queue.
  for (size_t s = 2; s < 5; ++s) {
    for (size_t at = 0; at < sends[s].size(); at += VQ_DATA_SIZE, ++next) {
      std::vector<uint8_t> rec(sends[s].begin() + static_cast<long>(at),
                               sends[s].begin() + static_cast<long>(at + VQ_DATA_SIZE));
      char a1[8];
      std::snprintf(a1, sizeof a1, "%02X 00", next);
      char fill[8];
      std::snprintf(fill, sizeof fill, "%02X", next);
      std::string value;
      for (int i = 0; i < 16; ++i) value += std::string(" ") + fill;
      // Type, client ID 5 in four bytes, eight zero bytes, the address parts with the low byte
      // first, 16 value bytes and two zeros. For value 9 the first address part is "09 00" and
      // each value byte is 09.
      EXPECT_EQ(Hex(rec), "14 05 00 00 00" + Z(8) + " " + a1 + " 02 00 03 00 04 00 06 00" + value + " 00 00");
    }
  }
  // A send that fails loses the records taken out for it; the statistics
  // are not sent again after the new login.
  net->OnSend([](const TFakeVQTransport::Bytes& b) {
    // Only data records fail, so the login that follows can get through.
    if (b[0] == VQ_DATA) throw ESocketError("Broken pipe", 32);
  });
  link->PushData(Value(99));
  link->PushData(Value(100));
  OneIdleCycle();  // the failed send, the failure road, the new login
  net->OnSend(nullptr);
  EXPECT_TRUE(log.Contains(LOG_ERR, "VQClient:Broken pipe, code:32"));
  net->ClearSends();
  Feed(vqsim::LoginAnswer(6, clock.Now(), 3, 17));
  // Neither the two lost values nor the statistics go out after the new login.
  EXPECT_TRUE(net->Sends().empty());
  OneIdleCycle();
  // Both values had been taken out for the same send, so both count as lost.
  EXPECT_EQ(link->LastStatus().Lost, 2);
  EXPECT_EQ(log.Count("DeviceStat send successfully"), 1u);
}

// An idle link is never woken; a value queued while the link sends ends the
// next wait at once, and the link then waits again.
TEST_F(VQClientTest, QueuedValueEndsTheNextWaitAndIdleLinkIsNotWoken) {
  Make();
  StartLoggedIn();
  OneIdleCycle();
  EXPECT_EQ(net->Wakes(), 0);
  bool pushed = false;
  // The hook runs on the link's thread in the middle of a send. The flag keeps the second data
  // send from queuing a third value.
  net->OnSend([&](const TFakeVQTransport::Bytes& b) {
    if (b[0] == VQ_DATA && !pushed) {
      pushed = true;
      link->PushData(Value(2));  // a polling thread, while the link sends
    }
  });
  link->PushData(Value(1));
  OneIdleCycle();  // sends 1; the wait that follows ends at once and 2 goes out
  net->OnSend(nullptr);
  // Value 1 was queued while the link was waiting and woke nothing; the single wake belongs to
  // value 2.
  EXPECT_EQ(net->Wakes(), 1);
  ASSERT_EQ(CountSends(VQ_DATA), 2u);
  EXPECT_EQ(clock.CountSleeps(VQ_RECEIVE_WAIT_MS), 2);  // only the two idle waits passed
}

TEST_F(VQClientTest, FullValueQueueDropsAndCountsSilently) {
  Make();
  // The link is not started yet, so nothing drains the queue and the last three values find it
  // full. They are only counted, as a log line for each would flood the log.
  for (size_t i = 0; i < VQ_DATA_QUEUE_MAX + 3; ++i) link->PushData(Value(1));
  EXPECT_TRUE(log.Lines().empty());
  StartLoggedIn();
  OneIdleCycle();
  EXPECT_EQ(link->LastStatus().Lost, 3);
  // Holds because the queue size is a multiple of eight; a remainder would need one more send.
  EXPECT_EQ(CountSends(VQ_DATA), VQ_DATA_QUEUE_MAX / 8);
}

TEST_F(VQClientTest, PollingThreadsNeverWaitForASend) {
  Make();
  StartLoggedIn();
  // Two promises order the threads: entered tells the test that the link is inside its send,
  // release lets it out again. Only the first data send is held.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  bool first = true;
  net->OnSend([&](const TFakeVQTransport::Bytes& b) {
    if (b[0] == VQ_DATA && first) {
      first = false;
      entered.set_value();
      gate.wait();  // the server does not take the bytes
    }
  });
  link->PushData(Value(1));
  net->Idle(1);
  entered.get_future().wait();
  // While the link hangs in its send, the polling threads go on.
  auto pusher = std::async(std::launch::async, [&] {
    for (uint16_t i = 2; i < 200; ++i) link->PushData(Value(i));
    double shift;
    link->TakeClockShift(0, shift);
    link->TakeRelogFlag(0);
    TVQControl c;
    link->PopControl(0, &c);
    return link->IsClockSynchronised();
  });
  // Five seconds of real time. A failure here does not end the test, so the release below still
  // runs and frees both threads.
  EXPECT_EQ(pusher.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  ASSERT_TRUE(net->WaitBlocked());
  net->OnSend(nullptr);
  OneIdleCycle();
  // Value 1 went out alone. The 198 values from 2 to 199 need 25 batches, 24 full ones and one of
  // six.
  EXPECT_EQ(CountSends(VQ_DATA), 1u + 25u);
}

TEST_F(VQClientTest, ControlGoesToEveryLineUntilItsQueueIsFull) {
  Make(3);
  StartLoggedIn();
  std::array<uint8_t, 17> data;
  for (int i = 0; i < 17; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  vqsim::Bytes many;
  // Exactly fills the queue of each line, 255 records. All are fed as one block, so the link must
  // also split several records out of one read.
  for (int i = 0; i < 255; ++i) {
    auto c = vqsim::Control(1, 2, 3, static_cast<uint16_t>(i + 1), data);
    many.insert(many.end(), c.begin(), c.end());
  }
  Feed(many);
  TVQControl rec;
  for (int line : {0, 2}) {
    for (int i = 0; i < 255; ++i) {
      ASSERT_TRUE(link->PopControl(line, &rec));
      EXPECT_EQ(rec.A4, i + 1);
    }
    EXPECT_FALSE(link->PopControl(line, &rec));
  }
  Feed(vqsim::Control(7, 8, 9, 10, data, 0xFF));  // junk in bytes 1..12 and 21
  OneIdleCycle();
  // One line refused the record, so one is counted, although the two other lines received it.
  EXPECT_EQ(link->LastStatus().Lost, 1);
  for (int line : {0, 2}) {
    ASSERT_TRUE(link->PopControl(line, &rec));
    EXPECT_EQ(rec.A1, 7);
    EXPECT_EQ(rec.A2, 8);
    EXPECT_EQ(rec.A3, 9);
    EXPECT_EQ(rec.A4, 10);
    EXPECT_EQ(rec.Data, data);
  }
  ASSERT_TRUE(link->PopControl(1, &rec));
  EXPECT_EQ(rec.A4, 1);  // the full line kept its oldest records
  // A null record and a line past the three made here both return false.
  EXPECT_FALSE(link->PopControl(0, nullptr));
  EXPECT_FALSE(link->PopControl(3, &rec));
}

TEST_F(VQClientTest, ServerTimeMovesClockShiftsAndLoginTime) {
  TVQSettings s = Settings();
  s.SetClock = true;
  s.HWClockCommand = "hwclock -w";
  Make(2, s);
  StartLoggedIn(vqsim::LoginAnswer(5, clock.Now(), 3, 17));
  OneIdleCycle();
  // Kept to show further down that the login time moves along with the clock.
  const TDateTime loginTime = link->LastStatus().LoginTime;
  const TDateTime t = clock.Now() + 3600 * kSecond;
  Feed(vqsim::Time(t));
  EXPECT_TRUE(log.Contains(LOG_INFO, "received new datetime, now:15-03-23 13:00:00"));
  ASSERT_EQ(setter.Calls().size(), 2u);
  EXPECT_EQ(setter.Calls()[1], LocalToUtcSeconds(t));
  double shift = 0;
  EXPECT_TRUE(link->TakeClockShift(0, shift));
  EXPECT_NEAR(shift, 3600 * kSecond, 1e-9);
  // A line that has not taken the first move gets both moves.
  Feed(vqsim::Time(clock.Now() - 600 * kSecond));
  EXPECT_TRUE(link->TakeClockShift(0, shift));
  EXPECT_NEAR(shift, -600 * kSecond, 1e-9);
  EXPECT_TRUE(link->TakeClockShift(1, shift));
  EXPECT_NEAR(shift, 3000 * kSecond, 1e-9);
  OneIdleCycle();
  // The login time is shifted by the same sum, otherwise a clock step would change the apparent
  // length of the connection.
  EXPECT_NEAR(link->LastStatus().LoginTime, loginTime + 3000 * kSecond, 1e-9);
  EXPECT_TRUE(runner.Commands().empty());  // only a login runs the hardware-clock command
  Stop();

  log.Clear();
  clock.SetNow(45000.5);
  // With clock setting off, the received time is logged but neither the system clock nor the
  // shifts are touched.
  Make(2, Settings());
  StartLoggedIn();
  Feed(vqsim::Time(clock.Now() + 3600 * kSecond));
  EXPECT_TRUE(log.Contains(LOG_INFO, "received new datetime, now:15-03-23 13:00:00"));
  // One call for the login and two for the time records, all made by the first link.
  EXPECT_EQ(setter.Calls().size(), 3u);  // those of the first link
  EXPECT_FALSE(link->TakeClockShift(0, shift));
  EXPECT_FALSE(link->IsClockSynchronised());
}

TEST_F(VQClientTest, AClockTheSystemRefusesToSetMovesNothing) {
  // Refused at login (with the hardware-clock command due) and for a time
  // record: the refusal is logged, nothing claims the clock moved, no line is
  // told of a move, the values keep no host time.
  TVQSettings s = Settings();
  s.SetClock = true;
  s.HWClockCommand = "hwclock --systohc";
  Make(2, s);
  // From here on the setter refuses with EPERM. The login time is an hour off, so the
  // hardware-clock command would be due if the clock had been set.
  setter.FailWith(EPERM);
  StartLoggedIn(vqsim::LoginAnswer(5, clock.Now() + 3600 * kSecond, 3, 17));
  EXPECT_TRUE(log.Contains(LOG_INFO, "connected to VQServer(3.17), ID=5"));
  OneIdleCycle();
  const TDateTime loginTime = link->LastStatus().LoginTime;
  Feed(vqsim::Time(clock.Now() + 600 * kSecond));
  EXPECT_TRUE(log.Contains(LOG_INFO, "received new datetime, now:15-03-23 12:10:00"));
  OneIdleCycle();
  // The link tries both times, at login and for the time record; one refusal does not stop later
  // attempts.
  EXPECT_EQ(setter.Calls().size(), 2u);
  EXPECT_EQ(log.Count("can't set system time: Operation not permitted"), 2u);
  EXPECT_TRUE(log.Contains(LOG_ERR, "can't set system time: Operation not permitted"));
  for (const auto& l : log.Lines()) EXPECT_EQ(l.Text.find("adjusted"), std::string::npos) << l.Text;
  EXPECT_TRUE(runner.Commands().empty());
  EXPECT_FALSE(link->IsClockSynchronised());
  double shift = 0;
  EXPECT_FALSE(link->TakeClockShift(0, shift));
  EXPECT_NEAR(link->LastStatus().LoginTime, loginTime, 1e-9);
  EXPECT_TRUE(link->TakeRelogFlag(1));  // the login itself stands

  // Once the system takes the time, it moves as usual.
  setter.FailWith(0);
  Feed(vqsim::Time(clock.Now() + 600 * kSecond));
  EXPECT_TRUE(link->IsClockSynchronised());
  EXPECT_TRUE(link->TakeClockShift(0, shift));
  // Only the accepted move is reported. The 3600 s and 600 s refused before are not made up for.
  EXPECT_NEAR(shift, 600 * kSecond, 1e-9);
  Stop();
}

TEST_F(VQClientTest, ServerTimeThatIsNoDateIsIgnored) {
  TVQSettings s = Settings();
  s.SetClock = true;
  Make(2, s);
  // An unusable time does not spoil the login itself; only the time is dropped.
  StartLoggedIn(vqsim::LoginAnswer(5, std::numeric_limits<double>::infinity(), 3, 17));
  EXPECT_TRUE(log.Contains(LOG_INFO, "connected to VQServer(3.17), ID=5"));
  // Besides NaN and huge values these are the days just outside the date range: -693594 is the day
  // before 01-01-0001 and 2958466 the day after 31-12-9999. With the infinite login time that
  // makes six warnings.
  for (double t : {std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300, -693594.0, 2958466.0}) Feed(vqsim::Time(t));
  EXPECT_EQ(log.Count("received invalid datetime from VQ server, ignored"), 6u);
  EXPECT_TRUE(setter.Calls().empty());
  EXPECT_FALSE(link->IsClockSynchronised());
  double shift = 0;
  EXPECT_FALSE(link->TakeClockShift(0, shift));
  Feed(vqsim::Time(2958465.5));  // 9999-12-31 12:00
  EXPECT_TRUE(log.Contains(LOG_INFO, "received new datetime, now:31-12-99 12:00:00"));
  EXPECT_TRUE(link->IsClockSynchronised());
  // A bad date is no link error and must not lead to a reconnect.
  EXPECT_EQ(link->LastStatus().Errors, 0);
}

TEST_F(VQClientTest, NoticeIsLoggedAndUnknownRecordPurged) {
  Make();
  StartLoggedIn();
  Feed(vqsim::Notice());
  EXPECT_TRUE(log.Contains(LOG_INFO, "structure of channels somewhere was changed"));
  // 0x99 is 153. The length of an unknown record cannot be told, so the start of the next one is
  // lost and all waiting input is discarded.
  Feed({0x99, 1, 2, 3, 4});
  EXPECT_TRUE(log.Contains(LOG_ERR, "received unknown structure, StructID=153, all data purged"));
  // One purge at login and one for the unknown record; the connection stays open.
  EXPECT_EQ(net->Purges(), 2);
  EXPECT_EQ(net->Closes(), 0);
  EXPECT_EQ(link->LastStatus().Errors, 0);
}

TEST_F(VQClientTest, CheckAfterIntervalAnswerCountsSilenceDisconnects) {
  TVQSettings s = Settings();
  s.CheckInterval = 8;
  Make(2, s);
  StartLoggedIn();
  // Half a second short of the interval. The idle cycle adds the missing 500 ms, and since exactly
  // 8 minutes is not enough, the check goes out one cycle later.
  clock.Advance(8 * 60000 - 500);
  OneIdleCycle();  // exactly 8 minutes: no check yet
  EXPECT_EQ(CountSends(VQ_CHECK), 0u);
  OneIdleCycle();
  ASSERT_EQ(CountSends(VQ_CHECK), 1u);
  EXPECT_EQ(net->Sends().back().size(), 1u);
  // The reported response time is the fake time between the check and its answer.
  clock.Advance(1234);
  Feed(vqsim::CheckAnswer());
  EXPECT_TRUE(log.Contains(LOG_INFO, "check connection successfully, server response: 1234 ms"));
  Feed(vqsim::CheckAnswer());  // not asked for: nothing
  EXPECT_EQ(log.Count("check connection successfully, server response: 1234 ms"), 1u);
  OneIdleCycle();
  // The answer that came without a check is not counted.
  EXPECT_EQ(link->LastStatus().Checks, 1);

  // The next check gets no answer: 30 s later the link disconnects, waits
  // 2 s and logs in again.
  clock.Advance(8 * 60000);
  OneIdleCycle();
  ASSERT_EQ(CountSends(VQ_CHECK), 2u);
  // The half-second cycles approach the limit from below: 29.5 s and exactly 30 s are still
  // tolerated, 30.5 s is not.
  clock.Advance(29000);
  OneIdleCycle();  // 29.5 s
  EXPECT_EQ(net->Closes(), 0);
  OneIdleCycle();  // 30.0 s
  EXPECT_EQ(net->Closes(), 0);
  OneIdleCycle();  // 30.5 s
  EXPECT_TRUE(log.Contains(LOG_ERR, "VQClient:check connections failure: server not answer, code:-7"));
  EXPECT_EQ(net->Closes(), 1);
  EXPECT_EQ(clock.CountSleeps(VQ_RECONNECT_MS), 1);
  EXPECT_EQ(net->Connects(), 2);
  EXPECT_EQ(CountSends(VQ_LOGIN), 2u);
  EXPECT_EQ(link->LastStatus().LastError, -7);
}

TEST_F(VQClientTest, NoChecksWhenIntervalIsZero) {
  Make();
  StartLoggedIn();
  // Ten hours of silence would be far beyond any interval in use here, but 0 switches the checks
  // off.
  clock.Advance(10 * 3600 * 1000);
  OneIdleCycle();
  OneIdleCycle();
  EXPECT_EQ(CountSends(VQ_CHECK), 0u);
  EXPECT_EQ(net->Closes(), 0);
}

TEST_F(VQClientTest, ClockStepsAndMidnightNeverCutAGoodLink) {
  TVQSettings s = Settings();
  s.CheckInterval = 8;
  Make(2, s);
  clock.SetNow(45000.0 + 86399.0 * kSecond);  // one second before midnight
  StartLoggedIn();
  // SetNow moves the wall clock alone. The link's intervals must not follow it, or this jump would
  // bring a check at once.
  clock.SetNow(45001.5);  // midnight passed and the wall clock jumped by hours
  OneIdleCycle();
  clock.SetNow(44990.0);  // and back by days
  OneIdleCycle();
  EXPECT_EQ(CountSends(VQ_CHECK), 0u);
  // A pending check survives a clock step too.
  clock.Advance(8 * 60000);
  OneIdleCycle();
  ASSERT_EQ(CountSends(VQ_CHECK), 1u);
  // Seen by the wall clock, the answer would now be days overdue. By elapsed time only two idle
  // cycles, one second, go by, so the link stays up.
  clock.SetNow(45010.0);
  OneIdleCycle();
  clock.SetNow(44000.0);
  OneIdleCycle();
  EXPECT_EQ(net->Closes(), 0);
  EXPECT_FALSE(log.Contains("VQClient:check connections failure: server not answer, code:-7"));
}

TEST_F(VQClientTest, FailedConnectReportsItsCause) {
  Make();
  net->FailConnect(ESocketError("Connection refused", 111));
  link->Resume();
  ASSERT_TRUE(net->WaitBlocked());  // the second connect's login waits for its answer
  EXPECT_TRUE(log.Contains(LOG_ERR, "VQClient:Connection refused, code:111"));
  // The keep-alive option is not tried on a connection that was never made, so its warning must
  // not hide the real cause.
  EXPECT_FALSE(log.Contains("can't set SO_KEEPALIVE option"));
  auto statuses = link->Statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_FALSE(statuses[0].Connected);
  // The first status reported carries the socket's own error code, not one of the link's negative
  // codes.
  EXPECT_EQ(statuses[0].LastError, 111);
  EXPECT_EQ(statuses[0].Errors, 1);
  // There was no open connection to close, but the pause and the retry follow as for other
  // failures.
  EXPECT_EQ(net->Closes(), 0);
  EXPECT_EQ(net->Connects(), 2);
  EXPECT_EQ(CountSends(VQ_LOGIN), 1u);  // nothing was sent on the failed connection
  EXPECT_EQ(clock.CountSleeps(VQ_RECONNECT_MS), 1);
}

// Without [SERVER] IP no link is made: no connect, no failure line every
// 2 s; values queued meanwhile wait; a stop ends the idle link at once.
TEST_F(VQClientTest, NoServerAddressMakesNoLink) {
  TVQSettings s = Settings();
  s.Host = "";
  Make(2, s);
  link->Resume();
  // This link never waits on the transport, so WaitBlocked could not be used; the first status
  // shows that the thread is running.
  ASSERT_TRUE(WaitUntil([&] { return !link->Statuses().empty(); }, 10000));
  EXPECT_FALSE(link->Statuses()[0].Connected);
  link->PushData(TVQData{});  // wakes the idle link, which waits on
  clock.Advance(60000);
  EXPECT_EQ(net->Connects(), 0);
  Stop();
  // Compares the whole log: the notice appears once, not again after the wake or the minute that
  // passed.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"VQ server address ([SERVER] IP) not set: no link is made"});
}

TEST_F(VQClientTest, KeepAliveFailureIsOnlyAWarning) {
  Make();
  net->SetKeepAliveResult(false);
  StartLoggedIn();
  EXPECT_TRUE(log.Contains(LOG_WARNING, "can't set SO_KEEPALIVE option"));
  EXPECT_TRUE(log.Contains(LOG_INFO, "connected to VQServer(3.17), ID=5"));
}

TEST_F(VQClientTest, AnyFailureTakesTheFailureRoadAndTheThreadGoesOn) {
  Make();
  int fails = 2;
  // The first login throws a standard exception, the second a plain int, the third goes through.
  // Both kinds must be caught on the link's thread, where an escaping exception would end the
  // process.
  net->OnSend([&](const TFakeVQTransport::Bytes&) {
    if (fails == 2) {
      --fails;
      throw std::runtime_error("boom");
    }
    if (fails == 1) {
      --fails;
      throw 7;
    }
  });
  link->Resume();
  ASSERT_TRUE(net->WaitBlocked());
  EXPECT_TRUE(log.Contains(LOG_ERR, "VQClient:boom, code:-1"));
  EXPECT_TRUE(log.Contains(LOG_ERR, "VQClient:unknown exception, code:-1"));
  // Two failed logins and the one now waiting for its answer.
  EXPECT_EQ(net->Connects(), 3);
  net->Feed(vqsim::LoginAnswer(5, clock.Now(), 3, 17));
  ASSERT_TRUE(net->WaitBlocked());
  EXPECT_TRUE(log.Contains(LOG_INFO, "connected to VQServer(3.17), ID=5"));
}

TEST_F(VQClientTest, FailedUploadIsRepeatedAfterTheNextLogin) {
  TVQSettings s = Settings();
  s.SendConfig = true;
  // Differs from the 500 ms receive wait and the 2 s reconnect pause, so a count of 700 ms sleeps
  // can only mean the wait for an upload answer.
  s.Timeout = 700;
  Make(1, s);
  AddChannel(AddLine(1), ">1.2.3.4:6,1", "Temp");
  StartLoggedIn();  // waits for the answer to the first element check
  EXPECT_EQ(net->Sends().back()[0], VQ_ELEMENT_CHECK);
  // Ends the wait for the element check without input. The upload gives up, and the link comes
  // back as far as its next login record.
  OneIdleCycle();  // no answer: time-out, failure road, new login
  EXPECT_TRUE(log.Contains(LOG_ERR, "VQClient:can't check element of configurations : Connection timed out, code:-6"));
  EXPECT_EQ(clock.CountSleeps(700), 1);
  Feed(vqsim::LoginAnswer(5, clock.Now(), 3, 17));
  EXPECT_EQ(net->Sends().back()[0], VQ_ELEMENT_CHECK);  // the upload starts again
  Feed(vqsim::ElementAnswer(true));
  EXPECT_EQ(net->Sends().back()[0], VQ_ELEMENT4);
  OneIdleCycle();  // no answer to the node
  // A time-out on the node itself has its own text, so the log tells the two steps of the upload
  // apart.
  EXPECT_TRUE(log.Contains(LOG_ERR, "VQClient:send configurations failure: Connection timed out, code:-6"));
  Feed(vqsim::LoginAnswer(5, clock.Now(), 3, 17));
  Feed(vqsim::ElementAnswer(true));
  Feed(vqsim::ElementAnswer(true));  // the node's answer; the upload is done
  EXPECT_TRUE(log.Contains(LOG_INFO, "send channels configuration successfully, total structs:1"));
  OneIdleCycle();
  OneIdleCycle();
  // One node record from the failed upload and one from the good one. The idle cycles before show
  // that a finished upload is not repeated.
  EXPECT_EQ(CountSends(VQ_ELEMENT4), 2u);
  // Only the answered node is counted, not both that were sent.
  EXPECT_EQ(link->LastStatus().StructsSent, 1);
}

}  // namespace

// The factory is state shared by the whole process: there is no link before registration, and the
// test clears it at the end so that others start without one.
TEST(VQClientFactory, EntryCreatesTheRegisteredLink) {
  EXPECT_EQ(CreateUpstreamLink(2), nullptr);
  RegisterUpstreamLink();
  auto link = CreateUpstreamLink(3);
  auto* client = dynamic_cast<TKelvaVQClient*>(link.get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->LineCount(), 3);
  // Twelve lines are cut to the maximum of 8. The temporary link lives until the end of the full
  // expression, so the pointer is good for this one call.
  EXPECT_EQ(dynamic_cast<TVQClient*>(CreateUpstreamLink(12).get())->LineCount(), 8);
  // The configuration's defaults, not the link's creation values.
  EXPECT_EQ(client->Timeout, 7000);
  EXPECT_FALSE(client->SetClock);
  // Creation leaves 7000 and no clock setting; a default TVQSettings changes them to 5000 and on,
  // so the settings must be applied before the link is started.
  link->ApplySettings(TVQSettings{});
  EXPECT_EQ(client->Timeout, 5000);
  EXPECT_TRUE(client->SetClock);
  EXPECT_EQ(client->CheckInterval, 8);
  EXPECT_EQ(client->Port, 3000);
  link->TerminateLink();  // never started: returns at once
  SetUpstreamFactory(nullptr);
  EXPECT_EQ(CreateUpstreamLink(2), nullptr);
}

#include "framework/bus/comm_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "platform/serial/serial_line.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string PidText(int Pid) {
  char b[16];
  std::snprintf(b, sizeof b, "%10d\n", Pid);
  return b;
}

// A temporary system root (lock files go to <root>/var/lock) and a pty.
class CommPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRootDir = std::make_unique<TKelvaRoot>();
    FRoot = FRootDir->Path();
    ASSERT_TRUE(FPty.Open());
  }
  void TearDown() override { FRootDir.reset(); }
  std::unique_ptr<TKelvaRoot> FRootDir;
  std::string LockPath() const {
    std::string s = FPty.SlavePath();
    return FRoot + "/var/lock/LCK.." + s.substr(s.rfind('/') + 1);
  }
  std::string FRoot;
  TPty FPty;
};

}  // namespace

TEST_F(CommPortTest, LockFileHoldsPidAndIsRemovedOnClose) {
  TLogCapture cap;
  {
    TCommPort p(FPty.SlavePath(), 115200, false);
    ASSERT_EQ(p.GetError(), 0) << p.ErrorText();
    EXPECT_EQ(p.ErrorText(), "");
    EXPECT_EQ(p.LockFileName(), LockPath());
    std::string content = ReadFile(LockPath());
    EXPECT_EQ(content.size(), 11u);
    EXPECT_EQ(content, PidText(getpid()));
  }
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_TRUE(cap.Contains(LOG_INFO, "Delete = " + LockPath()));

  TCommPort named("/nonexistent/ttyS1", 19200, false);
  EXPECT_EQ(named.LockFileName(), FRoot + "/var/lock/LCK..ttyS1");
  TCommPort back("C:\\nonexistent\\ttyX", 19200, false);
  EXPECT_EQ(back.LockFileName(), FRoot + "/var/lock/LCK..ttyX");
}

TEST_F(CommPortTest, LockOfAnotherLiveProcessIsKept) {
  // the test runner's parent process is alive and is not us
  std::string held = PidText(getppid());
  { std::ofstream(LockPath()) << held; }
  TCommPort p(FPty.SlavePath(), 19200, false);
  EXPECT_FALSE(p.Opened());
  EXPECT_EQ(p.GetError(), -8);
  EXPECT_EQ(p.ErrorText(),
            "Can't open " + FPty.SlavePath() + " (locked by process " + std::to_string(getppid()) + ")");
  EXPECT_EQ(ReadFile(LockPath()), held);
  p.Close();
  EXPECT_TRUE(fs::exists(LockPath()));  // never opened, so the other's lock stays
}

TEST_F(CommPortTest, StaleOrOwnLockIsReplaced) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // reaped: its pid no longer runs
  for (std::string old : {PidText(child), PidText(getpid()), std::string("garbage\n"), std::string("")}) {
    { std::ofstream(LockPath()) << old << "  trailing text of an older lock"; }
    TCommPort p(FPty.SlavePath(), 19200, false);
    ASSERT_TRUE(p.Opened()) << old;
    EXPECT_EQ(ReadFile(LockPath()), PidText(getpid()));
  }
}

TEST_F(CommPortTest, LockIsTakenOverAfterAFork) {
  // The line is opened before the daemon forks; the child rewrites the lock
  // with its own pid, so the lock never names the parent that has ended.
  TCommPort p(FPty.SlavePath(), 19200, false);
  ASSERT_TRUE(p.Opened());
  pid_t child = fork();
  if (child == 0) {
    p.RewriteLock();
    _exit(ReadFile(LockPath()) == PidText(getpid()) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(ReadFile(LockPath()), PidText(child));
  TCommPort closed("/nonexistent/ttyS9", 19200, false);
  closed.RewriteLock();  // a line that is not open writes no lock
  EXPECT_FALSE(fs::exists(closed.LockFileName()));
}

TEST_F(CommPortTest, UnsupportedSpeedGives19200) {
  struct {
    int32_t Asked;
    speed_t Set;
  } cases[] = {{1800, B19200}, {250000, B19200}, {0, B19200}, {115200, B115200}, {50, B50}, {9600, B9600}};
  for (auto& c : cases) {
    TCommPort p(FPty.SlavePath(), c.Asked, false);
    ASSERT_TRUE(p.Opened());
    termios t{};
    ASSERT_EQ(tcgetattr(p.Line().Handle(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.Set) << c.Asked;
    EXPECT_EQ(cfgetispeed(&t), c.Set) << c.Asked;
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_FALSE(t.c_iflag & PARMRK);
  }
  TCommPort marked(FPty.SlavePath(), 19200, true);
  termios t{};
  ASSERT_EQ(tcgetattr(marked.Line().Handle(), &t), 0);
  EXPECT_TRUE(t.c_iflag & PARMRK);
}

TEST_F(CommPortTest, ByteGapDecidesTheRead) {
  // The wait for the next byte is 25 ms. The peer sends the second byte 10 ms
  // or 60 ms after the first. On a loaded machine the peer thread itself may
  // run late; such a round did not produce the gap asked for and is repeated.
  struct {
    int GapMs;
    bool Reads;
  } cases[] = {{10, true}, {60, false}};
  for (auto& c : cases) {
    TCommPort p(FPty.SlavePath(), 19200, false);
    ASSERT_TRUE(p.Opened());
    bool ok = false, valid = false;
    uint8_t buf[2] = {0, 0};
    for (int round = 0; round < 20 && !valid; ++round) {
      p.Flush();
      const uint8_t first = 0x12, second = 0x34;
      ASSERT_TRUE(FPty.Write(&first, 1));
      uint64_t t0 = MonoMs(), tSecond = 0;
      std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.GapMs));
        tSecond = MonoMs();
        FPty.Write(&second, 1);
      });
      uint64_t tRead = MonoMs();
      ok = p.Read(buf, 2);
      peer.join();
      // the first byte is consumed at tRead or later: the gap seen is at most
      // tSecond - t0 and, unless the reader stalls, about tSecond - tRead
      valid = c.Reads ? tSecond - t0 <= 20 : tSecond - tRead >= 40;
    }
    ASSERT_TRUE(valid) << "the machine never produced a " << c.GapMs << " ms gap";
    EXPECT_EQ(ok, c.Reads) << c.GapMs;
    if (ok) {
      EXPECT_EQ(buf[0], 0x12);
      EXPECT_EQ(buf[1], 0x34);
    }
  }
}

TEST_F(CommPortTest, PeerFFInParityMarkingModeReadsAsFF) {
  TCommPort p(FPty.SlavePath(), 19200, true);
  ASSERT_TRUE(p.Opened());
  const uint8_t answer[] = {0xFF, 0x41, 0xFF};
  ASSERT_TRUE(FPty.Write(answer, sizeof answer));
  uint8_t buf[3] = {};
  ASSERT_TRUE(p.Read(buf, 3));
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0x41);
  EXPECT_EQ(buf[2], 0xFF);
  EXPECT_EQ(p.GetError(), 0);
}

TEST_F(CommPortTest, MarkedCharacterGivesFramingError) {
  // a pty cannot damage characters, so the driver's marks come from a fifo
  std::string fifo = FRoot + "/line";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TCommPort p(fifo, 19200, true);
  ASSERT_TRUE(p.Opened());
  int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  const uint8_t marked[] = {0xFF, 0x00, 0x41, 0x42, 0xFF, 0xFF};
  ASSERT_EQ(write(w, marked, sizeof marked), static_cast<ssize_t>(sizeof marked));
  uint8_t buf[3] = {};
  ASSERT_TRUE(p.Read(buf, 3));
  EXPECT_EQ(buf[0], 0x41);
  EXPECT_EQ(buf[1], 0x42);
  EXPECT_EQ(buf[2], 0xFF);
  EXPECT_EQ(p.GetError(), -5);
  EXPECT_EQ(p.ErrorText(), "Framing error");
  p.ClearError();
  EXPECT_EQ(p.GetError(), 0);
  close(w);
}

TEST_F(CommPortTest, NoUseAndMissingDevices) {
  for (std::string name : {"nouse", "NOUSE", "Nouse", "/nonexistent/ttyS9"}) {
    TCommPort p(name, 19200, false);
    EXPECT_FALSE(p.Opened());
    EXPECT_EQ(p.GetError(), -8) << name;
    EXPECT_EQ(p.ErrorText(), "Can't open " + name);
    uint8_t b[1];
    EXPECT_FALSE(p.Read(b, 1));
    EXPECT_EQ(p.BytesAvailable(), 0);
  }
  EXPECT_TRUE(fs::is_empty(FRoot + "/var/lock"));
}

TEST_F(CommPortTest, LongFrameIsWrittenWhole) {
  // far more than the pty's queue takes at once: the port must wait for room
  TCommPort p(FPty.SlavePath(), 115200, false);
  ASSERT_TRUE(p.Opened());
  std::vector<uint8_t> frame(200000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t b[4096];
    while (got.size() < frame.size()) {
      int n = FPty.Read(b, sizeof b, 2000);
      if (n <= 0) break;
      got.insert(got.end(), b, b + n);
    }
  });
  EXPECT_TRUE(p.Write(frame.data(), static_cast<int>(frame.size())));
  reader.join();
  EXPECT_EQ(got, frame);
}

TEST_F(CommPortTest, FrameThatCannotGoOutIsReported) {
  // nobody reads the far end: the queue fills and the write gives up after 1 s
  TCommPort p(FPty.SlavePath(), 115200, false);
  ASSERT_TRUE(p.Opened());
  TLogCapture cap;
  std::vector<uint8_t> frame(1 << 20, 0x55);
  EXPECT_FALSE(p.Write(frame.data(), static_cast<int>(frame.size())));
  EXPECT_TRUE(cap.Contains(LOG_ERR, "Write(): " + FPty.SlavePath() + ": write: Connection timed out"));
}

/*
 * Runs the logger from StartLogger to StopLogger and checks what reaches its log file or a
 * replaced system log call. Mode 0 writes to the file at the given path, mode 1 hands the lines to
 * the system log. The fake clock stands still, so the time in a line is known beforehand. The
 * tests stop the logger before they compare the final content, because stopping also writes the
 * lines that still wait in the buffer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/support/logger.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "tests/support/temp_dir.h"

namespace {

// Format is kept apart from Msg so that a test can tell a message passed as an argument from one
// used as the format. Both are copied, as the pointers need not outlive the call.
struct TSyslogRecord {
  int Priority;
  std::string Format, Msg;
};
std::mutex gSyslogLock;
std::vector<TSyslogRecord> gSyslog;

void RecordSyslog(int Priority, const char* Format, const char* Msg) {
  std::lock_guard<std::mutex> g(gSyslogLock);
  gSyslog.push_back({Priority, Format, Msg});
}

class LoggerOutput : public ::testing::Test {
 protected:
  TTempDir dir;
  TFakeClock clock{EncodeDateTime(2026, 3, 7, 9, 5, 4, 321)};
  TClockGuard guard{&clock};
  // Stops the logger also when a failed ASSERT ended the test early; after a normal end this is a
  // second call. The recording call is removed before the records are cleared, so none can come in
  // afterwards.
  void TearDown() override {
    StopLogger();
    SetSyslogCall(nullptr);
    std::lock_guard<std::mutex> g(gSyslogLock);
    gSyslog.clear();
  }
};

TEST_F(LoggerOutput, TwoThreadsWriteWholeLines) {
  std::string path = dir.File("kelva.log");
  StartLogger(0, "kelva", path);
  constexpr int kLines = 400;
  // Long messages, so that an unlocked write would split them.
  auto writer = [](char tag) {
    // At most 4 + 1 + 200 = 205 characters, which stays under the limit of 255, so no line is cut.
    for (int i = 0; i < kLines; ++i) Log(LOG_NOTICE, StrFmt("%c%d %s", tag, i, std::string(200, tag).c_str()));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  StopLogger();

  // How the lines of two threads mix is not fixed, so they are counted by text instead of compared
  // in order: 2 * 400 messages and the start line make 801.
  std::map<std::string, int> expected;
  const int pid = static_cast<int>(getpid());
  for (char tag : {'a', 'b'})
    for (int i = 0; i < kLines; ++i)
      ++expected[TSystemLogger::FileLine("kelva", pid, clock.Now(), LOG_NOTICE,
                                         StrFmt("%c%d %s", tag, i, std::string(200, tag).c_str()))];
  ++expected[TSystemLogger::FileLine("kelva", pid, clock.Now(), LOG_INFO, "logger started, Version 2.90 [linux x86]")];

  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  // The loop below would drop a last piece that has no line feed, so the end of the file is
  // checked first.
  EXPECT_EQ(content.back(), '\n');
  std::map<std::string, int> seen;
  size_t start = 0, nl;
  while ((nl = content.find('\n', start)) != std::string::npos) {
    ++seen[content.substr(start, nl - start)];
    start = nl + 1;
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(LoggerOutput, FileModeAppendsToAnExistingLog) {
  std::string path = dir.Write("kelva.log", "old line\n");
  StartLogger(0, "kelva", path);
  // Level 9 has no level word, so the message follows the time directly.
  Log(9, "x");
  StopLogger();
  std::ifstream in(path);
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  const std::string id = "kelva[" + std::to_string(getpid()) + "]:07-03-26 09:05:04.321>";
  EXPECT_EQ(l1, "old line");
  EXPECT_EQ(l2, id + "Info: logger started, Version 2.90 [linux x86]");
  EXPECT_EQ(l3, id + "x");
}

TEST_F(LoggerOutput, BufferedLinesReachTheFileAtTheNextFlush) {
  std::string path = dir.File("kelva.log");
  StartLogger(0, "kelva", path);
  auto lines = [&] {
    std::ifstream in(path);
    std::vector<std::string> r;
    // Drops the identity and the time, which end at the first '>'.
    for (std::string l; std::getline(in, l);) r.push_back(l.substr(l.find('>') + 1));
    return r;
  };
  const std::vector<std::string> started = {"Info: logger started, Version 2.90 [linux x86]"};
  LogBuffered(LOG_INFO, "a");
  LogBuffered(LOG_INFO, "b");
  EXPECT_EQ(lines(), started);
  FlushLog();
  std::vector<std::string> all = {started[0], "Info: a", "Info: b"};
  EXPECT_EQ(lines(), all);
  // a flushed line takes the waiting ones with it
  LogBuffered(LOG_INFO, "c");
  Log(LOG_ERR, "d");
  all.insert(all.end(), {"Info: c", "Error: d"});
  EXPECT_EQ(lines(), all);
  LogBuffered(LOG_INFO, "e");
  StopLogger();
  all.push_back("Info: e");
  EXPECT_EQ(lines(), all);
  FlushLog();  // no logger: nothing
}

TEST_F(LoggerOutput, PercentReachesSystemLogUnchanged) {
  // Set before the start so that the start line is recorded too.
  SetSyslogCall(RecordSyslog);
  StartLogger(1, "kelva", "");
  Log(LOG_WARNING, "load 100% done %s %d %n");
  std::string max(255, 'm');
  Log(LOG_ERR, max);
  StopLogger();
  std::lock_guard<std::mutex> g(gSyslogLock);
  ASSERT_EQ(gSyslog.size(), 3u);
  EXPECT_EQ(gSyslog[0].Priority, LOG_INFO);
  EXPECT_EQ(gSyslog[0].Msg, "logger started, Version 2.90 [linux x86]");
  EXPECT_EQ(gSyslog[1].Priority, LOG_WARNING);
  EXPECT_EQ(gSyslog[1].Format, "%s");
  EXPECT_EQ(gSyslog[1].Msg, "load 100% done %s %d %n");
  EXPECT_EQ(gSyslog[2].Msg, std::string(254, 'm'));  // a 255-character message loses its last character
}

}  // namespace

/*
 * Checks the text shown for the daemon's status files, from the parsed file up to the redrawing
 * console. A table pairs file contents and view mode with the exact screen text, and one
 * parameterised test runs each row through StatusView with a semaphore set in place. The loop
 * tests drive ShowStatus with a console whose waits move a fake clock, so redraw times are exact
 * and nothing really sleeps. They also cover a stopped daemon, a line without a semaphore and a
 * semaphore held by somebody else. The tests at the end take the small text helpers and the real
 * key wait on standard input.
 */
#include "services/status_view.h"

#include <sys/sem.h>
#include <unistd.h>

#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/services/status_fixture.h"

namespace {

// Feeds both the devices and the channels view. The first device is complete, the second has
// values wider than their columns and no vcc, the third has no attributes at all. The second cs
// has state 3 and neither exp nor val. The high bytes in its rem are WINDOWS-1251 text and must
// reach the output unchanged.
const char* const GoodDOut =
    "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n"
    "<dout dnr=\"0\">\n"
    "<now>14-12-2026 12:00:00</now>\n"
    "<state>1</state>\n"
    "<total>3</total>\n"
    "<error>1</error>\n"
    "<duration>0.25</duration>\n"
    "<archive req=\"10\" err=\"2\">Ok</archive>\n"
    "<access req=\"5\" err=\"0\"/>\n"
    "<devices>\n"
    "<device type=\"LIFT\" addr=\"3\" proto=\"HUX\" ver=\"1.2\" state=\"0\" qual=\"100\" vcc=\"12.5\" errc=\"0\" "
    "info=\"SN=1\">\n"
    "<cs a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" state=\"0\" type=\"2\" sc=\"7\" exp=\"-1\" rem=\"door\" val=\"1\"/>\n"
    "<cs a1=\"1\" a2=\"2\" a3=\"3\" a4=\"5\" state=\"3\" type=\"2\" sc=\"0\" rem=\"\xeb\xe0\xec\xef\xe0\"/>\n"
    "<sdevices/>\n"
    "</device>\n"
    "<device type=\"VERYLONGTYPE\" addr=\"192.168.100.200:1030/7\" proto=\"NYLD\" ver=\"n\\a\" state=\"3\" "
    "qual=\"0\" errc=\"12\" info=\"\">\n"
    "<cs a1=\"65535\" a2=\"2\" a3=\"3\" a4=\"6\" state=\"0\" type=\"7\" sc=\"123456\" exp=\"0\" "
    "rem=\"a comment longer than the column\" val=\"a value longer than 17\"/>\n"
    "</device>\n"
    "<device/>\n"
    "</devices>\n"
    "</dout>\n";

// The dashes give the column widths, each followed by one space: 6, 20, 8, 5, 13, 7, 5, 7 and 8.
// Rows are padded to the same widths, the last column included, which is why "SN=1" ends in four
// spaces.
const char* const DevicesHead =
    "Type   Address              Protocol Ver   State         Quality Vcc   Errors  Add info\n"
    "------ -------------------- -------- ----- ------------- ------- ----- ------- --------\n";
// Closes the device table even when it has no rows; the channel table ends without such a line.
const char* const DevicesEnd =
    "---------------------------------------------------------------------------------------\n";
const char* const ChannelsHead =
    "Address        State         Data             Send counter Exp Comment\n"
    "-------------- ------------- ---------------- ------------ --- -------------\n";

// One row of the table: the file to put in place, the view to ask for and the exact text expected
// back.
struct TViewCase {
  const char* Name;
  const char* File;  // nullptr: no file
  int Mode;
  std::string Out;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const TViewCase& c, std::ostream* os) { *os << c.Name; }

// Overlong values are never cut. The device table still puts a space after them, while the channel
// table pads to a width that includes the gap, so "a value longer than 17" runs straight into the
// counter 123456. The empty device gives 43 blanks (7+21+9+6) before "Unknown". Missing numbers
// show as n/a or -1 depending on the field, a missing stat element drops the whole statistics
// part, and the raw view skips the readiness check and adds a final newline where there is none.
const TViewCase ViewCases[] = {
    {"devices", GoodDOut, ViewDevices,
     std::string("Statistics:\n"
                 " Total device[s]:3\n"
                 " Error device[s]:1\n"
                 " Duration of cycle:0.25 sec\n"
                 "Archives database requests:10, errors:2, last message:Ok\n"
                 "Access database requests:5, errors:0\n") +
         DevicesHead +
         // type   addr                 proto    ver   state         qual    vcc   errc    info
         "LIFT   3                    HUX      1.2   Ok            100     12.5  0       SN=1    \n"
         "VERYLONGTYPE 192.168.100.200:1030/7 NYLD     n\\a   Error         0       n/a   12              \n" +
         std::string(43, ' ') + "Unknown" + std::string(15, ' ') + "n/a" + std::string(19, ' ') + "\n" + DevicesEnd},
    {"channels", GoodDOut, ViewChannels,
     std::string(ChannelsHead) +
         // address    state         data             counter      exp comment
         "1.2.3.4        Ok            1                7            -1  door\n"
         "1.2.3.5        Error         no data          0                \xeb\xe0\xec\xef\xe0\n"
         "65535.2.3.6    Ok            a value longer than 17123456       0   a comment longer than the column\n"},
    {"devices, elements missing", "<dout dnr=\"0\"><archive/></dout>", ViewDevices,
     std::string("Statistics:\n"
                 " Total device[s]:n/a\n"
                 " Error device[s]:n/a\n"
                 " Duration of cycle:n/a sec\n"
                 "Archives database requests:-1, errors:-1, last message:\n"
                 "Access database not used\n") +
         DevicesHead + DevicesEnd},
    {"channels, none", "<dout dnr=\"0\"><devices><device/></devices></dout>", ViewChannels, ChannelsHead},
    {"link",
     "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n<cout dnr=\"0\">\n<now>14-12-2026 12:00:00</now>\n"
     "<state>2</state>\n<connect conn=\"-1\" logged=\"-1\" duration=\"5 minute[s]\"/>\n"
     "<stat lost=\"1\" check=\"2\" send=\"300\" recv=\"400\" error=\"0\"/>\n<cstruct>9</cstruct>\n</cout>\n",
     ViewLink,
     "Connection:\n"
     " Connect       : TRUE\n"
     " Logged in     : TRUE\n"
     " Conn.duration : 5 minute[s]\n"
     "Statistics:\n"
     " Lost packets  : 1\n"
     " Check connect : 2\n"
     " Bytes send    : 300\n"
     " Bytes recv    : 400\n"
     " Error count   : 0\n"},
    {"link, attributes missing", "<cout dnr=\"0\"><connect/><stat/></cout>", ViewLink,
     "Connection:\n"
     " Connect       : FALSE\n"
     " Logged in     : FALSE\n"
     " Conn.duration : -\n"
     "Statistics:\n"
     " Lost packets  : -1\n"
     " Check connect : -1\n"
     " Bytes send    : -1\n"
     " Bytes recv    : -1\n"
     " Error count   : -1\n"},
    {"link, disconnected", "<cout dnr=\"0\"><connect conn=\"0\" logged=\"0\"/></cout>", ViewLink,
     "Connection:\n Connect       : FALSE\n Logged in     : FALSE\n Conn.duration : -\n"},
    {"not ready", "<?xml version=\"1.0\"?>\n<dout dnr=\"-1\"/>\n", ViewDevices, "data not ready, please wait...\n"},
    {"not ready, no dnr", "<cout/>", ViewLink, "data not ready, please wait...\n"},
    {"not XML", "garbage\n", ViewChannels, "ERROR:No document element found\n"},
    {"broken XML", "<dout dnr=\"0\"><total>", ViewDevices, "ERROR:Start-end tags mismatch\n"},
    {"raw", "not xml\n\x1b-free line", ViewRaw, "not xml\n\x1b-free line\n"},
    {"raw, not ready", "<dout dnr=\"-1\"/>\n", ViewRaw, "<dout dnr=\"-1\"/>\n"},
    {"thread not running", nullptr, ViewDevices, "thread not running...\n"},
    {"thread not running, raw", nullptr, ViewRaw, "thread not running...\n"},
};

// Every case gets its own temporary root and semaphore set, so no file of an earlier case can be
// seen.
class StatusViewTest : public TStatusRootTest, public ::testing::WithParamInterface<TViewCase> {};

TEST_P(StatusViewTest, OneShot) {
  const TViewCase& c = GetParam();
  int id = MakeSet(2);
  std::string file = StatusDir() + "dout2.xml";
  if (c.File) Put(file, c.File);
  EXPECT_EQ(StatusView(file, c.Mode, true, 2), c.Out);
  // A value of 1 means free. It has to be back in all cases, including a missing file and broken
  // XML, where the view returns early with a message.
  EXPECT_EQ(semctl(id, 2, GETVAL), 1) << "released";
}

INSTANTIATE_TEST_SUITE_P(Files, StatusViewTest, ::testing::ValuesIn(ViewCases),
                         [](const ::testing::TestParamInfo<TViewCase>& i) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // wants unique names. "link, disconnected" becomes
                           // "link__disconnected", so two cases must not differ in punctuation
                           // alone.
                           std::string n;
                           for (char ch : std::string(i.param.Name)) n += isalnum(ch) ? ch : '_';
                           return n;
                         });

// A console whose key arrives after a number of waits; every wait moves the
// fake clock by its length.
class TFakeConsole : public TStatusConsole {
 public:
  // With WaitsBeforeKey 0 the very first wait reports a key. The clock is kept by reference and
  // must outlive the console.
  TFakeConsole(TFakeClock& Clock, int WaitsBeforeKey) : FClock(Clock), FLeft(WaitsBeforeKey) {}
  void Write(const std::string& Text) override { Out += Text; }
  // The wait is recorded before the key is checked, so the wait that ends the loop is in the list
  // too, but it does not move the clock. Starting from 2, the calls return false, false, true.
  bool WaitKey(int Ms) override {
    Waits.push_back(Ms);
    if (FLeft-- == 0) return true;
    FClock.Advance(Ms);
    return false;
  }
  std::string Out;
  std::vector<int> Waits;

 private:
  TFakeClock& FClock;
  int FLeft;
};

using StatusLoopTest = TStatusRootTest;

// Two waits without a key give three screens, at 12:00:58, 12:01:00 and 12:01:02; the third wait
// brings the key and ends the loop.
TEST_F(StatusLoopTest, RedrawsEveryTwoSecondsUntilEnter) {
  TFakeClock clock(EncodeDateTime(2026, 12, 14, 12, 0, 58, 0));
  TClockGuard guard(&clock);
  MakeSet(1);
  std::string file = StatusDir() + "dout.xml";
  Put(file, "<dout dnr=\"-1\"/>");
  TFakeConsole con(clock, 2);
  ShowStatus(file, ViewDevices, false, 1, con);
  // ESC[H moves the cursor home and ESC[2J clears the screen, so each redraw replaces the one
  // before.
  const std::string head = "\x1b[H\x1b[2JPress ENTER for break. Current date and time:";
  EXPECT_EQ(con.Out, "preparing data...\n" + head + "14-12-2026 12:00:58\n\ndata not ready, please wait...\n" + head +
                         "14-12-2026 12:01:00\n\ndata not ready, please wait...\n" + head +
                         "14-12-2026 12:01:02\n\ndata not ready, please wait...\n");
  EXPECT_EQ(con.Waits, (std::vector<int>{2000, 2000, 2000}));
}

// The console would need five waits before its key, yet none is asked for: a one-shot call also
// leaves out the "preparing data" line.
TEST_F(StatusLoopTest, OneShotPrintsOnceWithoutHeader) {
  TFakeClock clock;
  TClockGuard guard(&clock);
  MakeSet(1);
  TFakeConsole con(clock, 5);
  ShowStatus(StatusDir() + "dout.xml", ViewDevices, true, 1, con);
  EXPECT_EQ(con.Out, "thread not running...\n");
  EXPECT_TRUE(con.Waits.empty());
}

// No semaphore set exists at first. The daemon check comes before the file is looked at, so even
// the raw view does not show the old contents.
TEST_F(StatusLoopTest, DaemonNotRunning) {
  TFakeClock clock(EncodeDateTime(2026, 12, 14, 12, 0, 0, 0));
  TClockGuard guard(&clock);
  Put(StatusDir() + "dout.xml", "<dout dnr=\"0\"/>");  // an old file of a stopped daemon
  TFakeConsole con(clock, 1);
  ShowStatus(StatusDir() + "dout.xml", ViewRaw, false, 1, con);
  const std::string head = "\x1b[H\x1b[2JPress ENTER for break. Current date and time:";
  EXPECT_EQ(con.Out, "preparing data...\n" + head + "14-12-2026 12:00:00\n\nkelva not running...\n" + head +
                         "14-12-2026 12:00:02\n\nkelva not running...\n");
  EXPECT_EQ(StatusView(StatusDir() + "dout.xml", ViewDevices, true, 1), "kelva not running...\n");

  // A daemon killed without its stop step leaves its set, its files and its
  // pid file; nobody holds the file any more.
  MakeSet(1);
  // Ends the child process that holds the lock, while the semaphore set and the pid file stay. The
  // lock alone decides whether the daemon counts as running.
  FDaemon.reset();
  ASSERT_TRUE(std::filesystem::exists(FRoot + "/var/run/kelvad.pid"));
  for (int mode : {ViewDevices, ViewRaw})
    EXPECT_EQ(StatusView(StatusDir() + "dout.xml", mode, true, 1), "kelva not running...\n") << mode;
}

// A line beyond the running configuration shows no old file of an earlier one.
TEST_F(StatusLoopTest, LineOutsideTheConfiguration) {
  MakeSet(2);
  Put(StatusDir() + "dout3.xml", "<dout dnr=\"0\"/>");
  EXPECT_EQ(StatusView(StatusDir() + "dout3.xml", ViewRaw, true, 3), "thread not running...\n");
}

// The test itself holds semaphore 0, the one for cout.xml, so the view runs into its time limit.
// The error text takes the place of the data, below the usual header.
TEST_F(StatusLoopTest, ReaderWaitIsReported) {
  TFakeClock clock(EncodeDateTime(2026, 12, 14, 12, 0, 0, 0));
  TClockGuard guard(&clock);
  int id = MakeSet(1);
  Put(StatusDir() + "cout.xml", "<cout dnr=\"0\"/>");
  ASSERT_TRUE(LockSemaphore(id, 0, false));
  EXPECT_EQ(StatusView(StatusDir() + "cout.xml", ViewLink, false, 0, 50),
            "\x1b[H\x1b[2JPress ENTER for break. Current date and time:14-12-2026 12:00:00\n\n"
            "can't lock semaphore 0: timeout expired\n");
  UnlockSemaphore(id, 0);
}

// PadRight only ever adds blanks. State numbers index the names from 0, so 3 is "Error" as in the
// table above, and numbers outside the list fall back to "Unknown". The header is empty for a
// one-shot view.
TEST(StatusViewHelpers, Texts) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
  EXPECT_STREQ(BoolText(true), "TRUE");
  EXPECT_STREQ(BoolText(false), "FALSE");
  const char* names[] = {"Ok", "Temp off", "Off", "Error", "Failure", "Wrong", "Not connected", "Unknown"};
  for (int s = 0; s < 8; ++s) EXPECT_STREQ(DeviceStateName(s), names[s]);
  EXPECT_STREQ(DeviceStateName(-1), "Unknown");
  EXPECT_STREQ(DeviceStateName(10), "Unknown");
  EXPECT_EQ(MonitorHeader(true), "");
}

}  // namespace

// The real key wait: standard input readable within the time, input left unread.
TEST(StatusViewHelpers, WaitKeyOnStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps the real standard input so that it can be put back; otherwise later tests in the process
  // would read from the pipe.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  EXPECT_FALSE(WaitKey(20));
  ASSERT_EQ(write(fds[1], "\n", 1), 1);
  EXPECT_TRUE(WaitKey(20));
  // A zero time only polls. It still reports the key because the call before did not consume the
  // byte, which the read below then finds.
  EXPECT_TRUE(WaitKey(0)) << "the key stays for the shell";
  char c = 0;
  EXPECT_EQ(read(0, &c, 1), 1);
  EXPECT_EQ(c, '\n');
  dup2(saved, 0);
  close(saved);
  close(fds[0]);
  close(fds[1]);
}

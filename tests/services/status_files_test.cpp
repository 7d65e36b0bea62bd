/*
 * Checks the status files from their locks to their readers. A System V semaphore set guards them:
 * index 0 belongs to cout.xml, index 1 to dout.xml or dout1.xml, and index N to the file of line
 * N, so MakeSet(N) gives N + 1 semaphores. The writer replaces a file when its access time shows a
 * reader or when 10 minutes have passed, and gives up at once if the semaphore is taken. The HTTP
 * reader waits for a limited time and answers with an empty document if it gets no file: dnr="1"
 * for no such line or file, "2" for no semaphore set, "3" for a failed lock or read.
 */
#include "services/status_files.h"

#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/support/logger.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "services/kelva_vq_client.h"
#include "services/status_dout.h"
#include "services/status_xml.h"
#include "services/vq_client.h"
#include "tests/services/status_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// 1 means free, 0 means held, and -1 that the set or the index does not exist.
int SemValue(int Id, int Index) { return semctl(Id, Index, GETVAL); }

// Sets a file's access time (seconds since 1970), whatever the mount's atime policy.
void SetAccessTime(const std::string& Path, time_t Sec, long NSec = 0) {
  struct timespec ts[2];
  ts[0].tv_sec = Sec;
  ts[0].tv_nsec = NSec;
  ts[1].tv_sec = 0;
  // Leaves the modification time alone, so that only the access time tells a reader's visit.
  ts[1].tv_nsec = UTIME_OMIT;
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but runs on.
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), ts, 0), 0);
}

}  // namespace

// ---------------------------------------------------------------- semaphores

using SemaphoreTest = TStatusRootTest;

TEST_F(SemaphoreTest, CreateOpenLockUnlockRemove) {
  int id = MakeSet(2);
  // Two lines and the link file at index 0 make three.
  EXPECT_EQ(SemaphoreCount(id), 3);
  EXPECT_EQ(OpenSemaphores(), id);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SemValue(id, i), 1);

  EXPECT_TRUE(LockSemaphore(id, 1, false));
  EXPECT_EQ(SemValue(id, 1), 0);
  // The lock is not recursive: a second attempt fails even in the process that holds it. The tests
  // use this to play a reader and a writer within one process.
  EXPECT_FALSE(LockSemaphore(id, 1, false));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(LockSemaphore(id, 2, false)) << "the other files stay free";
  UnlockSemaphore(id, 1);
  UnlockSemaphore(id, 2);
  EXPECT_EQ(SemValue(id, 1), 1);
  // A set made for two lines ends at index 2.
  EXPECT_FALSE(LockSemaphore(id, 3, false)) << "no such index";

  RemoveSemaphores(id);
  EXPECT_EQ(OpenSemaphores(), -1);
}

TEST_F(SemaphoreTest, CreateReplacesAnOldSetUnderTheSameKey) {
  int old = MakeSet(1);
  // Left locked on purpose: the lock must not pass into the new set, where index 1 has to be free
  // again.
  ASSERT_TRUE(LockSemaphore(old, 1, false));
  int id = MakeSet(3);
  EXPECT_EQ(OpenSemaphores(), id);
  EXPECT_EQ(SemaphoreCount(id), 4);
  EXPECT_EQ(SemValue(id, 1), 1);
  // The system may give the new set the old number. If it does, old now names the set of 4; if
  // not, the old set is gone and its count is -1.
  EXPECT_EQ(SemaphoreCount(old), old == id ? 4 : -1);
}

TEST_F(SemaphoreTest, NoSetMeansNothingToLock) {
  EXPECT_EQ(OpenSemaphores(), -1);
  // Locking without a set reports success, so that callers carry on unguarded instead of failing.
  // The other two calls must accept -1 as well.
  EXPECT_TRUE(LockSemaphore(-1, 1, true));
  UnlockSemaphore(-1, 1);
  RemoveSemaphores(-1);
}

TEST_F(SemaphoreTest, KeyFollowsTheStatusDirectory) {
  key_t k = StatusIPCKey();
  EXPECT_NE(k, static_cast<key_t>(-1));
  // The key has to be the same on each call, since daemon and viewers find the set by it.
  EXPECT_EQ(StatusIPCKey(), k);
  {
    // another root, another set (the whole path counts, not 16 bits of an inode)
    TKelvaRoot other;
    EXPECT_NE(StatusIPCKey(), static_cast<key_t>(-1));
    EXPECT_NE(StatusIPCKey(), k);
  }
  // The inner root went out of scope, so the first directory and its key are back.
  EXPECT_EQ(StatusIPCKey(), k);
  // Without the directory there is no key, and so a set can be neither created nor opened.
  std::filesystem::remove_all(StatusDir());
  EXPECT_EQ(StatusIPCKey(), static_cast<key_t>(-1));
  EXPECT_EQ(CreateSemaphores(2), -1);
  EXPECT_EQ(OpenSemaphores(), -1);
}

// A process that ends while holding a semaphore (an operator's Ctrl-C in the
// viewer) gives it back.
TEST_F(SemaphoreTest, ProcessEndReleasesItsSemaphores) {
  int id = MakeSet(1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit so that it does not run the test framework's cleanup a second
  // time. It ends without unlocking, and its exit code 0 says that it really held the semaphore.
  if (pid == 0) _exit(LockSemaphore(id, 1, false) && semctl(id, 1, GETVAL) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child took the semaphore";
  // The system undoes the child's lock when the process ends. The waitpid above makes sure that
  // this is over before the value is read.
  EXPECT_EQ(SemValue(id, 1), 1);
}

TEST_F(SemaphoreTest, ReaderWaitIsBounded) {
  int id = MakeSet(1);
  ASSERT_TRUE(LockSemaphore(id, 1, false));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(LockSemaphore(id, 1, true, 50));
  EXPECT_EQ(errno, EAGAIN);
  // Checks that the call really waited its 50 ms and did not fail at once as the non-waiting form
  // does.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(LockFailureText(1, EAGAIN), "can't lock semaphore 1: timeout expired");
  UnlockSemaphore(id, 1);
  EXPECT_TRUE(LockSemaphore(id, 1, true, 50));
}

// ---------------------------------------------------------------- text helpers

TEST(StatusTextTest, DurationText) {
  // The largest unit that fits is shown, with the rest cut off: 59.9 seconds give "59 sec" and
  // 3599 seconds "59 minute[s]". A negative duration keeps its sign.
  struct {
    double Seconds;
    const char* Text;
  } cases[] = {
      {0, "0 sec"},           {59.9, "59 sec"},          {60, "1 minute[s]"},    {61, "1 minute[s]"},
      {3599, "59 minute[s]"}, {3600, "1 hour[s]"},       {86399, "23 hour[s]"},  {86400, "1 day[s]"},
      {25 * 3600, "1 day[s]"}, {10 * 86400 + 5, "10 day[s]"}, {-61, "-1 minute[s]"},
  };
  // DurationText takes days. The division is inexact, yet full units must survive it: 3600 / 86400
  // has to read "1 hour[s]", not "59 minute[s]".
  for (auto& c : cases) EXPECT_EQ(DurationText(c.Seconds / 86400.0), c.Text) << c.Seconds;
}

TEST(StatusTextTest, ValueTextByDataType) {
  // Fills the rest of the 16 bytes with zeros, so that a short value is not followed by chance
  // data.
  auto bytes = [](std::initializer_list<uint8_t> b) {
    std::array<uint8_t, 16> v{};
    std::copy(b.begin(), b.end(), v.begin());
    return v;
  };
  float f = -1.23456f;
  double d = 12345.6786;
  std::array<uint8_t, 16> fv{}, dv{};
  std::memcpy(fv.data(), &f, 4);
  std::memcpy(dv.data(), &d, 8);
  // Integers are stored low byte first: FE FF is -2 as a signed 16-bit value, and F6 is 246 - 256
  // = -10 as a signed byte. Floating values get three decimals. A string ends at its first zero
  // byte or after 16 bytes, so a full buffer needs no terminator. Types with no text form give
  // "unprintable data".
  struct {
    uint16_t DType;
    std::array<uint8_t, 16> Value;
    const char* Text;
  } cases[] = {
      {1, bytes({1}), "1"},
      {2, bytes({200}), "200"},
      {26, bytes({255}), "255"},
      {22, bytes({88}), "88"},
      {4, bytes({0xFE, 0xFF}), "-2"},
      {5, bytes({0x00, 0x00, 0x00, 0x80}), "-2147483648"},
      {6, fv, "-1.235"},
      {9, dv, "12345.679"},
      {7, bytes({'A', 'b', 0, 'x'}), "Ab"},
      {7, bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}), "0123456789abcdef"},
      {10, bytes({0xF6}), "-10"},
      {24, bytes({5}), "5:moving"},
      {24, bytes({19}), "19:moving+P"},
      {24, bytes({30}), "30:???"},
      {3, bytes({1}), "unprintable data"},
      {8, bytes({1}), "unprintable data"},
      {0, bytes({1}), "unprintable data"},
      {27, bytes({1}), "unprintable data"},
  };
  for (auto& c : cases) EXPECT_EQ(ValueText(c.DType, c.Value.data()), c.Text) << c.DType;
}

TEST(StatusTextTest, LiftStateNames) {
  const char* names[] = {"0:no data", "1:call", "2:STOP", "3:stop BZL", "4:fail sig", "5:moving", "6:open door",
                         "7:ok", "8:off", "9:not ans", "10:lift off", "11:idle", "12:call MP", "13:HEQ"};
  for (int n = 0; n < 14; ++n) {
    EXPECT_EQ(LiftStateText(static_cast<uint8_t>(n)), names[n]);
    // Takes the name from its colon on and puts the higher number before it: "5:moving" becomes
    // "19:moving+P".
    std::string plus = StrFmt("%d%s+P", n + 14, std::strchr(names[n], ':'));
    EXPECT_EQ(LiftStateText(static_cast<uint8_t>(n + 14)), plus);
  }
  // Two runs of 14 names cover 0 to 27, so 28 is the first number without a name.
  EXPECT_EQ(LiftStateText(28), "28:???");
  EXPECT_EQ(LiftStateText(255), "255:???");
}

TEST(StatusTextTest, ShortTextsAndTimes) {
  // The limit is an upper bound; a zero byte ends the text earlier.
  EXPECT_EQ(CharsToShortStr("abc\0def", 10), "abc");
  EXPECT_EQ(CharsToShortStr("abcdef", 4), "abcd");
  // Milliseconds are cut off, not rounded: 5.999 seconds stay 05.
  EXPECT_EQ(StatusTimeText(EncodeDateTime(2026, 1, 2, 3, 4, 5, 999)), "02-01-2026 03:04:05");
  // The length 16 is given because the text contains a zero byte, at which a plain literal would
  // end. Tab, line feed and carriage return are kept, other control bytes and 7F become "?", and
  // bytes above 7F pass through.
  EXPECT_EQ(StatusSafeText(std::string("a\tb\nc\rd\x01\x1b[2J\x7f\0e\xcf", 16)), std::string("a\tb\nc\rd??[2J??e\xcf"));
}

TEST_F(SemaphoreTest, FileAccessTime) {
  std::string f = StatusDir() + "x.xml";
  // A missing file has access time 0, the same value as in a state that has recorded no write.
  EXPECT_EQ(FileAccessTime(f), 0u);
  Put(f, "x");
  SetAccessTime(f, 1234567890);
  EXPECT_EQ(FileAccessTime(f), 1234567890u);
  SetAccessTime(f, 1234567890, 5);
  EXPECT_EQ(FileAccessTimeNs(f), 1234567890000000005);
}

// ---------------------------------------------------------------- documents

TEST(StatusXmlTest, TextsAreEscapedAndKeepTheirBytes) {
  TStatusXml x("dout", "0");
  std::string nasty = std::string("a\tb\nc\rd\x01\x1b[31m&<>\"'\xcf\xf0\xe8");
  TStatusXml::AddAttr(x.Root(), "info", nasty);
  TStatusXml::AddText(x.Root(), "archive", nasty);
  TStatusXml::AddText(x.Root(), "empty", "");
  std::string doc = x.Save();
  // Attribute and element text are escaped differently: a tab is "&#09;" in one and "&#9;" in the
  // other, quotes are escaped in the attribute and ">" in the element. Line breaks must be written
  // as references, since a parser would turn plain ones in an attribute into spaces.
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n"
            "<dout dnr=\"0\" info=\"a&#09;b&#10;c&#13;d??[31m&amp;&lt;>&quot;'\xcf\xf0\xe8\">\n"
            "<archive>a&#9;b&#10;c&#13;d??[31m&amp;&lt;&gt;\"'\xcf\xf0\xe8</archive>\n"
            "<empty/>\n"
            "</dout>\n");
  pugi::xml_document d;
  // Reading as UTF-8 makes pugixml take the bytes without conversion, so the Windows-1251 letters
  // can be compared as they are.
  ASSERT_TRUE(d.load_buffer(doc.data(), doc.size(), pugi::parse_default, pugi::encoding_utf8));
  std::string back = std::string("a\tb\nc\rd??[31m&<>\"'\xcf\xf0\xe8");
  EXPECT_EQ(d.child("dout").attribute("info").value(), back);
  EXPECT_EQ(std::string(d.child("dout").child_value("archive")), back);
}

TEST(StatusXmlTest, EmptyDocuments) {
  // The text already in the string must survive: the function appends.
  std::string out = "x";
  WriteEmptyStatus(4, out, 2);
  WriteEmptyStatus(5, out, 1);
  // A kind other than 4 or 5 is answered with a cout document.
  WriteEmptyStatus(0, out, 3);
  EXPECT_EQ(out,
            "x<?xml version=\"1.0\"?><dout dnr=\"2\"/>"
            "<?xml version=\"1.0\"?><cout dnr=\"1\"/>"
            "<?xml version=\"1.0\"?><cout dnr=\"3\"/>");
}

TEST(StatusXmlTest, LinkDocument) {
  TDateTime t = EncodeDateTime(2026, 12, 14, 10, 20, 30, 0);
  TVQClientStatus link;
  // Counter 4 gives state 0, the remainder by 4, and 255 below gives 3. A link that is down has no
  // duration attribute and no cstruct element.
  EXPECT_EQ(BuildCOutDocument(link, t, 4),
            "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n"
            "<cout dnr=\"0\">\n"
            "<now>14-12-2026 10:20:30</now>\n"
            "<state>0</state>\n"
            "<connect conn=\"0\" logged=\"0\"/>\n"
            "<stat lost=\"0\" check=\"0\" send=\"0\" recv=\"0\" error=\"0\"/>\n"
            "</cout>\n");
  link.Connected = true;
  link.LoggedIn = true;
  // 2 hours 59 minutes before t, which is shown cut to "2 hour[s]".
  link.LoginTime = t - (2 * 3600 + 59 * 60) / 86400.0;
  link.Checks = 4;
  link.Errors = 1;
  link.Lost = 3;
  link.BytesSent = 100;
  link.BytesReceived = 200;
  link.StructsSent = 12;
  EXPECT_EQ(BuildCOutDocument(link, t, 255),
            "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n"
            "<cout dnr=\"0\">\n"
            "<now>14-12-2026 10:20:30</now>\n"
            "<state>3</state>\n"
            "<connect conn=\"-1\" logged=\"-1\" duration=\"2 hour[s]\"/>\n"
            "<stat lost=\"3\" check=\"4\" send=\"100\" recv=\"200\" error=\"1\"/>\n"
            "<cstruct>12</cstruct>\n"
            "</cout>\n");
}

// ---------------------------------------------------------------- reading for HTTP

using StatToStreamTest = TStatusRootTest;

TEST_F(StatToStreamTest, ChoosesFileAndSemaphore) {
  Put(StatusDir() + "dout.xml", "<dout one/>");
  Put(StatusDir() + "dout2.xml", "<dout two/>");
  Put(StatusDir() + "dout3.xml", "<dout stale/>");
  Put(StatusDir() + "dout9.xml", "<dout nine/>");
  Put(StatusDir() + "cout.xml", "<cout/>");
  struct {
    int Kind, N;
    const char* Out;
  } cases[] = {
      {4, 0, "<dout one/>"},
      {4, 2, "<dout two/>"},
      {4, 1, "<?xml version=\"1.0\"?><dout dnr=\"1\"/>"},  // line 1 has no file yet
      {4, 3, "<?xml version=\"1.0\"?><dout dnr=\"1\"/>"},  // left over from a configuration with 3 lines
      {4, 9, "<?xml version=\"1.0\"?><dout dnr=\"1\"/>"},
      {4, -1, "<?xml version=\"1.0\"?><dout dnr=\"1\"/>"},
      {5, 0, "<cout/>"},
      {5, 7, "<?xml version=\"1.0\"?><cout dnr=\"1\"/>"},
  };
  // Without a set the daemon does not run: old files are not shown.
  for (auto& c : cases) {
    std::string out;
    WriteStatToStream(c.Kind, out, c.N);
    EXPECT_EQ(out, c.Kind == 4 ? "<?xml version=\"1.0\"?><dout dnr=\"2\"/>" : "<?xml version=\"1.0\"?><cout dnr=\"2\"/>");
  }
  int id = MakeSet(2);
  for (auto& c : cases) {
    std::string out;
    WriteStatToStream(c.Kind, out, c.N);
    EXPECT_EQ(out, c.Out) << c.Kind << " " << c.N;
  }
  // The semaphores must also be free after the requests that found no file.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SemValue(id, i), 1) << "released";
}

// A daemon shows only the files its own configuration writes: those of
// another configuration (with or without KELVACOUNT, or more lines) go when
// it starts, so readers answer "no such line" instead of stale data.
TEST_F(StatToStreamTest, FilesOfAnotherConfigurationGoAtStart) {
  // Listed in the same order as Kept, because the surviving names are compared as a sequence.
  const char* all[] = {"dout.xml", "dout1.xml", "dout2.xml", "dout3.xml", "dout8.xml", "cout.xml", "other.xml"};
  const struct {
    bool HasLineCount;
    int Lines;
    std::vector<std::string> Kept;
  } cases[] = {
      {false, 1, {"dout.xml", "cout.xml", "other.xml"}},
      {true, 1, {"dout1.xml", "cout.xml", "other.xml"}},
      {true, 2, {"dout1.xml", "dout2.xml", "cout.xml", "other.xml"}},
      {true, 8, {"dout1.xml", "dout2.xml", "dout3.xml", "dout8.xml", "cout.xml", "other.xml"}},
  };
  for (const auto& c : cases) {
    // The files are made anew for each case, since the case before has deleted some of them.
    for (const char* f : all) Put(StatusDir() + f, "<stale/>");
    RemoveOtherStatusFiles(c.HasLineCount, c.Lines);
    std::vector<std::string> kept;
    for (const char* f : all)
      if (std::filesystem::exists(StatusDir() + f)) kept.push_back(f);
    EXPECT_EQ(kept, c.Kept) << c.HasLineCount << " " << c.Lines;
  }
  // One line without KELVACOUNT: THR=1 is no line of it.
  for (const char* f : all) Put(StatusDir() + f, "<stale/>");
  RemoveOtherStatusFiles(false, 1);
  MakeSet(1);
  std::string out;
  WriteStatToStream(4, out, 1);
  EXPECT_EQ(out, "<?xml version=\"1.0\"?><dout dnr=\"1\"/>");
  out.clear();
  WriteStatToStream(4, out, 0);
  EXPECT_EQ(out, "<stale/>");
}

TEST_F(StatToStreamTest, ReadsUnderTheFilesSemaphore) {
  int id = MakeSet(2);
  Put(StatusDir() + "dout.xml", "<dout/>");
  // Plays a writer that does not let go, so the reader runs into its 50 ms limit.
  ASSERT_TRUE(LockSemaphore(id, 1, false));
  TLogCapture log;
  std::string out;
  WriteStatToStream(4, out, 0, 50);
  EXPECT_EQ(out, "<?xml version=\"1.0\"?><dout dnr=\"3\"/>");
  EXPECT_TRUE(log.Contains(LOG_ERR, "WriteStatToStream():can't lock semaphore 1: timeout expired"));
  out.clear();
  WriteStatToStream(4, out, 2, 50);  // another file, another semaphore
  // The answer is dnr="1" and not "3": the lock on semaphore 2 was obtained and just the file is
  // missing.
  EXPECT_EQ(out, "<?xml version=\"1.0\"?><dout dnr=\"1\"/>");
  UnlockSemaphore(id, 1);
}

TEST_F(StatToStreamTest, FailedReadGivesOnlyTheEmptyDocument) {
  MakeSet(2);
  std::filesystem::create_directory(StatusDir() + "dout2.xml");  // opens, but cannot be read
  TLogCapture log;
  // Text put there earlier has to stay, with nothing of the failed read between it and the empty
  // document.
  std::string out = "head:";
  WriteStatToStream(4, out, 2);
  EXPECT_EQ(out, "head:<?xml version=\"1.0\"?><dout dnr=\"3\"/>");
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"WriteStatToStream():can't read '" + StatusDir() + "dout2.xml': Is a directory"});
}

// ---------------------------------------------------------------- rewrite rule

class RewriteTest : public TStatusRootTest {
 protected:
  void SetUp() override {
    TStatusRootTest::SetUp();
    FFile = StatusDir() + "cout.xml";
  }
  // One writer call; the document names the counter and the time.
  bool Write() {
    // Index 0 is the semaphore of the link file. FBuilds counts how often the builder runs, which
    // shows whether a refused write still did the work.
    return RewriteStatusFile(FState, FFile, 0, "cout", [this](TDateTime T, uint8_t Counter) {
      ++FBuilds;
      return std::to_string(Counter) + " " + StatusTimeText(T);
    });
  }
  TFakeClock FClock{EncodeDateTime(2026, 12, 14, 12, 0, 0, 0)};
  // Declared after FClock so that it is destroyed first and does not refer to a clock that is
  // gone.
  TClockGuard FGuard{&FClock};
  TStatusFileState FState;
  std::string FFile;
  int FBuilds = 0;
};

TEST_F(RewriteTest, RewritesOnlyAfterAReadOrTenMinutes) {
  StatusSemaphores = MakeSet(1);
  ASSERT_TRUE(Write()) << "never written";
  EXPECT_EQ(Get(FFile), "1 14-12-2026 12:00:00");
  EXPECT_EQ(FState.Counter, 1);
  // Reading through Get must not move the access time, or the writer would take the test for a
  // reader.
  EXPECT_EQ(FState.AccessTime, FileAccessTimeNs(FFile));
  EXPECT_EQ(FState.WriteTime, FClock.Now());

  // One millisecond short of the limit.
  FClock.Advance(10 * 60 * 1000 - 1);
  EXPECT_FALSE(Write()) << "not read, less than 10 minutes";
  EXPECT_EQ(FState.Counter, 1);

  SetAccessTime(FFile, 1000000000, 0);
  // Plays a writer that recorded this access time. The next line moves it by half a second, which
  // a comparison in whole seconds would miss.
  FState.AccessTime = FileAccessTimeNs(FFile);
  SetAccessTime(FFile, 1000000000, 500000000);  // a reader read it within the same second
  ASSERT_TRUE(Write());
  // The clock stands at 12:10:00 less one millisecond, cut to 12:09:59. The counter is 2 because
  // the refused call did not count.
  EXPECT_EQ(Get(FFile), "2 14-12-2026 12:09:59");
  EXPECT_FALSE(Write());
  SetAccessTime(FFile, 2000000000);  // and again
  ASSERT_TRUE(Write());
  EXPECT_EQ(Get(FFile), "3 14-12-2026 12:09:59");

  FClock.Advance(10 * 60 * 1000);
  ASSERT_TRUE(Write()) << "10 minutes passed";
  EXPECT_EQ(Get(FFile), "4 14-12-2026 12:19:59");

  // A clock set back must not block the file until the old time comes round again, so a large step
  // backwards also makes it due.
  FClock.SetNow(FClock.Now() - 11 / 1440.0);
  ASSERT_TRUE(Write()) << "clock set back by more than 10 minutes";

  std::filesystem::remove(FFile);
  ASSERT_TRUE(Write()) << "a deleted file is written again";
  // Sixth write: the one after the clock change was the fifth. No time has passed since then, so
  // the missing file alone made it due.
  EXPECT_EQ(Get(FFile), "6 14-12-2026 12:08:59");
  EXPECT_FALSE(std::filesystem::exists(FFile + ".tmp"));
}

// A reader that takes no semaphore (a script, a web server serving the
// file) may read the new file at once, before the writer could look at its
// access time, and on a relatime mount only that first read moves the time.
// So the writer gives the new file, before it takes the old one's place, an
// access time one second before its modification time and records that:
// every first read after a write, however soon, is seen.
TEST_F(RewriteTest, TheFirstReadAfterEveryWriteIsSeen) {
  StatusSemaphores = MakeSet(1);
  auto ns = [](const struct timespec& T) { return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec; };
  // Each round's write follows the read at the end of the round before.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(Write()) << round;
    struct stat st {};
    ASSERT_EQ(stat(FFile.c_str(), &st), 0);
    EXPECT_EQ(FState.AccessTime, ns(st.st_atim)) << round;
    EXPECT_EQ(ns(st.st_atim), ns(st.st_mtim) - 1000000000) << round;
    EXPECT_FALSE(Write()) << round << ": nobody read it";
    std::string data;
    // This read comes after the writer recorded its time, and the Write at the top of the next
    // round must notice it.
    ASSERT_TRUE(ReadWholeFile(FFile, data));
    EXPECT_EQ(data, std::to_string(round) + " 14-12-2026 12:00:00");
  }
}

TEST_F(RewriteTest, SkipsWithoutWaitingWhileAReaderHoldsTheSemaphore) {
  int id = MakeSet(1);
  StatusSemaphores = id;
  ASSERT_TRUE(LockSemaphore(id, 0, false));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Write());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  // The lock is taken before the document is built, so a refused write costs no building.
  EXPECT_EQ(FBuilds, 0);
  EXPECT_FALSE(std::filesystem::exists(FFile));
  EXPECT_EQ(FState.Counter, 1) << "the attempt counts";
  // No write is recorded, so the file stays due and the next call does not have to wait 10
  // minutes.
  EXPECT_EQ(FState.AccessTime, 0);
  UnlockSemaphore(id, 0);
  ASSERT_TRUE(Write()) << "the next call tries again";
  // This is the first file on disk, yet it carries number 2, since the refused attempt used up 1.
  EXPECT_EQ(Get(FFile), "2 14-12-2026 12:00:00");
  EXPECT_EQ(SemValue(id, 0), 1);
}

// Readers that keep coming (HTTP clients asking for the file without pause)
// never keep the writer out for good: before, each release handed the
// semaphore to the next reader waiting in the kernel and the writer found it
// taken about 199 times in 200.
TEST_F(RewriteTest, WriterGetsInWhileReadersKeepComing) {
  int id = MakeSet(1);
  StatusSemaphores = id;
  // The file must exist before the readers start, or they would get the empty document and count
  // as failed.
  ASSERT_TRUE(Write());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        std::string out;
        WriteStatToStream(StatusKindLink, out, 0);
        // The test's own document has no dnr attribute, so finding one means that the reader got
        // an empty document instead of the file.
        if (out.find("dnr=") != std::string::npos) ++failed;
        ++reads;
      }
    });
  while (reads < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int written = 0;
  for (int i = 0; i < 200; ++i) {
    FClock.Advance(11 * 60 * 1000);  // the rewrite rule lets every call write
    if (Write()) ++written;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  // The readers are joined before anything is checked. No ASSERT may stand between their start and
  // this line: returning with running threads in the vector would end the whole process.
  for (auto& t : readers) t.join();
  // A low bar, 20 of 200 attempts, so that a slow machine passes while a writer that is kept out
  // still fails.
  EXPECT_GE(written, 20) << reads << " reads";
  EXPECT_EQ(failed, 0) << "every reader got the file";
  EXPECT_EQ(SemValue(id, 0), 1);
}

TEST_F(RewriteTest, WritesWithoutLockWhenThereIsNoSet) {
  ASSERT_TRUE(Write());
  EXPECT_EQ(Get(FFile), "1 14-12-2026 12:00:00");
}

// A failed write leaves the old file whole and records nothing.
TEST_F(RewriteTest, FailedWriteKeepsTheOldFile) {
  int id = MakeSet(1);
  StatusSemaphores = id;
  Put(FFile, "old");
  // Both cases block the temporary file beside the target. The link to /dev/full opens but refuses
  // the data; the directory cannot be opened for writing at all. Since the target is replaced only
  // after a complete write, it must still read "old".
  struct {
    const char* Name;
    std::function<void()> Break;
    std::string Log;
  } cases[] = {
      {"disk full", [&] { std::filesystem::create_symlink("/dev/full", FFile + ".tmp"); },
       "can't write 'cout' file:can't write '" + FFile + ".tmp': No space left on device"},
      {"no temporary file", [&] { std::filesystem::create_directory(FFile + ".tmp"); },
       "can't write 'cout' file:can't create '" + FFile + ".tmp': Is a directory"},
  };
  for (auto& c : cases) {
    c.Break();
    TLogCapture log;
    EXPECT_FALSE(Write()) << c.Name;
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.Log}) << c.Name;
    EXPECT_EQ(Get(FFile), "old") << c.Name;
    EXPECT_EQ(FState.AccessTime, 0) << c.Name;
    EXPECT_EQ(SemValue(id, 0), 1) << c.Name;
    // Clears the way for the next case; removing a symbolic link does not touch the device behind
    // it.
    std::filesystem::remove(FFile + ".tmp");
  }
  TLogCapture log;
  FState = TStatusFileState{};
  // Throws an int, which is no std::exception, so it must end in the catch-all branch and not
  // escape to the caller. The return type is spelled out because the body returns nothing to
  // deduce it from.
  EXPECT_FALSE(RewriteStatusFile(FState, FFile, 0, "cout", [](TDateTime, uint8_t) -> std::string { throw 1; }));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"unknown exception on write 'cout ' file"});
  EXPECT_EQ(Get(FFile), "old");
}

TEST_F(RewriteTest, LinkStatusFile) {
  StatusSemaphores = MakeSet(1);
  TVQClientStatus link;
  ASSERT_TRUE(WriteCOut(FState, link));
  EXPECT_EQ(Get(FFile), BuildCOutDocument(link, FClock.Now(), 1));
  std::string out;
  // Reads the file back as an HTTP request would, which shows that writer and reader agree on name
  // and semaphore.
  WriteStatToStream(5, out, 0);
  EXPECT_EQ(out, Get(FFile));
}

// The daemon's link writes cout.xml from its status record.
TEST_F(RewriteTest, DaemonLinkWritesTheLinkStatusFile) {
  // Makes StatusNotify callable from the test, which here stands in for the client reporting a
  // change.
  struct TProbe : TKelvaVQClient {
    using TKelvaVQClient::StatusNotify;
    using TKelvaVQClient::TKelvaVQClient;
  };
  StatusSemaphores = MakeSet(1);
  TProbe link(1);
  TVQClientStatus s;
  s.Connected = true;
  s.BytesSent = 41;
  link.StatusNotify(s);
  // The notification itself writes the file, as the first write of this client's own state, hence
  // counter 1.
  EXPECT_EQ(Get(FFile), BuildCOutDocument(s, FClock.Now(), 1));
  EXPECT_EQ(link.CoutState().Counter, 1);
}

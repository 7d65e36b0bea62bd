/*
 * Drives the poll pass of one line with fake devices, a recording upstream link and a fake clock.
 * Several tests call Cycle on their own thread, so the pass is over when the call returns and its
 * records, writes and pause can be compared exactly; two tests start the real thread and wait for
 * what it does. In a pass the line takes clock shifts, relogins and control records from the link,
 * lets the due devices exchange, pushes the channels that changed, and calls the status writer and
 * the databases.
 */
#include "core/polling/kelva_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "tests/core/poll_fakes.h"
#include "tests/support/hex_text.h"

namespace {

constexpr TDateTime kHour = 1.0 / 24.0;

// Counts calls, not files written: a call refused through Busy is counted too. The fields are
// atomic because a started thread calls the writer while the test reads them.
class TRecordingWriter : public IStatusWriter {
 public:
  bool WriteDOut(const TKelvaThread& Thread, bool First) override {
    EXPECT_EQ(Thread.Index, 2);
    (First ? Firsts : Others).fetch_add(1);
    return !Busy;
  }
  std::atomic<int> Firsts{0};
  std::atomic<int> Others{0};
  std::atomic<bool> Busy{false};  // a reader holds the file: nothing is written
};

// A control record for channel A1.A2.A3.A4 with data bytes 1..17; the bytes
// the daemon does not read are filled with junk.
std::vector<uint8_t> ControlRecord(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4) {
  std::vector<uint8_t> r(VQ_CONTROL_SIZE, 0xEE);
  r[0] = VQ_CONTROL;
  const uint16_t a[4] = {A1, A2, A3, A4};
  for (int i = 0; i < 4; ++i) {
    // The low byte goes first: A4 = 0x0105 puts 05 at byte 19 and 01 at byte 20. Byte 21, between
    // the address and the data at 22 to 38, stays junk.
    r[13 + 2 * i] = static_cast<uint8_t>(a[i] & 0xFF);
    r[14 + 2 * i] = static_cast<uint8_t>(a[i] >> 8);
  }
  for (int i = 0; i < 17; ++i) r[22 + i] = static_cast<uint8_t>(i + 1);
  return r;
}

// Line 2 with three devices: a float channel with a formula, a device whose
// link is down, and a quality channel.
class PollingLine : public ::testing::Test {
 protected:
  // The raw pointers kept here stay valid after the moves, as only the ownership passes on: the
  // devices and channels go to the list, the list and the writer to the thread.
  PollingLine() {
    auto list = std::make_unique<TKelvaDeviceList>(nullptr, 2);
    Float = AddFakeDevice(*list, 10, 1);
    Down = AddFakeDevice(*list, 11, 2);
    Qual = AddFakeDevice(*list, 12, 3);
    FloatCh = AddFakeChannel(*list, Float, 1, 2, 3, 4, dtFloat, 10, "VALUE*2");
    DownCh = AddFakeChannel(*list, Down, 1, 2, 3, 0x0105, dtLong, 20);
    QualCh = AddFakeChannel(*list, Qual, 1, 2, 3, 6, dtQual, 0);
    Float->SetFloat(10, 1.25f);
    Down->SetLong(20, -2);
    Down->LinkDown = true;
    Qual->Quality = 80;
    list->SetVQClient(&Link);
    List = list.get();
    Thread = std::make_unique<TKelvaThread>(2, std::move(list));
    auto writer = std::make_unique<TRecordingWriter>();
    Writer = writer.get();
    Thread->SetStatusWriter(std::move(writer));
  }

  TFakeClock Clock{45000.5};
  TClockGuard Guard{&Clock};
  TLogCapture LogLines;
  TRecordingLink Link;
  TKelvaDeviceList* List;
  TFakeDevice *Float, *Down, *Qual;
  TChannel *FloatCh, *DownCh, *QualCh;
  TRecordingWriter* Writer;
  // Declared last and so destroyed first: the list that the thread owns holds a pointer to Link,
  // which must still exist then.
  std::unique_ptr<TKelvaThread> Thread;
};

TEST_F(PollingLine, RegistersItsChannelsAndPushesExactValueRecords) {
  EXPECT_EQ(Link.Registered.at(2), List->ChannelList.get());
  EXPECT_EQ(List->Thread, Thread.get());

  Thread->Cycle();
  const auto recs = Link.Records();
  ASSERT_EQ(recs.size(), 3u);
  const std::string stamp = " 00 00 00 00 10 F9 E5 40";  // 45000.5
  // Bytes 5 to 12 hold the time, 13 to 20 the address, 21 the data type; byte 22 is 01 for the
  // device whose link is down, and the value starts at 23. As a float 1.25 * 2 = 2.5 is 00 00 20
  // 40, the long -2 is FE FF FF FF, and quality 80 is 50 in hex.
  EXPECT_EQ(Hex(recs[0]), "14 00 00 00 00" + stamp + " 01 00 02 00 03 00 04 00 06 00 00 00 20 40" + Z(12) + Z(2));
  EXPECT_EQ(Hex(recs[1]), "14 00 00 00 00" + stamp + " 01 00 02 00 03 00 05 01 05 01 FE FF FF FF" + Z(12) + Z(2));
  EXPECT_EQ(Hex(recs[2]), "14 00 00 00 00" + stamp + " 01 00 02 00 03 00 06 00 16 00 50" + Z(15) + Z(2));
  // The line is registered under number 2 but asks the link with index 1.
  EXPECT_EQ(Link.LineAsked, 1);

  Link.ClearRecords();
  Thread->Cycle();  // nothing changed
  EXPECT_TRUE(Link.Records().empty());
  // Down keeps its value, so two records follow, in the order of the devices.
  Qual->Quality = 90;
  Float->SetFloat(10, 2.0f);
  Thread->Cycle();
  const auto again = Link.Records();
  ASSERT_EQ(again.size(), 2u);
  // A byte takes three characters in the hex text, so the cut drops 21 bytes and starts at the
  // data type.
  EXPECT_EQ(Hex(again[0]).substr(3 * 21), "06 00 00 00 80 40" + Z(12) + Z(2));  // 4.0
  EXPECT_EQ(again[1][23], 90);
}

TEST_F(PollingLine, TimeStampOnlyWhenSynchronisedAndNotLeftToTheServer) {
  struct {
    bool Synchronised, UseServerClock, Stamped;
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const auto& k : cases) {
    Link.Synchronised = k.Synchronised;
    List->UseServerClock = k.UseServerClock;
    Link.ClearRecords();
    // Pushes the records without a pass, also in the later cases, where no value has changed since
    // the one before.
    List->ResendAll();
    const auto recs = Link.Records();
    ASSERT_FALSE(recs.empty());
    for (const auto& r : recs) {
      // A record without a time is still sent, with these eight bytes zero.
      EXPECT_EQ(Hex(std::vector<uint8_t>(r.begin() + 5, r.begin() + 13)),
                k.Stamped ? "00 00 00 00 10 F9 E5 40" : "00 00 00 00 00 00 00 00")
          << k.Synchronised << k.UseServerClock;
    }
  }
}

TEST_F(PollingLine, ReloginReportsEveryReadyChannelAgain) {
  Thread->Cycle();
  Link.ClearRecords();
  Link.SetRelog();
  // No value has changed since the first pass, so without the relogin flag this one would push
  // nothing. The SendCount of 2 is one send in each pass.
  Thread->Cycle();
  EXPECT_EQ(Link.Records().size(), 3u);
  EXPECT_EQ(FloatCh->SendCount, 2);
  EXPECT_EQ(QualCh->SendCount, 2);
}

TEST_F(PollingLine, AClockShiftReachesEveryDevice) {
  // The shift comes from the link; the fake clock itself is not set back. The same double travels
  // all the way, which is why the shifts can be compared for equality.
  Link.SetShift(-kHour);
  Thread->Cycle();
  for (TFakeDevice* d : {Float, Down, Qual}) EXPECT_EQ(d->Shifts, std::vector<TDateTime>{-kHour});
  EXPECT_EQ(Float->LastExchange, 45000.5 - kHour);
  Thread->Cycle();  // taken once
  EXPECT_EQ(Float->Shifts.size(), 1u);
}

TEST_F(PollingLine, ControlRecordsReachTheAddressedDevice) {
  // This channel is in the list but has no device, so its address is found and there is still
  // nobody to give the data to.
  TChannel* lost = AddFakeChannel(*List, nullptr, 9, 9, 9, 9, dtLong, 1);
  (void)lost;
  Down->PutFailure = "relay stuck";
  Link.QueueControl(ControlRecord(7, 7, 7, 7));  // unknown channel
  Link.QueueControl(ControlRecord(9, 9, 9, 9));  // channel without device
  // Both records for the failing device are queued before the one for Float, which therefore gets
  // its data only if a failure ends no more than its own record.
  Link.QueueControl(ControlRecord(1, 2, 3, 0x0105));
  Link.QueueControl(ControlRecord(1, 2, 3, 0x0105));
  Link.QueueControl(ControlRecord(1, 2, 3, 4));
  Thread->Cycle();

  std::vector<uint8_t> data;
  for (int i = 1; i <= 17; ++i) data.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(Float->Puts.size(), 1u);
  EXPECT_EQ(Float->Puts[0].Data, data);
  // The data type and the device-side address come from the channel: byte 21 of the record is
  // junk, and 10 is the Addr given to FloatCh.
  EXPECT_EQ(Float->Puts[0].DType, dtFloat);
  EXPECT_EQ(Float->Puts[0].Addr, 10);
  EXPECT_EQ(Down->Puts.size(), 2u);  // the failure did not stop the queue
  EXPECT_EQ(LogLines.Count("exception on NetDevice.PutData:relay stuck"), 2u);
  EXPECT_TRUE(LogLines.Contains(LOG_ERR, "exception on NetDevice.PutData:relay stuck"));
  EXPECT_EQ(Qual->Puts.size(), 0u);
  EXPECT_EQ(LogLines.Lines().size(), 2u);  // the unknown and the lost channel log nothing
}

TEST_F(PollingLine, PausesHalfASecondOnlyAfterAPassWithoutExchanges) {
  // The pause shows as a step in the fake clock's millisecond count, so its length can be compared
  // exactly.
  const uint64_t t0 = Clock.MonoMs();
  Thread->Cycle();
  EXPECT_EQ(Clock.MonoMs(), t0);
  EXPECT_EQ(Writer->Others.load(), 1);

  for (TFakeDevice* d : {Float, Down, Qual}) d->Due = false;
  Thread->Cycle();
  EXPECT_EQ(Clock.MonoMs(), t0 + 500);
  EXPECT_EQ(Writer->Others.load(), 1);  // no status rewrite without exchanges
}

// A line none of whose devices exchanges (each left out of the poll, say,
// for a parameter that does not read) still shows them: the file is written
// after each pass until it was written once, then only after exchanges.
TEST_F(PollingLine, ALineWithoutExchangesShowsItsDevicesOnce) {
  for (TFakeDevice* d : {Float, Down, Qual}) d->Due = false;
  Writer->Busy = true;
  Thread->Cycle();
  // The refused call raises the counter, but the line has not been shown yet, so the next pass
  // tries again.
  EXPECT_EQ(Writer->Others.load(), 1);
  Writer->Busy = false;
  Thread->Cycle();
  EXPECT_EQ(Writer->Others.load(), 2);
  Thread->Cycle();
  Thread->Cycle();
  EXPECT_EQ(Writer->Others.load(), 2);
  Float->Due = true;
  Thread->Cycle();
  EXPECT_EQ(Writer->Others.load(), 3);
}

// Counts the ends of passes it hears.
class TPassResource : public TResource {
 public:
  void PassEnded() override { ++Ends; }
  int Ends = 0;
};

TEST_F(PollingLine, DatabasesHearTheEndOfEveryPass) {
  auto archive = std::make_unique<TPassResource>();
  auto access = std::make_unique<TPassResource>();
  TPassResource* a = archive.get();
  TPassResource* b = access.get();
  List->SetArchiveDB(std::move(archive));
  List->SetAccessDB(std::move(access));
  // No count is ever -1, so the 0 expected below also proves that the hook ran.
  int during = -1;
  Down->OnDoIO = [&] { during = a->Ends; };
  Thread->Cycle();
  EXPECT_EQ(during, 0);  // not before the pass is over
  EXPECT_EQ(a->Ends, 1);
  EXPECT_EQ(b->Ends, 1);
  for (TFakeDevice* d : {Float, Down, Qual}) d->Due = false;
  Thread->Cycle();  // a pass without exchanges ends as well
  EXPECT_EQ(a->Ends, 2);
  EXPECT_EQ(b->Ends, 2);
}

TEST_F(PollingLine, RunningThreadKeepsPollingPastAFailingDevice) {
  Float->Failure = "frame error";
  int n = 0;
  Down->LinkDown = false;
  // The hook runs on the polling thread inside DoIO, and the test leaves the values alone after
  // Start, so the map behind SetLong needs no lock.
  Down->OnDoIO = [&] { Down->SetLong(20, ++n); };
  Thread->Start();
  // Five records need at least four exchanges of Down: the quality channel reports its unchanged
  // value once, Float throws before it has anything to report, and the rest come from Down, whose
  // value grows at each exchange.
  ASSERT_TRUE(Link.WaitFor([](const std::vector<TVQDataBytes>& r) { return r.size() >= 5; }));
  Thread->Terminate();
  EXPECT_EQ(Thread->WaitFor(), 0);
  EXPECT_EQ(Writer->Firsts.load(), 1);
  EXPECT_GE(Writer->Others.load(), 1);
  EXPECT_TRUE(LogLines.Contains(LOG_CRIT, "INTERNAL ERROR ! Device:FAKE[10] frame error Please, inform the developers !"));
  EXPECT_GE(Down->DoIOCount.load(), 4);
  for (const auto& r : Link.Records()) EXPECT_NE(r[21], dtFloat);  // the failing device never reports
}

TEST_F(PollingLine, TerminateEndsTheThreadWithinOneDeviceExchange) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  bool sawTerminate = false;
  // DoIOCount is raised before the hook runs, so two exchanges pass and the third waits here for
  // the test. The hook uses locals of the test by reference, so the thread must have ended before
  // they go out of scope.
  Float->OnDoIO = [&] {
    if (Float->DoIOCount.load() < 3) return;
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return released; });
    sawTerminate = Float->IsTerminated();
  };
  Thread->Start();
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return entered; }));
  }
  // Float comes first in the pass and is being held, so the one polling thread cannot reach Down
  // and this count stands still.
  const int downBefore = Down->DoIOCount.load();
  Thread->Terminate();
  {
    // The flag changes under the lock so that the hook cannot miss it between its check and its
    // sleep.
    std::lock_guard<std::mutex> g(m);
    released = true;
  }
  cv.notify_all();
  Thread->WaitFor();
  EXPECT_TRUE(Thread->Finished());
  // A plain bool written by the polling thread; it is read only after WaitFor has returned.
  EXPECT_TRUE(sawTerminate);
  EXPECT_EQ(Down->DoIOCount.load(), downBefore);  // no device after the one in exchange
  EXPECT_EQ(Float->DoIOCount.load(), 3);
}

TEST(KelvaDeviceList, WarningsGoToTheLogAndDatabasesToEveryDevice) {
  TLogCapture log;
  TKelvaDeviceList list(nullptr, 1);
  TFakeDevice* d = AddFakeDevice(list, 1, 1);
  list.Warning("the lost channel is found: 1.2.3.4");
  EXPECT_TRUE(log.Contains(LOG_WARNING, "the lost channel is found: 1.2.3.4"));

  auto db = std::make_unique<TResource>();
  TResource* raw = db.get();
  list.SetArchiveDB(std::move(db));
  list.SetAccessDB(std::make_unique<TResource>());
  // The list keeps the databases and the device gets plain pointers, in the order of the two calls
  // above.
  ASSERT_EQ(d->Resources.size(), 2u);
  EXPECT_EQ(d->Resources[0], raw);
  EXPECT_EQ(d->Resources[1], list.AccessDB.get());
}

}  // namespace

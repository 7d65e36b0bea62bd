/*
 * Drives single polling passes of a device list with fake devices on a fake clock and checks what
 * comes out: reported channels, channel states, log lines and timer calls. The tests share one
 * fixture: they add devices and channels to its list, preset the raw data a device will deliver,
 * run a pass and then compare. Reports pile up until they are cleared, so a count is meaningful
 * only after a clear or through the helper that clears first. Devices belong to the list; the raw
 * pointers the tests keep are valid as long as the list is.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/description/device_list.h"
#include "core/support/logger.h"
#include "core/script_host/script_timers.h"
#include "platform/rtl/clock.h"
#include "tests/core/poll_fakes.h"

namespace {

// Times here are counted in days, so a second is 1/86400 of a day; periods and timer intervals are
// given in the same unit.
constexpr TDateTime kSecond = 1.0 / 86400.0;

// The device list of one line with the reports it made, in order.
class TRecordingList : public TDeviceList {
 public:
  // The base handler runs first, so its work on the channel is done before the report is noted.
  // The list keeps pointers, not values: after a later pass a recorded channel shows its newest
  // value.
  void ChannelChanged(TChannel* Channel) override {
    TDeviceList::ChannelChanged(Channel);
    Reports.push_back(Channel);
  }
  // The base is not called, so a warning ends up in this vector and a test can compare the exact
  // text.
  void Warning(const std::string& Msg) override { Warnings.push_back(Msg); }
  std::vector<TChannel*> Reports;
  std::vector<std::string> Warnings;
};

// The order of the members matters. The guard takes the address of the clock, so the clock comes
// first; the list comes last and is therefore destroyed first, while the fake clock and the log
// capture are still in place.
class PollPass : public ::testing::Test {
 protected:
  // Half past day 45000, that is noon. The value and the shifts used below, such as 0.25, are
  // exact in binary, which is why the tests may compare times with EXPECT_EQ.
  TFakeClock Clock{45000.5};
  TClockGuard Guard{&Clock};
  TLogCapture LogLines;
  TRecordingList List;

  // The value is a plain byte buffer, so it is copied out instead of being read through a cast
  // pointer, which could break alignment and aliasing rules.
  float FloatOf(const TChannel* c) const {
    float f;
    std::memcpy(&f, c->Value, sizeof f);
    return f;
  }
  int32_t LongOf(const TChannel* c) const {
    int32_t v;
    std::memcpy(&v, c->Value, sizeof v);
    return v;
  }
  // One more pass; the number of channels it reported.
  size_t Pass() {
    // Without this the result would also count reports of earlier passes or of a direct resend.
    List.Reports.clear();
    List.Poll();
    return List.Reports.size();
  }
  // Ownership moves to the list; the returned pointer is taken before the move and stays good
  // until the list's timers are replaced or destroyed.
  TRecordingTimers* InstallTimers(std::vector<std::string> Procs) {
    auto t = std::make_unique<TRecordingTimers>(std::move(Procs));
    TRecordingTimers* p = t.get();
    List.Timers = std::move(t);
    return p;
  }
};

// Two channels with the same device but different reporting rules run through the same passes.
// Expected reports per pass: 2 at the start, 1 with nothing changed, 2 after the value goes from 7
// to 9, 2 after the state change, 2 when forced and 1 again afterwards.
TEST_F(PollPass, ReportsOnlyChangesUnlessForcedOrEveryRead) {
  TFakeDevice* d = AddFakeDevice(List, 1, 1);
  TChannel* changes = AddFakeChannel(List, d, 1, 1, 1, 1, dtLong, 10);
  TChannel* every = AddFakeChannel(List, d, 1, 1, 1, 2, dtLong, 11);
  every->ChangesOnly = false;
  d->SetLong(10, 7);
  d->SetLong(11, 8);

  EXPECT_TRUE(List.Poll());
  ASSERT_EQ(List.Reports.size(), 2u);
  EXPECT_EQ(LongOf(changes), 7);
  EXPECT_EQ(changes->State, stOk);
  EXPECT_TRUE(changes->DataReady);
  // DataChange already reads false once the pass is over although the channel was reported, so it
  // cannot be used afterwards to find out what was sent.
  EXPECT_FALSE(changes->DataChange);
  EXPECT_EQ(changes->SendCount, 1);
  EXPECT_EQ(changes->Time, 45000.5);

  List.Reports.clear();
  List.Poll();  // nothing changed: only the every-read channel
  ASSERT_EQ(List.Reports.size(), 1u);
  EXPECT_EQ(List.Reports[0], every);

  List.Reports.clear();
  d->SetLong(10, 9);
  List.Poll();
  ASSERT_EQ(List.Reports.size(), 2u);
  EXPECT_EQ(List.Reports[0], changes);
  EXPECT_EQ(LongOf(changes), 9);

  List.Reports.clear();
  d->State = stFailure;  // a state change alone is reported
  List.Poll();
  ASSERT_EQ(List.Reports.size(), 2u);
  EXPECT_EQ(changes->State, stFailure);

  // SendAll reports nothing by itself; it makes the next pass report the unchanged channel too.
  // That pass uses up the request, so the one after it is back to 1.
  List.ChannelList->SendAll();  // forced once
  EXPECT_EQ(Pass(), 2u);
  EXPECT_EQ(Pass(), 1u);
}

// The bytes are those of a little-endian number: 0x11223344 lies in memory as 44 33 22 11, so with
// a size of 2 only 44 33 reaches the channel. 0x55663344 begins with the same two bytes and
// therefore counts as unchanged.
TEST_F(PollPass, ComparesOnlyTheTypesSizeAndCutsItAt16) {
  TFakeDevice* d = AddFakeDevice(List, 1, 1);
  TChannel* c = AddFakeChannel(List, d, 1, 1, 1, 1, dtLong, 10);
  d->Size = 2;
  d->SetLong(10, 0x11223344);
  List.Poll();
  EXPECT_EQ(c->Value[0], 0x44);
  EXPECT_EQ(c->Value[1], 0x33);
  EXPECT_EQ(c->Value[2], 0);  // beyond the size: never copied
  List.Reports.clear();
  d->SetLong(10, 0x55663344);  // differs only beyond the size
  List.Poll();
  EXPECT_TRUE(List.Reports.empty());

  // A size larger than the channel's buffer must be cut to ChannelValueSize, or the copy would run
  // past the end of Value. The bytes 1, 2, 3 and so on are all different from zero and from each
  // other, so a missing or shifted one shows.
  d->Size = 40;
  std::vector<uint8_t> big(ChannelValueSize);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i + 1);
  d->Set(10, big.data(), big.size());
  List.Poll();
  EXPECT_EQ(std::vector<uint8_t>(c->Value, c->Value + ChannelValueSize), big);
}

// The channel that gets data has to be added first. If the pass read both channels into one buffer
// without clearing it, the second would show 0x01020304 left over from the first instead of 0.
TEST_F(PollPass, AChannelWithoutWrittenBytesNeverTakesThePreviousChannelsValue) {
  TFakeDevice* d = AddFakeDevice(List, 1, 1);
  TChannel* written = AddFakeChannel(List, d, 1, 1, 1, 1, dtLong, 10);
  TChannel* silent = AddFakeChannel(List, d, 1, 1, 1, 2, dtLong, 11);
  d->SetLong(10, 0x01020304);  // nothing for address 11
  List.Poll();
  EXPECT_EQ(LongOf(written), 0x01020304);
  EXPECT_EQ(LongOf(silent), 0);
}

// One row of the formula table: Raw is what the device delivers, Expected what the channel holds
// after the pass, and Ok what ExpressionOk must say. Both numbers are doubles and are cast to the
// type of the row before use, so they should be exactly representable in it.
struct TFormulaCase {
  const char* Name;
  uint16_t DType;
  const char* Expression;
  double Raw;
  double Expected;
  bool Ok;
};

class PollPassFormula : public PollPass, public ::testing::WithParamInterface<TFormulaCase> {};

TEST_P(PollPassFormula, AppliesToFloatAndDoubleOnly) {
  const TFormulaCase& k = GetParam();
  TFakeDevice* d = AddFakeDevice(List, 1, 1);
  TChannel* c = AddFakeChannel(List, d, 1, 1, 1, 1, k.DType, 10, k.Expression);
  // The setter has to match the type. A row with a type other than these three would deliver no
  // data and have only its report and its Ok flag checked.
  if (k.DType == dtFloat) d->SetFloat(10, static_cast<float>(k.Raw));
  if (k.DType == dtDouble) d->SetDouble(10, k.Raw);
  if (k.DType == dtInt) d->SetLong(10, static_cast<int32_t>(k.Raw));
  // The size must cover the whole value: with 4 for a double only half of its bytes would be taken
  // over.
  d->Size = k.DType == dtDouble ? 8 : 4;
  List.Poll();
  ASSERT_EQ(List.Reports.size(), 1u);
  if (k.DType == dtFloat) {
    EXPECT_EQ(FloatOf(c), static_cast<float>(k.Expected));
  }
  if (k.DType == dtInt) {
    EXPECT_EQ(LongOf(c), static_cast<int32_t>(k.Expected));
  }
  if (k.DType == dtDouble) {
    double v;
    std::memcpy(&v, c->Value, sizeof v);
    EXPECT_EQ(v, k.Expected);
  }
  EXPECT_EQ(c->ExpressionOk, k.Ok);
}

// Traced: 1.25*2 gives 2.5 and (3+1)*0.5 gives 2. A division by zero leaves the raw 1.25 in place
// and clears the flag. The integer stays 21, not 42, and its flag stays true because its formula
// is not applied. The row names become test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, PollPassFormula,
                         ::testing::Values(TFormulaCase{"FloatTimesTwo", dtFloat, "VALUE*2", 1.25, 2.5, true},
                                           TFormulaCase{"DivisionByZeroKeepsRaw", dtFloat, "VALUE/0", 1.25, 1.25,
                                                        false},
                                           TFormulaCase{"Double", dtDouble, "(VALUE+1)*0.5", 3.0, 2.0, true},
                                           TFormulaCase{"IntIgnoresFormula", dtInt, "VALUE*2", 21, 21, true}),
                         [](const ::testing::TestParamInfo<TFormulaCase>& i) { return std::string(i.param.Name); });

TEST_F(PollPass, LinkDownGivesEveryReadyChannelTempOff) {
  TFakeDevice* d = AddFakeDevice(List, 1, 1);
  TChannel* a = AddFakeChannel(List, d, 1, 1, 1, 1, dtLong, 10);
  TChannel* b = AddFakeChannel(List, d, 1, 1, 1, 2, dtLong, 11);
  TChannel* notReady = AddFakeChannel(List, d, 1, 1, 1, 3, dtLong, 12);
  // Readiness is set per type and address, so only the third channel is held back; the link
  // failure must not overwrite the state it had before the pass.
  d->SetDataReady(dtLong, 12, false);
  d->LinkDown = true;
  List.Poll();
  EXPECT_EQ(a->State, stTempOff);
  EXPECT_EQ(b->State, stTempOff);
  EXPECT_EQ(notReady->State, stError);  // untouched
  EXPECT_FALSE(notReady->DataReady);
  EXPECT_EQ(notReady->SendCount, 0);
}

// A quality channel is reported when its byte or its state changes, here for the first 0 and then
// for 80. A pass in between with the same quality reports nothing, even after SendAll.
TEST_F(PollPass, QualityChannelsReportWhenTheQualityChanges) {
  TFakeDevice* d = AddFakeDevice(List, 1, 1);
  TChannel* q = AddFakeChannel(List, d, 1, 1, 1, 1, dtQual, 0);
  d->Quality = 0;  // equal to the initial byte: the state 3 still forces it
  List.Poll();
  ASSERT_EQ(List.Reports.size(), 1u);
  EXPECT_EQ(q->State, stOk);
  EXPECT_EQ(q->Value[0], 0);

  EXPECT_EQ(Pass(), 0u);
  List.ChannelList->SendAll();  // does not force a quality channel
  EXPECT_EQ(Pass(), 0u);

  d->Quality = 80;
  EXPECT_EQ(Pass(), 1u);
  EXPECT_EQ(q->Value[0], 80);

  List.Reports.clear();
  // ResendAll reports right away with no pass in between, and unlike SendAll it includes quality
  // channels. The clear before it is needed because the last pass left one report behind.
  List.ResendAll();
  EXPECT_EQ(List.Reports.size(), 1u);
}

TEST_F(PollPass, ResendAllReportsReadyChannelsOnly) {
  TFakeDevice* d = AddFakeDevice(List, 1, 1);
  TChannel* ready = AddFakeChannel(List, d, 1, 1, 1, 1, dtLong, 10);
  AddFakeChannel(List, d, 1, 1, 1, 2, dtLong, 11);
  d->SetDataReady(dtLong, 11, false);
  List.Poll();
  List.Reports.clear();
  List.ResendAll();
  ASSERT_EQ(List.Reports.size(), 1u);
  EXPECT_EQ(List.Reports[0], ready);
  // One report from the pass and one from the resend: SendCount goes up with each report,
  // whichever way it was caused.
  EXPECT_EQ(ready->SendCount, 2);
}

// The two failing devices stand before the good one, so the good one is reached only if the pass
// goes on after both kinds of throw. The number in brackets in the log line is the first argument
// of AddFakeDevice, 7 or 8, not the device number 1 or 2.
TEST_F(PollPass, AFailingDeviceIsLoggedEveryPassAndTheOthersArePolled) {
  TFakeDevice* bad = AddFakeDevice(List, 7, 1);
  TFakeDevice* odd = AddFakeDevice(List, 8, 2);
  TFakeDevice* good = AddFakeDevice(List, 9, 3);
  bad->Failure = "bus jammed";
  odd->ThrowNonException = true;
  TChannel* c = AddFakeChannel(List, good, 1, 1, 1, 1, dtLong, 10);
  good->SetLong(10, 5);

  EXPECT_TRUE(List.Poll());
  EXPECT_TRUE(List.Poll());
  // Two passes give two lines: a repeated failure is not suppressed.
  EXPECT_EQ(LogLines.Count("INTERNAL ERROR ! Device:FAKE[7] bus jammed Please, inform the developers !"), 2u);
  EXPECT_TRUE(
      LogLines.Contains(LOG_CRIT, "INTERNAL ERROR ! Device:FAKE[7] bus jammed Please, inform the developers !"));
  EXPECT_TRUE(
      LogLines.Contains(LOG_CRIT, "INTERNAL ERROR ! Device:FAKE[8] Unknown error. Please, inform the developers !"));
  EXPECT_EQ(bad->LastExchange, 0.0);  // AfterIO never ran
  EXPECT_EQ(good->DoIOCount.load(), 2);
  EXPECT_EQ(LongOf(c), 5);
}

// A parameter no reader of the device looked up is named once, after the
// first exchange that leaves the device Ok (a driver may read keys only
// once its line works); a device that is not due or not Ok says nothing.
TEST_F(PollPass, AParameterNoReaderKnowsIsNamedOnceTheDeviceIsOk) {
  TFakeDevice* d = AddFakeDevice(List, 7, 1);
  d->AddParameter("PERIDO", 5.0, 3, "site.ini");
  d->AddParameter("TIMEOUT", 5.0, 4, "site.ini");
  d->ReadParameters();
  d->State = stError;
  d->OnDoIO = [&] {
    int32_t v;
    d->GetParamInt("TIMEOUT", v, 0);  // read at the exchange
  };
  const std::string named = "FAKE[7] unknown parameter PERIDO at line 3 file 'site.ini'";
  Pass();
  EXPECT_EQ(LogLines.Count(named), 0u);
  d->State = stOk;
  d->Due = false;
  Pass();
  EXPECT_EQ(LogLines.Count(named), 0u);
  d->Due = true;
  // The first of these two passes is the first with the device both due and Ok, and it writes the
  // line. The second shows that the line is not repeated.
  Pass();
  Pass();
  EXPECT_EQ(LogLines.Count(named), 1u);
  EXPECT_TRUE(LogLines.Contains(LOG_WARNING, named));
  EXPECT_EQ(LogLines.Count("FAKE[7] unknown parameter TIMEOUT at line 4 file 'site.ini'"), 0u);
}

TEST_F(PollPass, AFailingDeviceStaysDueOnItsPeriod) {
  // The base due test: a device whose exchange failed keeps its old last
  // exchange, so it is due at once in the next pass.
  class TPeriodic : public TFakeDevice {
   public:
    // The clock stands still in this test, so after the successful third pass none of the 60
    // seconds have gone by and the fourth pass skips the device. The exchange count runs 2, 3, 3.
    TPeriodic() : TFakeDevice(7, 1) { Period = 60 * kSecond; }
    bool NeedIO() override { return TDataSource::NeedIO(); }
  };
  auto p = std::make_unique<TPeriodic>();
  TPeriodic* d = p.get();
  List.Add(std::move(p));
  d->Failure = "no answer";
  List.Poll();
  List.Poll();
  EXPECT_EQ(d->DoIOCount.load(), 2);
  d->Failure.clear();
  List.Poll();
  EXPECT_EQ(d->DoIOCount.load(), 3);
  List.Poll();  // succeeded: not due before its period
  EXPECT_EQ(d->DoIOCount.load(), 3);
}

TEST_F(PollPass, TimersRunAfterEveryDeviceDueOrNot) {
  TRecordingTimers* timers = InstallTimers({"TICK"});
  // The timer is set as "tick" and the procedure is called "TICK": the name is matched without
  // regard to case.
  ASSERT_EQ(timers->SetTimer("tick", kSecond), 1);
  TFakeDevice* idle = AddFakeDevice(List, 1, 1);
  TFakeDevice* busy = AddFakeDevice(List, 2, 2);
  idle->Due = false;
  // Moving the clock inside the exchange makes the timer due a second time within the same pass.
  // The advance before the pass accounts for the call after the idle device, this one for the call
  // after the busy device.
  busy->OnDoIO = [this] { Clock.Advance(2000); };
  Clock.Advance(2000);

  EXPECT_TRUE(List.Poll());
  EXPECT_EQ(idle->DoIOCount.load(), 0);
  EXPECT_EQ(timers->Calls.size(), 2u);  // after the idle device and after the busy one
}

TEST_F(PollPass, WithoutDevicesTheTimersRunOnce) {
  TRecordingTimers* timers = InstallTimers({"TICK"});
  timers->SetTimer("tick", kSecond);
  Clock.Advance(2000);
  // Poll returns false when there is no device, yet the due timer still gets its turn.
  EXPECT_FALSE(List.Poll());
  EXPECT_EQ(timers->Calls.size(), 1u);
}

TEST_F(PollPass, ATerminateRequestStopsThePassBeforeTheNextDevice) {
  class TStopFlag : public IPollingThread {
   public:
    bool Terminated() const override { return Stop; }
    bool Stop = false;
  } thread;
  List.Thread = &thread;
  TRecordingTimers* timers = InstallTimers({"TICK"});
  timers->SetTimer("tick", kSecond);
  TFakeDevice* first = AddFakeDevice(List, 1, 1);
  TFakeDevice* second = AddFakeDevice(List, 2, 2);
  // The stop is raised in the middle of the first exchange. That device is still finished,
  // including the timer run after it, and the request takes effect before the second device
  // starts.
  first->OnDoIO = [&] {
    EXPECT_EQ(first->Thread, &thread);  // devices see the thread
    thread.Stop = true;
    Clock.Advance(2000);
  };
  List.Poll();
  EXPECT_EQ(first->DoIOCount.load(), 1);
  EXPECT_EQ(second->DoIOCount.load(), 0);
  EXPECT_EQ(timers->Calls.size(), 1u);  // only after the first device
  EXPECT_TRUE(first->IsTerminated());
}

// The shift is in days, so -0.25 is six hours back. Moving the last exchange from 45000.0 to
// 44999.75 keeps its distance to a clock moved by the same amount, so the due time does not jump.
TEST_F(PollPass, TimeChangedShiftsEveryDevice) {
  TFakeDevice* a = AddFakeDevice(List, 1, 1);
  TFakeDevice* b = AddFakeDevice(List, 2, 2);
  a->LastExchange = 45000.0;
  List.TimeChanged(-0.25);
  EXPECT_EQ(a->Shifts, std::vector<TDateTime>{-0.25});
  EXPECT_EQ(b->Shifts, std::vector<TDateTime>{-0.25});
  EXPECT_EQ(a->LastExchange, 44999.75);
}

// A device whose channels read how many devices of the line are in error
// (as the statistics device does) and that puts another device into error
// after its first channel.
class TStateProbe : public TFakeDevice {
 public:
  using TFakeDevice::TFakeDevice;
  // Borrowed, not owned; with nullptr the probe only counts.
  TDataSource* Victim = nullptr;
  void GetData(uint8_t* Buf, uint8_t, uint16_t) override {
    // The count is taken and copied out before the victim is changed, so only a later channel
    // could notice the change within the pass.
    const int32_t n = Owner->CountByState(stError);
    std::memcpy(Buf, &n, sizeof n);
    if (Victim) Victim->State = stError;
  }
};

TEST_F(PollPass, StatesAreCountedOncePerPass) {
  TFakeDevice* a = AddFakeDevice(List, 1, 1);
  auto owned = std::make_unique<TStateProbe>(2, 2);
  TStateProbe* probe = owned.get();
  List.Add(std::move(owned));
  probe->Victim = a;
  TChannel* first = AddFakeChannel(List, probe, 1, 1, 1, 1, dtLong, 1);
  TChannel* second = AddFakeChannel(List, probe, 1, 1, 1, 2, dtLong, 2);
  List.Poll();
  EXPECT_EQ(LongOf(first), 0);
  EXPECT_EQ(LongOf(second), 0);              // the count of this pass, taken before the change
  EXPECT_EQ(List.CountByState(stError), 1);  // outside a pass: counted at the call
  List.Poll();
  EXPECT_EQ(LongOf(first), 1);
  EXPECT_EQ(LongOf(second), 1);
  // 255 stands for devices in any state. 256 must give 0 and not be cut to a byte, which would
  // turn it into state 0.
  EXPECT_EQ(List.CountByState(255), 2);
  EXPECT_EQ(List.CountByState(256), 0);
}

// FindByAddress does not ask for an exact device number: 999 finds number 10 and 1000 finds number
// 1010, both at address 5. The third argument has to equal ZAMNumber, so the device at address 6
// is found with 2 but not with 0.
TEST_F(PollPass, QueriesByStateNumberAndAddress) {
  TFakeDevice* a = AddFakeDevice(List, 5, 10);
  TFakeDevice* b = AddFakeDevice(List, 5, 1010);
  TFakeDevice* c = AddFakeDevice(List, 6, 11);
  c->ZAMNumber = 2;
  b->State = stError;
  c->State = stError;
  EXPECT_EQ(List.CountOnState(stError), 2);
  EXPECT_EQ(List.CountByState(stError), 2);
  EXPECT_EQ(List.CountByState(stOk), 1);
  EXPECT_EQ(List.CountByState(255), 3);
  EXPECT_EQ(List.CountByState(7), 0);

  EXPECT_EQ(FindDeviceByNumber(List, 11), c);
  EXPECT_EQ(FindDeviceByNumber(List, 12), nullptr);

  EXPECT_EQ(List.FindByAddress(5, 999, 0), a);
  EXPECT_EQ(List.FindByAddress(5, 1000, 0), b);     // the side of 1000 counts
  EXPECT_EQ(List.FindByAddress(6, 1, 0), nullptr);  // another bus port
  EXPECT_EQ(List.FindByAddress(6, 1, 2), c);
  EXPECT_EQ(a->Owner, &List);
}

TEST_F(PollPass, StartUpOperationsVisitEveryDevice) {
  TFakeDevice* a = AddFakeDevice(List, 3, 1);
  TFakeDevice* b = AddFakeDevice(List, 4, 2);
  // The first device fails so that the test can show the second one still has its parameters read.
  a->ParamFailure = "Invalid variant type cast";
  ReadDeviceParameters(List);
  EXPECT_EQ(b->ParamReads, 1);
  EXPECT_TRUE(LogLines.Contains(LOG_CRIT, "ERROR reading parameters, device:FAKE[3] Invalid variant type cast"));
  EXPECT_TRUE(a->ParametersFailed);
  EXPECT_FALSE(b->ParametersFailed);

  TResource res;
  List.SetResource(&res);
  EXPECT_EQ(a->Resources, std::vector<TResource*>{&res});
  EXPECT_EQ(b->Resources, std::vector<TResource*>{&res});

  AddFakeChannel(List, a, 1, 1, 1, 1, dtLong, 10);
  AddFakeChannel(List, b, 1, 1, 1, 2, dtFloat, 20);
  AddFakeChannel(List, b, 1, 1, 1, 3, dtBit, 21);
  // Each device is handed its own channels only, in the order they were added: the second gets
  // addresses 20 and 21, the first a single one.
  List.PrepareChannels();
  ASSERT_EQ(b->Prepared.size(), 2u);
  EXPECT_EQ(b->Prepared[0].DType, dtFloat);
  EXPECT_EQ(b->Prepared[0].Addr, 20);
  EXPECT_EQ(b->Prepared[1].Addr, 21);
  EXPECT_EQ(a->Prepared.size(), 1u);
}

// A parameter that does not convert is named with its key and value; its
// device shows stError (its rows too) and stays out of every pass, also when
// asked at once, while the others poll.
TEST_F(PollPass, DeviceWhoseParametersFailStaysInErrorOutOfThePoll) {
  struct TRow : TSubDevice {
    std::string GetColumnText(int32_t) override { return ""; }
  };
  TFakeDevice* a = AddFakeDevice(List, 3, 1);
  TFakeDevice* b = AddFakeDevice(List, 4, 2);
  a->AddParameter("Debug", "two");
  a->SubDevices.push_back(std::make_unique<TRow>());
  // Set to stOk beforehand, so that the stError found later can only come from the failed
  // parameters.
  a->SubDevices[0]->State = stOk;
  ReadDeviceParameters(List);
  EXPECT_TRUE(
      LogLines.Contains(LOG_CRIT, "ERROR reading parameters, device:FAKE[3] Invalid variant type cast (Debug=two)"));
  EXPECT_EQ(a->State, stError);
  EXPECT_EQ(a->SubDevices[0]->State, stError);
  EXPECT_EQ(b->State, stOk);

  // Even a request for an immediate exchange does not bring the failed device back: after two
  // passes it has 0 exchanges and the other device 2.
  a->ImmediatelyDoIO();
  List.Poll();
  List.Poll();
  EXPECT_EQ(a->DoIOCount, 0);
  EXPECT_EQ(b->DoIOCount, 2);
  EXPECT_EQ(a->State, stError);
  EXPECT_EQ(List.CountByState(stError), 1);
}

// A key a driver reads in its poll takes the same road when it is no number:
// the ERROR line with the key and value (no INTERNAL ERROR), stError, and the
// device stays out of every later pass while the others poll.
TEST_F(PollPass, KeyReadInThePollThatIsNoNumberFailsTheParameters) {
  TFakeDevice* a = AddFakeDevice(List, 3, 1);
  TFakeDevice* b = AddFakeDevice(List, 4, 2);
  a->AddParameter("Period", "abc");
  // The key is first looked up here, so reading the parameters at the start succeeds and the
  // conversion fails in the first pass.
  a->OnDoIO = [a] {
    double period;
    a->GetParamPeriod(period, 10);
  };
  ReadDeviceParameters(List);
  EXPECT_FALSE(a->ParametersFailed);
  // Both are due, so the first device is missing from the later passes because of its failure and
  // not because of the due test. Of three passes it takes part in 1, the other in 3.
  a->Due = b->Due = true;
  for (int i = 0; i < 3; ++i) List.Poll();
  EXPECT_EQ(LogLines.Count("ERROR reading parameters, device:FAKE[3] Invalid variant type cast (Period=abc)"), 1u);
  for (const TLogLine& l : LogLines.Lines()) EXPECT_EQ(l.Text.find("INTERNAL ERROR"), std::string::npos) << l.Text;
  EXPECT_TRUE(a->ParametersFailed);
  EXPECT_EQ(a->State, stError);
  EXPECT_EQ(a->DoIOCount, 1);
  EXPECT_EQ(b->DoIOCount, 3);
}

TEST_F(PollPass, DistributeChannelsGivesEachCopyToItsDeviceOrWarns) {
  TFakeDevice* d = AddFakeDevice(List, 3, 5);
  auto file = TChannelList::CreateEmpty(nullptr);
  for (uint16_t dev : {5, 99, 5}) {
    auto c = std::make_unique<TChannel>();
    c->A1 = 1;
    c->A2 = 2;
    c->A3 = 3;
    c->A4 = dev;
    c->DeviceNumber = dev;
    file->Add(std::move(c));
  }
  DistributeChannels(List, *file);
  ASSERT_EQ(List.ChannelList->Count(), 3u);
  EXPECT_EQ(List.Warnings, std::vector<std::string>{"the lost channel is found: 1.2.3.99"});
  ASSERT_EQ(d->Channels.size(), 2u);
  EXPECT_EQ(d->Channels[0], List.ChannelList->Items(0));
  EXPECT_NE(d->Channels[0], file->Items(0));  // a copy
  EXPECT_EQ(d->Channels[0]->Owner, d);
  // The lost channel keeps its place in the list, so the indexes of the others do not move, but it
  // has no owner.
  EXPECT_EQ(List.ChannelList->Items(1)->Owner, nullptr);
  List.Poll();  // the lost channel is never polled
  EXPECT_EQ(List.ChannelList->Items(1)->SendCount, 0);
}

TEST(DeviceListLifetime, DevicesAreFreedAfterTheObjectsTheyBorrow) {
  // Declared outside the inner block because both destructors write to it when the list goes out
  // of scope.
  std::vector<std::string> order;
  struct TPortList : TResource {
    std::vector<std::string>* Order;
    ~TPortList() override { Order->push_back("ports"); }
  };
  struct TDevice : TDataSource {
    std::vector<std::string>* Order;
    TDevice() : TDataSource(1, 1) {}
    ~TDevice() override { Order->push_back("device"); }
  };
  {
    TDeviceList list;
    auto ports = std::make_unique<TPortList>();
    ports->Order = &order;
    list.PortList = std::move(ports);
    auto d = std::make_unique<TDevice>();
    d->Order = &order;
    list.Add(std::move(d));
  }
  // The order in which the list frees its members is part of its contract: the port list first,
  // the devices after it.
  EXPECT_EQ(order, (std::vector<std::string>{"ports", "device"}));
}

}  // namespace

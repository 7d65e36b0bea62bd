/*
 * Checks TZAMPort, which exchanges request and answer frames with units on a bus, over in-process,
 * UDP and pseudo-terminal lines. Tables of injected faults give the result expected on stream and
 * datagram lines; the parameterised tests run them on each suitable front and compare results,
 * counters, log lines and raw request bytes. Further tests cover sequence numbers, locking, late
 * answers and the plain protocol. The last ones cover creating ports, directly or through a
 * gateway, and keeping them in a list.
 */
#include "framework/bus/zam_port.h"

#include <gtest/gtest.h>

#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/bus_line.h"
#include "sim/bus/bus_servers.h"
#include "tests/support/bus_rig.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t Unit = 0x0D;

// The rig with the unit that answers the version request.
struct TUnitRig : TBusRig {
  // The unit answers FF F8 with 12 01, the two bytes the tests expect back from Version.
  TUnitRig(TFront F, bool Framed) : TBusRig(F, Framed) { Box.AddUnit(Unit).Set(0xFF, 0xF8, 0x12, 0x01); }
  int Version(uint8_t& A1, uint8_t& A2, bool Fast = false) { return Port->Execute(Unit, 0xFF, 0xF8, Fast, A1, A2); }
};

// Every counter 0 except [Index] = 1 and the late-answer counter = Late.
void ExpectOneCount(const TZAMPort& P, int Result, int Late) {
  // A result doubles as a counter index once its sign is dropped: success counts in [0], -3 in
  // [3], -9 in [9].
  for (int i = 0; i < 10; ++i) EXPECT_EQ(P.Counters()[static_cast<size_t>(i)], i == -Result ? 1 : 0) << "counter " << i;
  EXPECT_EQ(P.Counters()[10], Late);
}

// No fault: an entry the box's queue never takes (Times 0).
const TSimFault kNoFault{TSimFaultKind::Silence, 0, 0, 0};
TSimFault Base(TSimFaultKind K) { return {K}; }
// A fault of the bus box's own: used once, with Code choosing which one.
TSimFault Own(int Code) { return {TSimFaultKind::Model, 0, 0, 1, Code}; }
// Queues the fault with its parameters.
void Inject(TSimBusBox& Box, TSimFault F, int P1, int P2) {
  // F is a copy, so the shared case tables keep their entries unchanged.
  F.Param = P1;
  F.Param2 = P2;
  Box.Inject(F);
}

// One row gives a fault and what an exchange must return under it. Two results are needed because
// a stream port reports a foreign frame at once, while a datagram port discards it and goes on
// waiting until the time-out.
struct TCase {
  const char* Name;
  TSimFault Fault;
  int P1, P2;
  bool SilentUnit;
  int Stream, Datagram;  // expected result on each kind of line
  int Late;
  const char* DatagramLog;  // the priority-3 line over a datagram line, or nullptr
  bool CleanAfter;          // the next exchange succeeds
};

// Cases that depend on the 25 ms byte gap run in-process only.
bool GapCase(const TCase& C) { return C.Fault.Kind == TSimFaultKind::Split; }

// On a stream, a wrong ESC or StructID ends the exchange with -4 or -5; on a datagram line the
// frame is purged and logged, and the time-out gives -1. An error answer is understood only on
// datagram lines, as -9. A 10 ms split stays below the 25 ms byte gap and passes on a stream, but
// as two datagrams it fails; 60 ms fails on both.
const TCase kExecuteCases[] = {
    {"Ok", kNoFault, 0, 0, false, 0, 0, 0, nullptr, true},
    {"Drop", Base(TSimFaultKind::Silence), 0, 0, false, -1, -1, 0, nullptr, true},
    {"UnitSilent", kNoFault, 0, 0, true, -2, -2, 0, nullptr, false},
    {"BadCheck", Base(TSimFaultKind::BadCheck), 0, 0, false, -3, -3, 0, nullptr, true},
    {"WrongEsc", Own(TSimBusBox::FaultWrongEsc), 0, 0, false, -4, -1, 0, "Execute(): wrong ESC code, purged", true},
    {"WrongStruct", Own(TSimBusBox::FaultWrongStruct), 0, 0, false, -5, -1, 0, "Execute(): wrong StructID, purged",
     true},
    {"FastStructToExecute", Own(TSimBusBox::FaultWrongStruct), 4, 0, false, -5, -1, 0,
     "Execute(): wrong StructID, purged", true},
    {"ErrorAnswer", Base(TSimFaultKind::ErrorAnswer), 0x22, 0, false, -1, -9, 0, nullptr, true},
    {"ShortAnswer", Base(TSimFaultKind::Truncate), 5, 0, false, -1, -1, 0, nullptr, true},
    {"StaleSeq", Base(TSimFaultKind::WrongSequence), 0, 0, false, -1, -1, 1, nullptr, true},
    {"LateThenRight", Base(TSimFaultKind::Late), 0, 0, false, 0, 0, 1, nullptr, true},
    {"Status40", Own(TSimBusBox::FaultStatus), 0x40, 0, false, 0, 0, 0, nullptr, true},
    {"Status08", Own(TSimBusBox::FaultStatus), 0x08, 0, false, -2, -2, 0, nullptr, true},
    {"ExtraBytes", Base(TSimFaultKind::Extra), 3, 0, false, 0, 0, 0, nullptr, true},
    {"Split10ms", Base(TSimFaultKind::Split), 4, 10, false, 0, -1, 0, nullptr, false},
    {"Split60ms", Base(TSimFaultKind::Split), 4, 60, false, -1, -1, 0, nullptr, false},
};

// The status bits count differently here than for Execute: 40 means a silent unit (-2) and 80 is
// harmless, whereas Execute accepts 40 and returns -2 for 08.
const TCase kFastCases[] = {
    {"Ok", kNoFault, 0, 0, false, 0, 0, 0, nullptr, true},
    {"Drop", Base(TSimFaultKind::Silence), 0, 0, false, -1, -1, 0, nullptr, true},
    {"UnitSilent", kNoFault, 0, 0, true, -2, -2, 0, nullptr, false},
    {"BadCheck", Base(TSimFaultKind::BadCheck), 0, 0, false, -3, -3, 0, nullptr, true},
    {"WrongEsc", Own(TSimBusBox::FaultWrongEsc), 0, 0, false, -4, -1, 0, "ExecuteFast(): wrong ESC code, purged", true},
    {"WrongStruct", Own(TSimBusBox::FaultWrongStruct), 0, 0, false, -5, -1, 0, "ExecuteFast(): wrong StructID, purged",
     true},
    {"ErrorAnswer", Base(TSimFaultKind::ErrorAnswer), 0x22, 0, false, -1, -9, 0, nullptr, true},
    {"StaleSeq", Base(TSimFaultKind::WrongSequence), 0, 0, false, -1, -1, 1, nullptr, true},
    // the fast serial path gives up at the first stale answer
    {"LateThenRight", Base(TSimFaultKind::Late), 0, 0, false, -1, 0, 1, nullptr, false},
    {"Status40", Own(TSimBusBox::FaultStatus), 0x40, 0, false, -2, -2, 0, nullptr, true},
    {"Status80", Own(TSimBusBox::FaultStatus), 0x80, 0, false, 0, 0, 0, nullptr, true},
    {"ExtraBytes", Base(TSimFaultKind::Extra), 3, 0, false, 0, 0, 0, nullptr, true},
    {"ShortAnswer", Base(TSimFaultKind::Truncate), 7, 0, false, -1, -1, 0, nullptr, true},
};

const TFront kFronts[] = {TFront::InProcStream, TFront::InProcDatagram, TFront::Udp, TFront::Pty};

using TParam = std::tuple<TFront, int>;

// Every front end with every case, except the byte-gap cases on the pty.
std::vector<TParam> Params(const TCase* Cases, size_t Count) {
  // The parameter holds the index of a case, not the case itself, so a test must look it up in the
  // same table that was passed here.
  std::vector<TParam> v;
  for (TFront f : kFronts)
    for (size_t i = 0; i < Count; ++i)
      if (!(f == TFront::Pty && GapCase(Cases[i]))) v.emplace_back(f, static_cast<int>(i));
  return v;
}

std::string ParamName(const ::testing::TestParamInfo<TParam>& I, const TCase* Cases) {
  // Test names must be unique within a suite, so the front's name is combined with the case's.
  return std::string(FrontName(std::get<0>(I.param))) + "_" + Cases[std::get<1>(I.param)].Name;
}

// Over a datagram line: exactly the expected "..., purged" line, or none (a
// short or missing answer is a silent receive time-out).
void ExpectDatagramLog(const TLogCapture& Cap, const char* Expected) {
  std::vector<std::string> purged;
  for (const TLogLine& l : Cap.Lines())
    if (l.Text.find(", purged") != std::string::npos) purged.push_back(l.Text);
  // Comparing whole lists also catches a second purge line, or one where none is expected.
  EXPECT_EQ(purged, Expected ? std::vector<std::string>{Expected} : std::vector<std::string>{});
  if (Expected) {
    EXPECT_TRUE(Cap.Contains(LOG_ERR, Expected));
  }
}

void Arm(TBusRig& R, const TCase& C) {
  Inject(R.Box, C.Fault, C.P1, C.P2);
  if (C.SilentUnit) {
    // The rig has already added this unit; the call is repeated to get hold of it and silence it.
    auto& u = R.Box.AddUnit(Unit);
    u.Silent = true;
  }
}

}  // namespace

class ExecuteCase : public ::testing::TestWithParam<TParam> {};

TEST_P(ExecuteCase, ResultAndCounters) {
  const TFront front = std::get<0>(GetParam());
  // The index in the parameter refers to kExecuteCases, the table used when this suite is
  // instantiated.
  const TCase& c = kExecuteCases[std::get<1>(GetParam())];
  TUnitRig r(front, true);
  Arm(r, c);
  TLogCapture cap;
  // AA occurs in no expected answer, so an unwanted write to the outputs is visible.
  uint8_t a1 = 0xAA, a2 = 0xAA;
  int expected = IsDatagram(front) ? c.Datagram : c.Stream;
  EXPECT_EQ(r.Version(a1, a2), expected);
  ExpectOneCount(*r.Port, expected, c.Late);
  if (expected == 0) {
    EXPECT_EQ(a1, 0x12);
    EXPECT_EQ(a2, 0x01);
  } else {
    EXPECT_EQ(a1, 0xAA);  // answer bytes are written only on success
    EXPECT_EQ(a2, 0xAA);
  }
  if (IsDatagram(front)) ExpectDatagramLog(cap, c.DatagramLog);
  EXPECT_EQ(cap.Count("received later answer, ignored"), static_cast<size_t>(c.Late));
  if (expected == -9) {
    EXPECT_EQ(r.Port->ControllerError(), 0x22);
    // Code 22 is stored as the controller's error but does not lock the port; code 10 does, as
    // LockedThenReadyAgain shows.
    EXPECT_FALSE(r.Port->Locked());
  }
  // An exchange sends its request once; a failure is returned to the caller without a retry.
  ASSERT_EQ(r.Box.Requests().size(), 1u);
  // After 1B and the frame type 03 come sequence 1, the unit, the two arguments in reverse order
  // (F8, FF) and the flags. The last byte is the sum of the bytes after 1B: 03 + 01 + 0D + F8 + FF
  // + 41 = 249 hex, so 49.
  EXPECT_EQ(r.Box.Requests()[0], (Bytes{0x1B, 0x03, 0x01, 0x0D, 0xF8, 0xFF, 0x41, 0x49}));
  if (c.CleanAfter) {
    EXPECT_EQ(r.Version(a1, a2), 0);
    // A failed first exchange was counted under its own result, so only the second one adds to the
    // success counter.
    EXPECT_EQ(r.Port->Counters()[0], expected == 0 ? 2 : 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Bus, ExecuteCase, ::testing::ValuesIn(Params(kExecuteCases, std::size(kExecuteCases))),
                         [](const ::testing::TestParamInfo<TParam>& I) { return ParamName(I, kExecuteCases); });

class FastCase : public ::testing::TestWithParam<TParam> {};

TEST_P(FastCase, ResultAndCounters) {
  const TFront front = std::get<0>(GetParam());
  const TCase& c = kFastCases[std::get<1>(GetParam())];
  TUnitRig r(front, true);
  Arm(r, c);
  TLogCapture cap;
  // The simulated unit returns the data it gets, so a good exchange brings back the same three
  // bytes.
  const uint8_t data[] = {1, 2, 3};
  uint8_t ans[TZAMPort::MaxFastData] = {};
  uint8_t ansLen = 0xAA;
  int expected = IsDatagram(front) ? c.Datagram : c.Stream;
  EXPECT_EQ(r.Port->ExecuteFast(Unit, 0x20, 3, data, ans, ansLen), expected);
  ExpectOneCount(*r.Port, expected, c.Late);
  if (expected == 0) {
    EXPECT_EQ(ansLen, 3);
    EXPECT_EQ(Bytes(ans, ans + 3), (Bytes{1, 2, 3}));
  } else {
    // The buffer started as zeros and the data starts with 1, so a 0 here means no answer data was
    // stored.
    EXPECT_EQ(ans[0], 0);
  }
  if (IsDatagram(front)) ExpectDatagramLog(cap, c.DatagramLog);
  ASSERT_EQ(r.Box.Requests().size(), 1u);
  // A fast frame has type 04 and carries its data length, 03, before the data. The check byte is
  // again the sum after 1B: 04 + 01 + 0D + 20 + 03 + 01 + 02 + 03 = 3B.
  EXPECT_EQ(r.Box.Requests()[0], (Bytes{0x1B, 0x04, 0x01, 0x0D, 0x20, 0x03, 0x01, 0x02, 0x03, 0x3B}));
  if (c.CleanAfter) {
    EXPECT_EQ(r.Port->ExecuteFast(Unit, 0x20, 3, data, ans, ansLen), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Bus, FastCase, ::testing::ValuesIn(Params(kFastCases, std::size(kFastCases))),
                         [](const ::testing::TestParamInfo<TParam>& I) { return ParamName(I, kFastCases); });

class BusFront : public ::testing::TestWithParam<TFront> {};

TEST_P(BusFront, SequenceWrapsFrom255To0) {
  TUnitRig r(GetParam(), true);
  uint8_t a1, a2;
  // 257 exchanges are the fewest that show the wrap and one step after it: request i carries (i +
  // 1) modulo 256, so 255 at index 254, 0 at 255 and 1 at 256.
  for (int i = 0; i < 257; ++i) ASSERT_EQ(r.Version(a1, a2), 0) << i;
  auto req = r.Box.Requests();
  ASSERT_EQ(req.size(), 257u);
  EXPECT_EQ(req[0][2], 1);
  EXPECT_EQ(req[254][2], 255);
  EXPECT_EQ(req[255][2], 0);
  EXPECT_EQ(req[256][2], 1);
  EXPECT_EQ(r.Port->Seq(), 1);
  EXPECT_EQ(r.Port->Counters()[0], 257);
  r.Port->ClearCounters();
  for (int v : r.Port->Counters()) EXPECT_EQ(v, 0);
}

TEST_P(BusFront, StatusBitsAndAudio) {
  TUnitRig r(GetParam(), true);
  uint8_t a1, a2;
  r.Box.SetAudio(true);
  ASSERT_EQ(r.Version(a1, a2, true), 0);
  // The audio state comes in with the answer, so it changes only when an exchange has taken place,
  // not when the box is switched.
  EXPECT_TRUE(r.Port->Audio());
  EXPECT_EQ(r.Box.Requests().back()[6], 0x80);  // the fast flag of a normal exchange
  r.Box.SetAudio(false);
  ASSERT_EQ(r.Version(a1, a2), 0);
  EXPECT_FALSE(r.Port->Audio());
}

TEST_P(BusFront, FastLengthAbove59IsCutAndLogged) {
  TUnitRig r(GetParam(), true);
  TLogCapture cap;
  uint8_t data[60], ans[TZAMPort::MaxFastData], ansLen = 0;
  for (int i = 0; i < 60; ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(r.Port->ExecuteFast(Unit, 0x21, 60, data, ans, ansLen), 0);
  EXPECT_TRUE(cap.Contains(LOG_ERR, "ExecuteFast(): data length 60 cut to 59"));
  auto req = r.Box.Requests().at(0);
  // 66 bytes are six bytes of header, 59 of data and the check byte. The last data byte therefore
  // sits at 6 + 58 = 64 and holds 58; the 60th value is not sent.
  ASSERT_EQ(req.size(), 66u);
  EXPECT_EQ(req[5], 59);
  EXPECT_EQ(req[64], 58);
  EXPECT_EQ(ansLen, 59);
  EXPECT_EQ(ans[58], 58);
}

INSTANTIATE_TEST_SUITE_P(Bus, BusFront, ::testing::ValuesIn(kFronts),
                         [](const ::testing::TestParamInfo<TFront>& I) { return std::string(FrontName(I.param)); });

class DatagramFront : public ::testing::TestWithParam<TFront> {};

TEST_P(DatagramFront, LockedThenReadyAgain) {
  TUnitRig r(GetParam(), true);
  uint8_t a1, a2;
  EXPECT_TRUE(r.Port->IsReady());
  // Controller error 10 locks the port: IsReady turns false until a normal answer arrives.
  r.Box.Inject(TSimFaultKind::ErrorAnswer, 0x10);
  EXPECT_EQ(r.Version(a1, a2), -9);
  EXPECT_TRUE(r.Port->Locked());
  EXPECT_FALSE(r.Port->IsReady());
  EXPECT_EQ(r.Port->ControllerError(), 0x10);
  // exchanges still go out while locked; the next normal answer unlocks
  EXPECT_EQ(r.Version(a1, a2), 0);
  EXPECT_FALSE(r.Port->Locked());
  EXPECT_TRUE(r.Port->IsReady());
  r.Box.Inject(TSimFaultKind::ErrorAnswer, 0x10);
  uint8_t data[1] = {5}, ans[TZAMPort::MaxFastData], ansLen = 0;
  EXPECT_EQ(r.Port->ExecuteFast(Unit, 0x20, 1, data, ans, ansLen), -9);
  EXPECT_FALSE(r.Port->IsReady());
  EXPECT_EQ(r.Port->ExecuteFast(Unit, 0x20, 1, data, ans, ansLen), 0);
  EXPECT_TRUE(r.Port->IsReady());
  // Each of the two kinds of exchange failed once with -9 and then succeeded once.
  EXPECT_EQ(r.Port->Counters()[9], 2);
  EXPECT_EQ(r.Port->Counters()[0], 2);
}

TEST_P(DatagramFront, DelayedAnswerIsCountedLateAtTheNextExchange) {
  TUnitRig r(GetParam(), true);
  TLogCapture cap;
  uint8_t a1, a2;
  // the late answer comes halfway through the next exchange's wait
  r.Box.Inject(TSimFaultKind::Delay, r.Port->Timeout() * 3 / 2);
  EXPECT_EQ(r.Version(a1, a2), -1);
  EXPECT_EQ(r.Version(a1, a2), 0);
  EXPECT_EQ(r.Port->Counters()[10], 1);
  EXPECT_EQ(r.Port->Counters()[1], 1);
  EXPECT_EQ(r.Port->Counters()[0], 1);
  EXPECT_TRUE(cap.Contains(LOG_ERR, "received later answer, ignored"));
}

TEST_P(DatagramFront, PlainProtocolIsUnusable) {
  TUnitRig r(GetParam(), false);
  uint8_t a1, a2, data[1] = {0}, ans[TZAMPort::MaxFastData], ansLen = 0;
  EXPECT_EQ(r.Version(a1, a2), -1);
  EXPECT_EQ(r.Port->ExecuteFast(Unit, 0x20, 1, data, ans, ansLen), -1);
  EXPECT_EQ(r.Port->Counters()[1], 2);
  // The calls fail before anything is sent, yet both are counted as -1.
  EXPECT_TRUE(r.Box.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Bus, DatagramFront, ::testing::Values(TFront::InProcDatagram, TFront::Udp),
                         [](const ::testing::TestParamInfo<TFront>& I) { return std::string(FrontName(I.param)); });

// ---- plain protocol on stream lines ----

class PlainCase : public ::testing::TestWithParam<TFront> {};

TEST_P(PlainCase, ExchangesAndFaults) {
  // Without status bits in the answer a silent unit cannot be told from a dropped answer, so both
  // give -1 here, where the framed protocol gives -2 for the unit.
  struct {
    const char* Name;
    TSimFault Fault;
    int P1, P2;
    bool Silent;
    int Result;
  } cases[] = {
      {"ok", kNoFault, 0, 0, false, 0},
      {"drop", Base(TSimFaultKind::Silence), 0, 0, false, -1},
      {"silent unit", kNoFault, 0, 0, true, -1},
      {"split 10 ms", Base(TSimFaultKind::Split), 1, 10, false, 0},
      {"split 60 ms", Base(TSimFaultKind::Split), 1, 60, false, -1},
      {"short", Base(TSimFaultKind::Truncate), 1, 0, false, -1},
  };
  for (auto& c : cases) {
    if (GetParam() == TFront::Pty && c.Fault.Kind == TSimFaultKind::Split) continue;
    // A new rig for each case keeps counters and recorded requests separate, so the counter check
    // and at(0) refer to this exchange alone.
    TUnitRig r(GetParam(), false);
    Inject(r.Box, c.Fault, c.P1, c.P2);
    if (c.Silent) r.Box.AddUnit(Unit).Silent = true;
    uint8_t a1 = 0, a2 = 0;
    EXPECT_EQ(r.Version(a1, a2), c.Result) << c.Name;
    ExpectOneCount(*r.Port, c.Result, 0);
    // A plain request is just the unit and the two arguments in call order, without ESC, sequence
    // or check byte; the framed form swaps the arguments.
    EXPECT_EQ(r.Box.Requests().at(0), (Bytes{0x0D, 0xFF, 0xF8})) << c.Name;
    if (c.Result == 0) {
      EXPECT_EQ(a1, 0x12);
      EXPECT_EQ(a2, 0x01);
    }
  }
}

TEST_P(PlainCase, FFAnswerReadsAsFF) {
  TUnitRig r(GetParam(), false);
  // FF is a legal data value, so two such bytes must come back as an answer and not be taken for a
  // line condition.
  r.Box.AddUnit(Unit).Set(0x00, 0x30, 0xFF, 0xFF);
  uint8_t a1 = 0, a2 = 0;
  EXPECT_EQ(r.Port->Execute(Unit, 0x00, 0x30, false, a1, a2), 0);
  EXPECT_EQ(a1, 0xFF);
  EXPECT_EQ(a2, 0xFF);
  uint8_t data[1] = {0}, ans[TZAMPort::MaxFastData], ansLen = 0;
  EXPECT_EQ(r.Port->ExecuteFast(Unit, 0x20, 1, data, ans, ansLen), -1);  // no fast frames on a plain port
  EXPECT_EQ(r.Port->Counters()[1], 1);
}

INSTANTIATE_TEST_SUITE_P(Bus, PlainCase, ::testing::Values(TFront::InProcStream, TFront::Pty),
                         [](const ::testing::TestParamInfo<TFront>& I) { return std::string(FrontName(I.param)); });

TEST(ZAMPort, MarkedCharacterOnPlainLineMeansUnitSilent) {
  TUnitRig r(TFront::InProcStream, false);
  // A marked character is the plain line's sign for a silent unit: it gives -2, unlike a missing
  // answer, which gives -1.
  r.Box.Inject(TSimFaultKind::Marked);
  uint8_t a1 = 0x55, a2 = 0x55;
  EXPECT_EQ(r.Version(a1, a2), -2);
  EXPECT_EQ(a1, 0x55);
  ExpectOneCount(*r.Port, -2, 0);
}

TEST(ZAMPort, CheckByteErrorIsLoggedWithBothFrames) {
  TUnitRig r(TFront::InProcDatagram, true);
  r.Box.Inject(TSimFaultKind::BadCheck);
  TLogCapture cap;
  uint8_t a1, a2;
  // The answer's check byte also covers the request: the answer bytes after 1B sum to 9C, and
  // adding the request's check byte 49 gives E5. The fault adds one, so the log shows 230 (E6).
  EXPECT_EQ(r.Version(a1, a2), -3);
  // answer 1B 03 01 0D F8 12 01 80 with check E5 + 1
  EXPECT_TRUE(cap.Contains(LOG_ERR, "error CRC: Req:27 3 1 13 248 255 65 73 Ans:27 3 1 13 248 18 1 128 230 "));
}

TEST(ZAMPort, StaleAnswersFromABabblingBoxEndTheExchange) {
  TUnitRig r(TFront::InProcDatagram, true);
  r.Box.Inject(TSimFaultKind::Late, 0, 0, -1);
  // every request gets a stale answer first; queue many more stale ones
  uint8_t a1, a2;
  auto* line = r.Port->Line();
  // Sequence 50 hex cannot match the port's first request, which carries 1, so answers to these
  // frames are stale.
  uint8_t stale[8] = {0x1B, 0x03, 0x50, 0x0D, 0xF8, 0xFF, 0x41, 0};
  stale[7] = BusSum(stale + 1, 6);
  // Sent straight on the line, past Execute, so the port's own sequence and counters do not move.
  for (int i = 0; i < 40; ++i) line->Send(stale, 8);
  EXPECT_EQ(r.Version(a1, a2), -1);
  // The exchange gives up with -1 once MaxLateAnswers stale frames were skipped; without that
  // limit a box that keeps sending could hold the caller for good.
  EXPECT_EQ(r.Port->Counters()[10], TZAMPort::MaxLateAnswers);
}

TEST(ZAMPort, CreationErrors) {
  auto p = TZAMPort::Create("nouse", 0);
  EXPECT_EQ(p->GetErrorText(), "Can't open nouse");
  EXPECT_FALSE(p->IsReady());
  // A port that failed to open is still a complete object: it can be asked for its error, and
  // Execute returns -1 and counts it.
  EXPECT_NE(p->Serial(), nullptr);
  uint8_t a1, a2;
  EXPECT_EQ(p->Execute(1, 0, 0, false, a1, a2), -1);
  EXPECT_EQ(p->Counters()[1], 1);

  // This device can be opened but is no serial line, so creation fails at a later step with a
  // different text.
  EXPECT_EQ(TZAMPort::Create("/dev/null", 2)->GetErrorText(), "can't create comm port");

  // The .invalid domain is reserved and never resolves, so the lookup fails on any machine.
  auto u = TZAMPort::CreateUDP("", "no-such-box.invalid", 3000, 1, true);
  EXPECT_EQ(u->GetErrorText(), "host no-such-box.invalid not found");
  EXPECT_TRUE(u->IsUDP());
  EXPECT_FALSE(u->IsReady());

  // A factory that returns no object stands for a failed allocation; the port must report it
  // instead of using the empty pointer.
  SetZAMGatewayFactory([](const std::string&, uint16_t) { return std::unique_ptr<IZAMGatewayControl>(); });
  auto g = TZAMPort::CreateUDP("/dev/ttyS3", "127.0.0.1", 4000, 1, false);
  // The factory is global, so it is reset at once, before later tests can create ports with it.
  SetZAMGatewayFactory(nullptr);
  EXPECT_EQ(g->GetErrorText(), "can't allocate H323GWControl");
  EXPECT_EQ(g->PortNumber(), 4);
  EXPECT_FALSE(g->Direct());
}

namespace {

// Stands in for the gateway's control connection. The calls go into a vector owned by the test,
// because the object itself is handed over to the port.
struct TFakeGateway : IZAMGatewayControl {
  bool Connects = true;
  uint16_t UdpPort = 0;
  std::vector<std::string>* Calls;
  explicit TFakeGateway(std::vector<std::string>* C) : Calls(C) {}
  bool ConnectAndCheck(int Attempts, int PauseMs) override {
    Calls->push_back("check " + std::to_string(Attempts) + " " + std::to_string(PauseMs));
    return Connects;
  }
  std::string GetErrorText() const override { return "can't connect to hux47gw"; }
  uint16_t GetExchangePort(const std::string& Name) override {
    Calls->push_back("port " + Name);
    return UdpPort;
  }
  void Quit() override { Calls->push_back("quit"); }
};

}  // namespace

TEST(ZAMPort, PortThroughTheGatewayAsksForItsUdpPort) {
  TSimBusBox box(true);
  box.AddUnit(Unit).Set(0xFF, 0xF8, 0x12, 0x01);
  TSimBusUdpServer server(box);
  server.Start("127.0.0.7", 0);
  std::vector<std::string> calls;
  struct {
    bool Connects;
    uint16_t Port;
    // The first case gives the real UDP port of the server. When the connection check fails, the
    // gateway's own text becomes the port's error; a port number of 0 counts as no answer and gets
    // a text of its own.
    const char* Error;
  } cases[] = {{true, server.Port(), ""},
               {false, 0, "can't connect to hux47gw"},
               {true, 0, "can't get number of exchange port of hux47gw"}};
  for (auto& c : cases) {
    calls.clear();
    std::string host;
    // The lambda refers to locals of this loop, so it must not be called after the test; it is
    // replaced in each round and reset at the end.
    SetZAMGatewayFactory([&](const std::string& Host, uint16_t Port) {
      host = Host + ":" + std::to_string(Port);
      auto gw = std::make_unique<TFakeGateway>(&calls);
      gw->Connects = c.Connects;
      gw->UdpPort = c.Port;
      return gw;
    });
    TLogCapture cap;
    auto p = TZAMPort::CreateUDP("/dev/ttyS3", "127.0.0.7", 4000, 1, false);
    EXPECT_EQ(p->GetErrorText(), c.Error);
    EXPECT_EQ(host, "127.0.0.7:4000");
    EXPECT_EQ(p->PortNumber(), 4);
    EXPECT_NE(p->GatewayControl(), nullptr);
    if (*c.Error == 0) {
      // The order matters: the connection is checked first, then the exchange port is asked for by
      // device name, and only then is the control connection ended.
      EXPECT_EQ(calls, (std::vector<std::string>{"check 20 1000", "port /dev/ttyS3", "quit"}));
      EXPECT_TRUE(cap.Contains(LOG_INFO, "get command UDP port: " + std::to_string(server.Port()) + " for /dev/ttyS3"));
      EXPECT_EQ(p->UDPPort(), server.Port());
      uint8_t a1, a2;
      // The exchange proves that the port really talks to the server whose number the gateway
      // gave.
      EXPECT_EQ(p->Execute(Unit, 0xFF, 0xF8, false, a1, a2), 0);
    }
  }
  SetZAMGatewayFactory(nullptr);
}

TEST(ZAMPort, PortNumberFromName) {
  // A /dev/ttyS name counts from 0, so one is added: ttyS10 gives 11. A bare number is taken as it
  // is, a name without digits gives 1, and a number too large for 32 bits is held at INT32_MAX.
  struct {
    const char* Name;
    int32_t Number;
  } cases[] = {{"/dev/ttyS0", 1},  {"/dev/ttyS3", 4}, {"/dev/ttyS10", 11},       {"2", 2},
               {"/dev/ttyUSB", 1}, {"", 1},           {"99999999999", INT32_MAX}};
  for (auto& c : cases) EXPECT_EQ(PortNumberFromName(c.Name), c.Number) << c.Name;
}

TEST(ZAMPort, PortListOwnsAndIndexes) {
  // Declared before the list, so the box is still there when the list destroys ports whose lines
  // refer to it.
  TSimBusBox box(true);
  TZAMPortList list;
  EXPECT_EQ(list.GetPort(0), nullptr);
  list.Add(TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(box, true), 1, true));
  list.Add(TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(box, false), 1));
  EXPECT_EQ(list.Count(), 2);
  ASSERT_NE(list.GetPort(1), nullptr);
  EXPECT_TRUE(list.GetPort(0)->IsUDP());
  EXPECT_TRUE(list.GetPort(0)->Direct());
  EXPECT_FALSE(list.GetPort(1)->IsUDP());
  EXPECT_TRUE(list.GetPort(1)->IsFast());
  // An index outside the list, negative or too large, yields a null pointer, so callers can probe
  // without asking for the count first.
  EXPECT_EQ(list.GetPort(2), nullptr);
  EXPECT_EQ(list.GetPort(-1), nullptr);
}

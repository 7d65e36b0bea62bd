// The daemon against a misbehaving bus box: kelva-sim serves the box over
// UDP (the Ethernet box) or on a pseudo-terminal (the box on a serial line)
// with faults injected from its console. Under each fault the bus units take
// the states their drivers give for it, the bus port counts the fault in the
// counter meant for it (the box device's exchange table on the status page)
// and in no other, the statistics device goes on counting; once the box
// behaves again every state, value and the good-exchange count come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "tests/e2e/daemon_rig.h"
#include "tests/e2e/status_view.h"

namespace {

constexpr int LateCounter = 10;
// What the bus units show under a fault.
enum class TUnits {
  Ok,      // every exchange ends well in the end
  Failed,  // the box answered, the answer is refused: stError
  NoBox,   // nothing usable from the box: stError, the panel FUZ stFailure
  Locked,  // the box reports the port locked: stError, the channels stTempOff
};

// One fault, injected for every answer until cleared.
struct TBusFaultCase {
  const char* Fault;   // as the console takes it after "fault MODEL"
  std::set<int> Grow;  // counters that grow while the fault lasts
  std::set<int> May;   // counters that may grow besides
  TUnits Units;
  const char* LogText = "";  // a line the fault leaves in the log
};

// "fault MODEL KIND PARAM PARAM2 -1": the fault for every answer from now on.
std::string EveryAnswer(const std::string& Model, const std::string& Fault) {
  std::string line = "fault " + Model + " " + Fault;
  for (size_t words = 1 + std::count(Fault.begin(), Fault.end(), ' '); words < 3; ++words) line += " 0";
  return line + " -1";
}

// The bus units of the site, the box device first; the statistics device
// counts the devices in state 0 and 3.
const char* const BusSite = R"([HUX]
#ZAM:0 ; the box itself, its exchange table
TIMEOUT=500
#YEM:1
>1.2.1.1:5,0 ; signals set
#HEQL:2
>1.2.2.1:24,0 ; lift state
#JORS:3
>1.2.3.1:12,0 ; door inputs
#FUZ:4
>1.2.4.1:10,0 ; temperature
[DIRECT]
#STAT:
>1.1.1.1:5,0 ; devices in state Ok
>1.1.1.2:5,3 ; devices in error
)";

// The bus units and one channel of each. A failed unit's channel takes its
// state, but the lift unit's channel stays valid and tells the lift does
// not answer.
const struct {
  const char* Type;
  const char* Channel;
  const char* FailedValue;  // the channel's value while the unit fails; "": none
} Units[] = {
    {"YEM", "1.2.1.1", ""},
    {"HEQL", "1.2.2.1", "9:not ans"},
    {"JORS", "1.2.3.1", ""},
    {"FUZ", "1.2.4.1", ""},
};

class BusBoxFaults : public TDaemonSimTest {
 protected:
  TLineView Line() { return ParseLine(StatusPage()); }

  // Waits until the status page satisfies Cond; the last page read.
  bool WaitLine(const std::function<bool(const TLineView&)>& Cond, TLineView& Last, int TimeoutMs = 15000) {
    return WaitFor(
        [&] {
          Last = Line();
          return Last.HasCounters && Cond(Last);
        },
        TimeoutMs);
  }

  static int UnitState(TUnits U, const std::string& Type) {
    switch (U) {
      case TUnits::Ok: return 0;
      case TUnits::NoBox: return Type == "FUZ" ? 4 : 3;
      default: return 3;
    }
  }
  // What differs from the units showing U and the statistics device
  // counting the devices in error the page shows; "" when nothing.
  // Counted: the statistics device too (it counts when it is due, so a
  // page may show a state that changed after it counted).
  static std::string Mismatch(const TLineView& L, TUnits U, bool Counted = true) {
    int errors = 0;
    for (const auto& d : L.Devices) errors += d.State == 3;
    const TChannelView* counted = L.Channel("1.1.1.2");
    if (Counted && (!counted || counted->Val != std::to_string(errors)))
      return "devices in error " + (counted ? counted->Val : "-") + ", on the page " + std::to_string(errors);
    for (const auto& u : Units) {
      const TDeviceView* d = L.Find(u.Type);
      const TChannelView* c = L.Channel(u.Channel);
      if (!d || !c) return std::string(u.Type) + " missing";
      const std::string shown = std::string(u.Type) + " state " + std::to_string(d->State) + " channel state " +
                                std::to_string(c->State) + " value " + c->Val;
      if (d->State != UnitState(U, u.Type)) return shown;
      if (U == TUnits::Locked) {
        if (c->State != 1) return shown;
      } else if (U == TUnits::Ok || *u.FailedValue) {
        if (c->State != 0 || (U != TUnits::Ok && c->Val != u.FailedValue)) return shown;
      } else if (c->State == 0) {
        return shown;
      }
    }
    return "";
  }
  static bool Shows(const TLineView& L, TUnits U) { return Mismatch(L, U).empty(); }

  // The site as it runs before any fault: every unit answers.
  void Baseline() {
    ASSERT_TRUE(WaitLine([&](const TLineView& L) { return Shows(L, TUnits::Ok) && L.Counters[0] > 0; }, Normal, 20000))
        << StatusPage() << Log();
    for (const auto& u : Units) ASSERT_FALSE(Normal.Channel(u.Channel)->Val.empty()) << u.Channel;
  }

  // Injects the fault for every answer, checks states and counters while it
  // lasts, clears it and waits for the line to come back.
  void RunCase(const TBusFaultCase& C) {
    SCOPED_TRACE(C.Fault);
    const TLineView before = Line();
    const size_t logBefore = Log().size();
    ASSERT_TRUE(SimCommand(EveryAnswer(Model, C.Fault)));
    // in effect: the units show it and what it makes grow has grown
    TLineView a, b;
    ASSERT_TRUE(WaitLine(
        [&](const TLineView& L) {
          if (!Shows(L, C.Units)) return false;
          for (int i : C.Grow)
            if (L.Counters[static_cast<size_t>(i)] <= before.Counters[static_cast<size_t>(i)]) return false;
          return true;
        },
        a))
        << StatusPage();
    // a while longer: only the counters the fault is meant for grow
    ASSERT_TRUE(WaitLine(
        [&](const TLineView& L) {
          for (int i : C.Grow)
            if (L.Counters[static_cast<size_t>(i)] < a.Counters[static_cast<size_t>(i)] + 2) return false;
          return true;
        },
        b))
        << StatusPage();
    if (Noise.empty()) {
      EXPECT_EQ(Mismatch(b, C.Units, false), "");
    }
    for (int i = 0; i < 11; ++i) {
      if (!C.Grow.count(i) && !C.May.count(i) && !Noise.count(i)) {
        EXPECT_EQ(b.Counters[static_cast<size_t>(i)], a.Counters[static_cast<size_t>(i)]) << CounterNames[i];
      }
    }
    if (*C.LogText) {
      EXPECT_NE(Log().find(C.LogText, logBefore), std::string::npos) << C.LogText;
    }

    // the box behaves again
    ASSERT_TRUE(SimCommand("clear " + Model));
    TLineView back;
    EXPECT_TRUE(WaitLine(
        [&](const TLineView& L) {
          if (!Shows(L, TUnits::Ok) || L.Counters[0] <= b.Counters[0]) return false;
          for (const auto& u : Units)
            if (L.Channel(u.Channel)->Val != Normal.Channel(u.Channel)->Val) return false;
          return true;
        },
        back))
        << StatusPage();
  }

  // The box goes away (kelva-sim ends): the units show it, the statistics
  // device goes on counting.
  void BoxGone() {
    const TLineView before = Line();
    StopSim();
    TLineView gone;
    EXPECT_TRUE(WaitLine(
        [&](const TLineView& L) { return Shows(L, TUnits::NoBox) && L.Counters[1] > before.Counters[1] + 2; }, gone))
        << StatusPage();
    EXPECT_TRUE(PollingGoesOn(2)) << Log();
  }

  std::string Model = "bus-demo";
  TLineView Normal;
  // Counters that a loaded machine may make grow under any fault, when the
  // units' states are only waited for: on a serial line a busy peer misses
  // the 25 ms the port waits for a byte now and then.
  std::set<int> Noise;
};

// Over UDP a frame the port cannot take apart (wrong ESC, wrong StructID,
// too short) ends the exchange as "ZAM not answer"; answers with a stale
// sequence number are counted as late while the port waits on for its own.
//
// Every unit's failed poll waits the whole answer time (500 ms here), so the
// port is always waiting: a held answer comes while it waits for a later
// request and is counted late, and each late answer gives the port a fresh
// answer time. Held for less than two answer times, the answer of a request
// that follows a timed-out one comes one answer time after the late answer
// of that one, just as the fresh wait ends, and a busy machine decides which
// comes first. Held for several, a request's own answer comes long after
// the last late answer that could keep its wait going.
const TBusFaultCase UdpCases[] = {
    {"silence", {1}, {}, TUnits::NoBox},
    {"delay 2750", {1, LateCounter}, {}, TUnits::NoBox, "received later answer, ignored"},
    {"badcheck", {3}, {}, TUnits::Failed, "error CRC: Req:27 3 "},
    {"wrongesc", {1}, {}, TUnits::NoBox, "Execute(): wrong ESC code, purged"},
    {"wrongstruct 5", {1}, {}, TUnits::NoBox, "Execute(): wrong StructID, purged"},
    {"status 0", {2}, {}, TUnits::Failed},
    {"truncate 5", {1}, {}, TUnits::NoBox},
    {"split 4 100", {1}, {LateCounter}, TUnits::NoBox},
    {"late 0", {0, LateCounter}, {}, TUnits::Ok, "received later answer, ignored"},
    {"wrongsequence", {1, LateCounter}, {}, TUnits::NoBox},
    {"error 5", {9}, {}, TUnits::Failed},
    {"error 16", {9}, {}, TUnits::Locked},
    {"extra 3", {0}, {}, TUnits::Ok},
};

// The box on a serial line: the port waits at most 25 ms for each byte, so a
// gap, a short answer or a stall ends the exchange as "ZAM not answer", and
// the frame checks tell a bad ESC, StructID and check byte apart. The
// serial box has no error answer: its five bytes are too short.
//
// A held answer is held past the units' round of polls (a request each,
// 25 ms apart): it comes between the rounds and goes with the purge before
// the next request. Held within the round, the late answers to the requests
// before one keep giving the port a fresh 25 ms until that one's own answer
// is due, and a busy machine decides which comes first.
const TBusFaultCase PtyCases[] = {
    {"silence", {1}, {}, TUnits::NoBox},
    {"delay 300", {1}, {}, TUnits::NoBox},
    {"badcheck", {3}, {}, TUnits::Failed, "error CRC: Req:27 3 "},
    {"wrongesc", {4}, {}, TUnits::Failed},
    {"wrongstruct 5", {5}, {}, TUnits::Failed},
    {"status 0", {2}, {}, TUnits::Failed},
    {"truncate 5", {1}, {}, TUnits::NoBox},
    {"split 4 0", {0}, {}, TUnits::Ok},
    {"late 0", {0, LateCounter}, {}, TUnits::Ok, "received later answer, ignored"},
    {"wrongsequence", {1, LateCounter}, {}, TUnits::NoBox},
    {"error 16", {1}, {}, TUnits::NoBox},
    {"extra 3", {0}, {}, TUnits::Ok},
};

using BusBoxFaultsOverUdp = BusBoxFaults;
using BusBoxFaultsOnSerialLine = BusBoxFaults;
using BusBoxFaultsOnPlainLine = BusBoxFaults;

// The plain protocol of the serial box has neither a check byte nor a
// sequence number: a short or missing answer is all the port can tell.
const TBusFaultCase PlainCases[] = {
    {"silence", {1}, {}, TUnits::NoBox},
    {"truncate 1", {1}, {}, TUnits::NoBox},
    {"split 1 0", {0}, {}, TUnits::Ok},
    {"extra 3", {0}, {}, TUnits::Ok},
};

// The daemon's main configuration for a box on the serial line Tty.
std::string SerialConf(const std::string& Tty, bool Framed) {
  return R"([OPTIONS]
ONECONFIG=1
SETSERVERCLOCK=0
[HTTP]
LISTEN=127.0.0.1
PORT=@HTTPPORT@
DOCROOT=@ROOT@/htdocs
[COMMUNICATION]
HUX=)" + Tty +
         (Framed ? "\nUSEZAMM=1" : "") +
         R"(
[INIT]
DEVICEINI=@ROOT@/etc/kelva/site.ini
)";
}

TEST_F(BusBoxFaultsOverUdp, EachFaultThenTheBoxGoneAndBack) {
  // the Ethernet box listens on its fixed port 3000: an address of these tests' own
  const std::string boxIp = OwnLoopbackAddress(45);
  ASSERT_TRUE(StartSim({"bus-demo=" + boxIp + ":3000"}));
  ASSERT_TRUE(StartDaemon(R"([OPTIONS]
ONECONFIG=1
SETSERVERCLOCK=0
[HTTP]
LISTEN=127.0.0.1
PORT=@HTTPPORT@
DOCROOT=@ROOT@/htdocs
[COMMUNICATION]
HUX=box
USEZAMME=1
ZAMMEIP=)" + boxIp + R"(
[INIT]
DEVICEINI=@ROOT@/etc/kelva/site.ini
)",
                          BusSite));
  ASSERT_NO_FATAL_FAILURE(Baseline());
  for (const auto& c : UdpCases) ASSERT_NO_FATAL_FAILURE(RunCase(c));

  // the box goes away and comes back on the same address
  ASSERT_NO_FATAL_FAILURE(BoxGone());
  ASSERT_TRUE(StartSim({"bus-demo=" + boxIp + ":3000"}));
  TLineView back;
  EXPECT_TRUE(WaitLine([&](const TLineView& L) { return Shows(L, TUnits::Ok); }, back)) << StatusPage();
}

TEST_F(BusBoxFaultsOnSerialLine, EachFaultThenTheLineHungUp) {
  ASSERT_TRUE(StartSim({"bus-demo/pty"}));
  const std::string tty = Where("bus-demo");
  ASSERT_EQ(tty.rfind("/dev/", 0), 0u) << tty;
  ASSERT_TRUE(StartDaemon(SerialConf(tty, true), BusSite));
  Noise = {1, LateCounter};
  ASSERT_NO_FATAL_FAILURE(Baseline());
  for (const auto& c : PtyCases) ASSERT_NO_FATAL_FAILURE(RunCase(c));

  // the line hangs up: the units fail at once, polling goes on and the
  // daemon still stops in time (TearDown)
  ASSERT_NO_FATAL_FAILURE(BoxGone());
}

TEST_F(BusBoxFaultsOnPlainLine, EachFaultThenTheLineHungUp) {
  Model = "bus-demo-plain";
  ASSERT_TRUE(StartSim({"bus-demo-plain"}));
  const std::string tty = Where("bus-demo-plain");
  ASSERT_EQ(tty.rfind("/dev/", 0), 0u) << tty;
  ASSERT_TRUE(StartDaemon(SerialConf(tty, false), BusSite));
  Noise = {1};
  ASSERT_NO_FATAL_FAILURE(Baseline());
  for (const auto& c : PlainCases) ASSERT_NO_FATAL_FAILURE(RunCase(c));
  ASSERT_NO_FATAL_FAILURE(BoxGone());
}

}  // namespace

// The contract of the drivers that keep a list of meters on one serial line
// (one meter per poll, a state per meter, an information item), run over
// each of them against its simulated meters on an in-process line, on the
// rig's fake clock: the meter list from the address keys with its log lines,
// the speed and the line mode; the most meters a list takes; the defaults
// before the first poll; faults of the answer that fail the meter after its
// repeats; the repeats by RETRY; slow answers waited for at the line speed;
// a line that cannot send sets the device in error; the line mode set until
// it succeeds; a silent second meter and the poll period. A row of the
// driver table says what differs per driver: its keys, its requests, its
// texts and the cases it is held to.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "sim/line/m200.h"
#include "sim/line/merc.h"
#include "sim/line/psc.h"
#include "sim/line/pulsar.h"
#include "tests/drivers/metering/pulsar_polls.h"
#include "tests/support/flaky_line.h"
#include "tests/support/meter_rig.h"

namespace {

// A meter rig of one of the drivers, with the meters its row may put on the
// line.
struct TListRig {
  std::shared_ptr<TMeterRigBase> Rig;  // the rig of the driver's own line type
  TSimInstrument* Line = nullptr;
  std::function<void(size_t)> AddMeter;  // meter n of the row's meters
};

template <class TLine, class TMeter>
std::function<TListRig(const TRigParams&)> RigOf(const char* Key, std::vector<TMeter> Meters) {
  return [Key, Meters](const TRigParams& Params) {
    auto rig = std::make_shared<TMeterRig<TLine>>(Key, Params);
    TListRig out;
    out.Line = &rig->Line;
    out.AddMeter = [line = &rig->Line, Meters](size_t N) { line->AddMeter(Meters.at(N)); };
    out.Rig = std::move(rig);
    return out;
  };
}

TRigParams Plus(TRigParams A, const TRigParams& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// ---- What differs per driver ----

struct TListCase {
  const char* Name;
  TRigParams Params;
  std::vector<std::string> Lines;          // log lines of the parameter reading (none: not compared)
  std::vector<std::string> FirstRequests;  // the first request to each meter of one cycle
  std::string Mode;                        // the line mode set
  std::string Warning = "";                // the warning line of a value out of range ("": none)
};

// The defaults before the meter list is read.
struct TDefaults {
  double PeriodSeconds;
  size_t LongSize, FloatSize, DoubleSize;  // of a value as each type
};

// More address keys than the list takes.
struct TBound {
  int Given, Max;
  bool Polled;        // one poll after the start
  size_t InfoLength;  // of the information item after it
};

struct TFaultCase {
  const char* Name;
  std::optional<TSimFault> Fault;  // injected into the answers
  std::string Answer;              // the answer to the first request instead ("": none)
  const char* Error;
};

struct TFaults {
  bool GoodPollFirst;                // a good poll before the fault (else no meter on the line)
  std::string Request;               // the request sent again and again
  std::vector<uint8_t> ScriptedAsk;  // the request a scripted answer answers
  std::vector<TFaultCase> Cases;
  int Kept;                          // a value that keeps its last contents
  std::optional<double> KeptNumber;  // its number
  std::vector<int> AlsoFailed;       // more values failed with it
  bool Recovers;                     // a good answer again once the faults are over
};

struct TRetry {
  std::vector<std::pair<int32_t, size_t>> Cases;  // RETRY, attempts
  std::string Request;                            // the request of each attempt ("": only counted)
  std::vector<std::string> IdentifyAfter;         // a meter on the line next poll: its requests (none: not polled)
};

struct TSpeedCase {
  int32_t Speed;
  TSimFault Fault;
  bool Read;
};

struct TSpeeds {
  std::vector<TSpeedCase> Cases;
  std::vector<int> Wanted;  // values asked
};

struct TTransport {
  size_t SendAttempts;            // of the failed meter (0: not counted)
  std::optional<int> ReadyMeter;  // a meter beyond the list whose channel is ready too
  std::string LastRequestAfter;   // the last request of the poll after it ("": not compared)
};

struct TModeFailure {
  std::string Line;                    // the line logged at each failure
  size_t Count;                        // how often after two polls (0: logged at all)
  bool PeriodKept;                     // the period stays the default
  int PollsAfter;                      // polls once the mode is set
  std::vector<std::string> WireAfter;  // the requests of those polls (none: not compared)
};

struct TTwoMeters {
  double Period;                     // PERIOD, minutes
  double PeriodMinutes;              // the period once every meter is polled
  TRigParams More;                   // more parameters
  std::optional<uint64_t> SilentMs;  // the poll of the silent meter takes
  std::string LastRequest;           // of the first meter again ("": no third poll)
};

struct TMeterListDriver {
  const char* Name;  // of the test instance
  const char* Key;
  std::function<TListRig(const TRigParams&)> Make;  // [DIRECT]
  const char* Info;                                 // the information item
  bool TextWire;                                    // the requests are text lines
  const char* ListName;                             // "found configuration for N <ListName> device[s]"
  TRigParams OneMeter, TwoMeters;                   // ADDR0 (and ADDR1) of the row's meters
  std::string Adr, SecondAdr;                       // "adr=N " of the log lines of each
  int Values;                                       // values of a meter
  std::string Silence;                              // the error of a meter that does not answer
  std::string Mode;                                 // the line mode by default
  std::optional<TDefaults> Defaults;
  std::vector<TListCase> Lists;
  std::optional<TBound> Bound;
  std::optional<TFaults> Faults;
  std::optional<TRetry> Retry;
  std::optional<TSpeeds> Speeds;
  std::optional<TTransport> Transport;
  std::optional<TModeFailure> ModeFailure;
  std::optional<TTwoMeters> Two;
};

TSimFault Fault(TSimFaultKind Kind, int Param = 0, int Param2 = 0) { return {Kind, Param, Param2, -1}; }

// ---- The drivers ----

// Mercury 200: meters 234567 (00 03 94 47) and 234568.
namespace m200 {
const std::string kVersion = "00 03 94 47 28 56 46", kTariffs = "00 03 94 47 2E D6 44", kModel = "00 03 94 47 2D 96 45",
                  kPower = "00 03 94 47 63 16 71", kClock = "00 03 94 47 21 96 40";

TMeterListDriver Row() {
  return {
      .Name = "M200",
      .Key = "M200",
      .Make = RigOf<TSimMercury200>(
          "M200", std::vector{TSimMercury200Meter::Typical(234567), TSimMercury200Meter::Typical(234568)}),
      .Info = "mrc",
      .TextWire = false,
      .ListName = "Mercury",
      .OneMeter = {{"ADDR0", Variant(int32_t{234567})}},
      .TwoMeters = {{"ADDR0", Variant(int32_t{234567})}, {"ADDR1", Variant(int32_t{234568})}},
      .Adr = "adr=234567 ",
      .SecondAdr = "adr=234568 ",
      .Values = 8,
      .Silence = "mercury not answer",
      .Mode = "9600 8N1",
      .Defaults = TDefaults{20, 0, 4, 8},
      .Lists =
          {
              {"no ADDR0: one meter at address 0",
               {},
               {"parameter[s] ADDRx not found, use address 0"},
               {"00 00 00 00 28 24 1E"},
               "9600 8N1"},
              {"more than six digits keep the last six",
               {{"ADDR0", Variant(int32_t{41234567})}},
               {"found configuration for 1 Mercury device[s]"},
               {kVersion},
               "9600 8N1"},
              {"the list ends at the first missing key",
               {{"ADDR0", Variant(int32_t{5})}, {"ADDR2", Variant(int32_t{7})}},
               {"found configuration for 1 Mercury device[s]"},
               {"00 00 00 05 28 27 4E"},
               "9600 8N1"},
              {"a zero address is a meter and ends the list",
               {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{0})}, {"ADDR2", Variant(int32_t{7})}},
               {"found configuration for 2 Mercury device[s]"},
               {"00 00 00 05 28 27 4E", "00 00 00 00 28 24 1E"},
               "9600 8N1"},
              {"a speed the meters do not have",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(int32_t{19200})}},
               {"ERROR: Not supported transfer rate", "found configuration for 1 Mercury device[s]"},
               {"00 00 00 05 28 27 4E"},
               "9600 8N1",
               "SPEED 19200 is out of range, default 9600 used"},
              {"a speed from 2^31 up",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(2147483648.0)}},
               {"ERROR: Not supported transfer rate", "found configuration for 1 Mercury device[s]"},
               {"00 00 00 05 28 27 4E"},
               "9600 8N1",
               "SPEED 2147483648 is out of range, default 9600 used"},
              {"300 baud",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(int32_t{300})}},
               {},
               {"00 00 00 05 28 27 4E"},
               "300 8N1"},
          },
      .Bound = TBound{40, 32, true, 32},
      .Faults =
          TFaults{
              .GoodPollFirst = true,
              .Request = kPower,
              .ScriptedAsk = {},
              .Cases =
                  {
                      {"silence", Fault(TSimFaultKind::Silence), "", "mercury not answer"},
                      {"bad CRC", Fault(TSimFaultKind::BadCheck), "", "incorrect check sum"},
                      {"wrong address", Fault(TSimFaultKind::WrongAddress, 0x48), "",
                       "receive answer from other device"},
                      {"cut short", Fault(TSimFaultKind::Truncate, 5), "", "strange size of answer:5, wait:14"},
                      {"noise after it", Fault(TSimFaultKind::Extra, 2), "", "strange size of answer:16, wait:14"},
                  },
              .Kept = 0,
              .KeptNumber = 230.1,
              .AlsoFailed = {},
              .Recovers = false,
          },
      // a negative RETRY is out of range: the default 4
      .Retry = TRetry{{{0, 1}, {1, 2}, {4, 5}, {-3, 5}}, kVersion, {kVersion, kTariffs, kModel, kClock}},
      .Speeds = TSpeeds{{
                            {9600, Fault(TSimFaultKind::Split, 5, 105), true},
                            {9600, Fault(TSimFaultKind::Split, 5, 160), false},
                            {1200, Fault(TSimFaultKind::Delay, 150), true},
                            {1200, Fault(TSimFaultKind::Delay, 400), false},
                            {300, Fault(TSimFaultKind::Delay, 600), true},
                        },
                        {}},
      .Transport = TTransport{0, std::nullopt, ""},
      .ModeFailure = TModeFailure{"can't set NYLD mode", 2, false, 2, {}},
      .Two = TTwoMeters{5.0, 2.5, {}, std::nullopt, kClock},
  };
}
}  // namespace m200

// Mercury 230: meters 17 (three phases, with a clock) and 18 (one phase,
// without).
namespace merc {
const std::string kCheck = "11 00 0D E0";

TSimMercuryMeter ClockMeter() {
  TSimMercuryMeter m = TSimMercuryMeter::ThreePhase(17);
  m.ClockBytes = std::array<uint8_t, 8>{0x05, 0x04, 0x03, 0x02, 0x16, 0x03, 0x23, 0x01};  // 16.03.2023 03:04:05
  return m;
}

TMeterListDriver Row() {
  return {
      .Name = "Merc",
      .Key = "MERC",
      .Make = RigOf<TSimMercury230>("MERC", std::vector{ClockMeter(), TSimMercuryMeter::SinglePhaseNoClock(18)}),
      .Info = "mrc",
      .TextWire = false,
      .ListName = "Mercury",
      .OneMeter = {{"ADDR0", Variant(int32_t{17})}},
      .TwoMeters = {{"ADDR0", Variant(int32_t{17})}, {"ADDR1", Variant(int32_t{18})}},
      .Adr = "adr=17 ",
      .SecondAdr = "adr=18 ",
      .Values = 48,
      .Silence = "mercury not answer",
      .Mode = "9600 8N1",
      .Defaults = TDefaults{20, 0, 4, 8},
      .Lists =
          {
              {"no ADDR0: one meter at address 0",
               {},
               {"Count of retry requests: 0", "parameter[s] ADDRx not found, use address 0"},
               {"00 00 01 B0"},
               "9600 8N1"},
              {"an address above 240 keeps its last two digits",
               {{"ADDR0", Variant(int32_t{12345678})}},
               {"Count of retry requests: 0", "found configuration for 1 Mercury device[s]"},
               {"4E 00 34 10"},
               "9600 8N1"},
              {"240 stays", {{"ADDR0", Variant(int32_t{240})}}, {}, {"F0 00 45 B0"}, "9600 8N1"},
              {"the list ends at the first missing key",
               {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{7})}, {"ADDR3", Variant(int32_t{9})}},
               {"Count of retry requests: 0", "found configuration for 2 Mercury device[s]"},
               {"05 00 02 E0", "07 00 03 80"},
               "9600 8N1"},
              {"a zero address is a meter and ends the list",
               {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{300})}, {"ADDR2", Variant(int32_t{7})}},
               {"Count of retry requests: 0", "found configuration for 2 Mercury device[s]"},
               {"05 00 02 E0", "00 00 01 B0"},
               "9600 8N1"},
              {"a speed the meters do not have",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(int32_t{19200})}},
               {"Count of retry requests: 0", "ERROR: Not supported transfer rate",
                "found configuration for 1 Mercury device[s]"},
               {"05 00 02 E0"},
               "9600 8N1",
               "SPEED 19200 is out of range, default 9600 used"},
              {"a negative speed: its unsigned form",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(-1.0)}},
               {"Count of retry requests: 0", "ERROR: Not supported transfer rate",
                "found configuration for 1 Mercury device[s]"},
               {"05 00 02 E0"},
               "9600 8N1",
               "SPEED -1 is out of range, default 9600 used"},
              {"300 baud",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(int32_t{300})}},
               {},
               {"05 00 02 E0"},
               "300 8N1"},
              {"2400 baud",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(int32_t{2400})}},
               {},
               {"05 00 02 E0"},
               "2400 8N1"},
          },
      // an information value holds 40 characters
      .Bound = TBound{60, 48, true, 40},
      .Faults =
          TFaults{
              .GoodPollFirst = true,
              .Request = kCheck,
              .ScriptedAsk = {},
              .Cases =
                  {
                      {"silence", Fault(TSimFaultKind::Silence), "", "mercury not answer"},
                      {"bad CRC", Fault(TSimFaultKind::BadCheck), "", "incorrect check sum"},
                      {"wrong address", Fault(TSimFaultKind::WrongAddress, 18), "",
                       "receive answer from other device, adr=18"},
                      {"cut short", Fault(TSimFaultKind::Truncate, 3), "", "strange size of answer:3, wait:4"},
                      {"noise after it", Fault(TSimFaultKind::Extra, 2), "", "strange size of answer:6, wait:4"},
                  },
              .Kept = 0,
              .KeptNumber = 230.15,
              .AlsoFailed = {},
              .Recovers = false,
          },
      // a negative RETRY is out of range: the default 4
      .Retry = TRetry{{{0, 1}, {1, 2}, {4, 5}, {-1, 5}, {-5, 5}}, "", {}},
      .Speeds = TSpeeds{{
                            {9600, Fault(TSimFaultKind::Split, 5, 105), true},
                            {9600, Fault(TSimFaultKind::Split, 5, 160), false},
                            {1200, Fault(TSimFaultKind::Delay, 150), true},
                            {1200, Fault(TSimFaultKind::Delay, 400), false},
                            {300, Fault(TSimFaultKind::Delay, 350), true},
                        },
                        {26}},
      .Transport = TTransport{0, std::nullopt, ""},
      .ModeFailure = TModeFailure{"Can't set NYLD mode", 0, false, 2, {}},
      .Two = TTwoMeters{5.0, 2.5, {}, std::nullopt, "11 04 00 23 05"},
  };
}
}  // namespace merc

// Pulsar: concentrators 12345678 and 5, the requests of the first two polls
// of the first in kFirstPoll and kSecondPoll.
namespace pulsar {
TMeterListDriver Row() {
  return {
      .Name = "Pulsar",
      .Key = "PULSAR",
      .Make = RigOf<TSimPulsarLine>("PULSAR", std::vector{TSimPulsarMeter::Flat(12345678), TSimPulsarMeter::Flat(5)}),
      .Info = "pulsar",
      .TextWire = false,
      .ListName = "Pulsar",
      .OneMeter = {{"ADDR0", Variant(int32_t{12345678})}},
      .TwoMeters = {{"ADDR0", Variant(int32_t{12345678})}, {"ADDR1", Variant(int32_t{5})}},
      .Adr = "adr=12345678 ",
      .SecondAdr = "adr=5 ",
      .Values = 33,
      .Silence = "can't read answer",
      .Mode = "19200 8N1",
      // only doubles
      .Defaults = TDefaults{10, 0, 0, 8},
      .Lists =
          {
              {"no ADDR0: one meter at address 0",
               {},
               {"parameter[s] ADDRx not found, use address 0"},
               {"00 00 00 00 03 02 46 00 01 6F 5D"},
               "19200 8N1"},
              {"eight digits",
               {{"ADDR0", Variant(int32_t{12345678})}},
               {"found configuration for 1 Pulsar device[s]"},
               {"12 34 56 78 03 02 46 00 01 85 67"},
               "19200 8N1"},
              {"the list ends at the first missing key",
               {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{12345678})}, {"ADDR3", Variant(int32_t{1})}},
               {"found configuration for 2 Pulsar device[s]"},
               {"00 00 00 05 03 02 46 00 01 6F 08", "12 34 56 78 03 02 46 00 01 85 67"},
               "19200 8N1"},
              {"a zero address is a meter and ends the list",
               {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{0})}, {"ADDR2", Variant(int32_t{1})}},
               {"found configuration for 2 Pulsar device[s]"},
               {"00 00 00 05 03 02 46 00 01 6F 08", "00 00 00 00 03 02 46 00 01 6F 5D"},
               "19200 8N1"},
              {"more than eight digits keep the last eight",
               {{"ADDR0", Variant(int32_t{112345678})}},
               {"address 112345678 of ADDR0 has more than 8 digits, use 12345678",
                "found configuration for 1 Pulsar device[s]"},
               {"12 34 56 78 03 02 46 00 01 85 67"},
               "19200 8N1"},
          },
      .Bound = TBound{140, 128, false, 0},
      .Faults =
          TFaults{
              .GoodPollFirst = true,
              .Request = kSecondPoll.front(),
              .ScriptedAsk = {},
              .Cases =
                  {
                      {"silence", Fault(TSimFaultKind::Silence), "", "device not answer"},
                      {"bad CRC", Fault(TSimFaultKind::BadCheck), "", "incorrect check sum"},
                      {"wrong address", Fault(TSimFaultKind::WrongAddress, 0x79), "",
                       "receive answer from other device"},
                      {"cut short", Fault(TSimFaultKind::Truncate, 12), "", "can't read answer"},
                      {"only the start", Fault(TSimFaultKind::Truncate, 4), "", "device not answer"},
                      {"too late", Fault(TSimFaultKind::Delay, 2000), "", "device not answer"},
                  },
              .Kept = 2,
              .KeptNumber = 200.5,
              .AlsoFailed = {32},
              .Recovers = true,
          },
      // a negative RETRY is out of range: the default 4
      .Retry = TRetry{{{0, 1}, {1, 2}, {4, 5}, {-3, 5}}, "", {}},
      .Speeds = std::nullopt,
      .Transport = TTransport{5, 9, kSecondPoll.back()},
      .ModeFailure = TModeFailure{"can't set NYLD mode", 2, true, 1, kFirstPoll},
      .Two = TTwoMeters{5.0,
                        2.5,
                        {{"RETRY", Variant(int32_t{1})}, {"TIMEOUT", Variant(int32_t{100})}},
                        300,  // two attempts of 100 ms each, the second once the line was quiet as long
                        kSecondPoll.back()},
  };
}
}  // namespace pulsar

// PSCh: meters 5 and 7, requests as text lines.
namespace psc {
TMeterListDriver Row() {
  return {
      .Name = "PSC",
      .Key = "PSC",
      .Make = RigOf<TSimPSCLine>("PSC", std::vector{TSimPSCMeter::Typical(5), TSimPSCMeter::Typical(7)}),
      .Info = "psc",
      .TextWire = true,
      .ListName = "PSC",
      .OneMeter = {{"ADDR0", Variant(int32_t{5})}},
      .TwoMeters = {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{7})}},
      .Adr = "adr=5 ",
      .SecondAdr = "adr=7 ",
      .Values = 8,
      .Silence = "device not answer",
      .Mode = "2400 8N1",
      .Defaults = std::nullopt,
      // with the passwords
      .Lists =
          {
              {"no ADDR0",
               {},
               {"count of retry requests: 0", "parameter[s] ADDRx not found, use address 0"},
               {"#00059274S11"},
               "2400 8N1"},
              {"a short password is padded with zeros",
               {{"ADDR0", Variant(int32_t{5})}, {"PASS0", Variant("12")}},
               {"count of retry requests: 0", "found configuration for 1 PSC device[s]"},
               {"#00500012SFE"},
               "2400 8N1"},
              {"a long password is cut to five",
               {{"ADDR0", Variant(int32_t{5})}, {"PASS0", Variant("5927412")}, {"SPEED", Variant(int32_t{9600})}},
               {},
               {"#00559274S16"},
               "9600 8N1"},
              {"a four-digit address", {{"ADDR0", Variant(int32_t{1234})}}, {}, {"#123459274S4B"}, "2400 8N1"},
              {"the low 16 bits of the address",
               {{"ADDR0", Variant(int32_t{65536 + 5})}},
               {},
               {"#00559274S16"},
               "2400 8N1",
               "ADDR0 65541 is out of range, 5 used"},
              {"an address wider than 16 bits among others: every meter is polled",
               {{"ADDR0", Variant(int32_t{5})},
                {"ADDR1", Variant(int32_t{65536 + 7})},
                {"ADDR2", Variant(int32_t{1234})}},
               {"count of retry requests: 0", "found configuration for 3 PSC device[s]"},
               {"#00559274S16", "#00759274S18", "#123459274S4B"},
               "2400 8N1",
               "ADDR1 65543 is out of range, 7 used"},
              {"an unsupported speed",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(int32_t{19200})}},
               {"count of retry requests: 0", "ERROR: Not supported transfer rate",
                "found configuration for 1 PSC device[s]"},
               {"#00559274S16"},
               "2400 8N1",
               "SPEED 19200 is out of range, default 2400 used"},
              {"2400 plus 2^32",
               {{"ADDR0", Variant(int32_t{5})}, {"SPEED", Variant(4294969696.0)}},
               {"count of retry requests: 0", "ERROR: Not supported transfer rate",
                "found configuration for 1 PSC device[s]"},
               {"#00559274S16"},
               "2400 8N1",
               "SPEED 4294969696 is out of range, default 2400 used"},
          },
      .Bound = std::nullopt,
      .Faults =
          TFaults{
              .GoodPollFirst = false,
              .Request = "#00559274S16",
              .ScriptedAsk = {'#', '0', '0', '5', '5', '9', '2', '7', '4', 'S', '1', '6', '\r'},
              .Cases =
                  {
                      {"silence", std::nullopt, "", "device not answer"},
                      {"bad checksum", std::nullopt, "~005S000012345605FF\r", "incorrect check sum"},
                      {"short", std::nullopt, "~005S6\r", "incomplete answer"},
                      {"bad marker", std::nullopt,
                       "!005S000012345605"
                       "4C\r",
                       "bad marker:!"},
                      {"other meter", std::nullopt, TSimPSCLine::AnswerLine("007", 'S', "000012345605"),
                       "answer from unknown device:007"},
                      {"other command", std::nullopt, TSimPSCLine::AnswerLine("005", 'R', "000012345605"),
                       "answer by the unknown command:R"},
                  },
              .Kept = 0,
              .KeptNumber = std::nullopt,
              .AlsoFailed = {},
              .Recovers = false,
          },
      .Retry = std::nullopt,
      .Speeds = std::nullopt,
      .Transport = std::nullopt,
      .ModeFailure = std::nullopt,
      .Two = TTwoMeters{4.0, 2, {}, std::nullopt, ""},
  };
}
}  // namespace psc

const std::vector<TMeterListDriver>& Drivers() {
  static const std::vector<TMeterListDriver> drivers = {m200::Row(), merc::Row(), pulsar::Row(), psc::Row()};
  return drivers;
}

// The rows that have a section.
template <class TSection>
std::vector<const TMeterListDriver*> With(TSection TMeterListDriver::*Section) {
  std::vector<const TMeterListDriver*> out;
  for (const TMeterListDriver& d : Drivers()) {
    const TSection& s = d.*Section;
    bool has = true;
    if constexpr (requires { s.has_value(); })
      has = s.has_value();
    else
      has = !s.empty();
    if (has) out.push_back(&d);
  }
  return out;
}

std::string InstanceName(const ::testing::TestParamInfo<const TMeterListDriver*>& Info) { return Info.param->Name; }

class MeterList : public ::testing::TestWithParam<const TMeterListDriver*> {
 protected:
  const TMeterListDriver& D() const { return *GetParam(); }
  // A rig of the driver on its parameters.
  TListRig Make(const TRigParams& Params) const { return D().Make(Params); }
  // The requests the meters saw since the last call.
  std::vector<std::string> Wire(TMeterRigBase& R) const { return D().TextWire ? R.WireText() : R.Wire(); }
};

#define METER_LIST_SUITE(Suite, Section) \
  class Suite : public MeterList {};     \
  INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::ValuesIn(With(&TMeterListDriver::Section)), InstanceName)

// ---- The meter list ----

METER_LIST_SUITE(MeterListDefaults, Defaults);

TEST_P(MeterListDefaults, BeforeTheFirstPollNothingIsReady) {
  const TDefaults& c = *D().Defaults;
  TListRig lr = Make(D().OneMeter);
  TMeterRigBase& r = *lr.Rig;
  TDataSource& d = r.Rig.Device();
  EXPECT_EQ(d.DeviceID, D().Key);
  EXPECT_DOUBLE_EQ(d.Period * 86400, c.PeriodSeconds);
  // without the meter list nothing is ready and every value is 0
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 0);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  EXPECT_EQ(r.Rig.Value(dtLong, ChannelAddr(0, 0)).size(), c.LongSize);
  EXPECT_EQ(r.Rig.Value(dtFloat, ChannelAddr(0, 0)).size(), c.FloatSize);
  EXPECT_EQ(r.Rig.Value(dtDouble, ChannelAddr(0, 0)).size(), c.DoubleSize);
}

METER_LIST_SUITE(MeterListKeys, Lists);

TEST_P(MeterListKeys, ListFromTheAddressKeys) {
  for (const TListCase& c : D().Lists) {
    SCOPED_TRACE(c.Name);
    TRigParams params = c.Params;
    params.emplace_back("RETRY", Variant(int32_t{0}));  // one request per silent meter
    params.emplace_back("DEBUG", Variant(int32_t{0}));  // the lines of the meter list are always written
    TListRig lr = Make(params);
    TMeterRigBase& r = *lr.Rig;
    r.Rig.Start();
    if (!c.Warning.empty()) {
      EXPECT_EQ(r.Rig.OutOfRangeLines(), std::vector<std::string>{c.Warning});
    }
    const std::vector<std::string> lines = r.Debug();
    if (!c.Lines.empty()) {
      EXPECT_EQ(lines, c.Lines);
    }
    for (size_t i = 0; i < c.FirstRequests.size(); ++i) r.Rig.Poll();
    EXPECT_EQ(Wire(r), c.FirstRequests);
    EXPECT_EQ(lr.Line->LineEvents(), std::vector<std::string>{c.Mode});
    EXPECT_EQ(r.Info(D().Info), std::string(c.FirstRequests.size(), '-'));
  }
}

METER_LIST_SUITE(MeterListBound, Bound);

TEST_P(MeterListBound, AtMostTheMetersOfTheList) {
  const TBound& c = *D().Bound;
  TRigParams params;
  for (int n = 0; n < c.Given; ++n) params.emplace_back("ADDR" + std::to_string(n), Variant(int32_t{n + 1}));
  TListRig lr = Make(params);
  TMeterRigBase& r = *lr.Rig;
  r.Rig.Start();
  EXPECT_TRUE(r.Logged("found configuration for " + std::to_string(c.Max) + " " + D().ListName + " device[s]"));
  if (c.Polled) {
    r.Rig.Poll();
    EXPECT_EQ(r.Info(D().Info).size(), c.InfoLength);
  }
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(c.Max - 1, 0)));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(c.Max, 0)));
  // no such meter: the device state
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(c.Max, 0)), c.Polled ? uint8_t{stOk} : r.Rig.State());
}

// ---- Faults ----

METER_LIST_SUITE(MeterListFaults, Faults);

TEST_P(MeterListFaults, FaultsOfTheAnswerFailTheMeterAfterItsRepeats) {
  const TFaults& f = *D().Faults;
  for (const TFaultCase& c : f.Cases) {
    SCOPED_TRACE(c.Name);
    TListRig lr = Make(Plus(D().OneMeter, {{"RETRY", Variant(int32_t{2})}}));
    TMeterRigBase& r = *lr.Rig;
    if (f.GoodPollFirst) {
      lr.AddMeter(0);
      r.WantAll(0, D().Values);
      r.Rig.Poll();  // a good poll first
      ASSERT_EQ(r.Info(D().Info), "+");
      lr.Line->TakeRequests();
    } else {
      r.WantAll(0, D().Values);
    }
    if (c.Fault) lr.Line->Inject(*c.Fault);
    if (!c.Answer.empty()) lr.Line->Expect(f.ScriptedAsk, TSimBytes(c.Answer.begin(), c.Answer.end()));
    r.Rig.Poll();
    EXPECT_EQ(Wire(r), std::vector<std::string>(3, f.Request));
    EXPECT_EQ(r.Rig.LoggedCount(D().Adr + c.Error), 3u);
    EXPECT_TRUE(r.Logged(D().Adr + "trys is completed, can't read data:" + c.Error));
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Info(D().Info), "-");
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, f.Kept)), stFailure);
    for (int v : f.AlsoFailed) EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stFailure) << v;
    if (f.KeptNumber) {
      // the values keep their last contents
      EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, f.Kept)), *f.KeptNumber);
      EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, f.Kept)));
    }
    if (f.Recovers) {
      // a good answer again, once the late answers are over
      lr.Line->ClearFaults();
      r.Rig.Advance(10000);
      r.Rig.Poll();
      EXPECT_EQ(r.Info(D().Info), "+");
    }
  }
}

METER_LIST_SUITE(MeterListRetry, Retry);

TEST_P(MeterListRetry, RepeatsFollowRetry) {
  const TRetry& c = *D().Retry;
  for (const auto& [retry, attempts] : c.Cases) {
    SCOPED_TRACE(retry);
    TListRig lr = Make(Plus(D().OneMeter, {{"RETRY", Variant(retry)}}));
    TMeterRigBase& r = *lr.Rig;
    r.Rig.Poll();  // no meter on the line
    if (c.Request.empty()) {
      EXPECT_EQ(Wire(r).size(), attempts);
    } else {
      EXPECT_EQ(Wire(r), std::vector<std::string>(attempts, c.Request));
    }
    EXPECT_TRUE(r.Logged(D().Adr + "trys is completed, can't read data:" + D().Silence));
    if (c.IdentifyAfter.empty()) continue;
    // identification is tried again at the next poll (here once the answers
    // given up can no longer come: until then every answer is asked for
    // until two agree)
    lr.AddMeter(0);
    r.Rig.Advance(TNYLDevice::LateBoundMs);
    r.Rig.Poll();
    EXPECT_EQ(Wire(r), c.IdentifyAfter);
    EXPECT_EQ(r.Info(D().Info), "+");
  }
}

// The answer is waited for as long as the request and the answer take on
// the line at its speed, beyond the first 100 ms: slower lines work too.
METER_LIST_SUITE(MeterListSpeeds, Speeds);

TEST_P(MeterListSpeeds, SlowAnswersAreWaitedForAtTheLineSpeed) {
  for (const TSpeedCase& c : D().Speeds->Cases) {
    SCOPED_TRACE(std::to_string(c.Speed) + " " + std::to_string(c.Fault.Param));
    TListRig lr = Make(Plus(D().OneMeter, {{"SPEED", Variant(c.Speed)}, {"RETRY", Variant(int32_t{0})}}));
    TMeterRigBase& r = *lr.Rig;
    lr.AddMeter(0);
    for (int v : D().Speeds->Wanted) r.Rig.Channel(dtDouble, ChannelAddr(0, v));
    lr.Line->Inject(c.Fault);
    r.Rig.Poll();
    EXPECT_EQ(r.Info(D().Info), c.Read ? "+" : "-");
  }
}

// ---- The line ----

METER_LIST_SUITE(MeterListTransport, Transport);

TEST_P(MeterListTransport, TransportFailuresSetTheDeviceInError) {
  const TTransport& c = *D().Transport;
  TListRig lr = Make(D().TwoMeters);
  TMeterRigBase& r = *lr.Rig;
  lr.AddMeter(0);
  lr.AddMeter(1);
  r.WantAll(0, D().Values);
  r.WantAll(1, D().Values);
  r.Rig.Poll();
  ASSERT_EQ(r.Info(D().Info), "+?");
  TFlakyLine& line = r.FailingLine();
  line.SendFails = true;
  r.Rig.Poll();
  EXPECT_TRUE(r.Logged(D().SecondAdr + "trys is completed, can't read data:can't send request"));
  if (c.SendAttempts > 0) {
    EXPECT_EQ(r.Rig.LoggedCount(D().SecondAdr + "can't send request"), c.SendAttempts);
  }
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info(D().Info), "--");
  // every channel is ready and carries the device's state
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  if (c.ReadyMeter) {
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(*c.ReadyMeter, 0)));
  }
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stError);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stError);
  line.SendFails = false;
  r.Rig.Poll();  // meter 0 again
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info(D().Info), "+?");  // meter 1 stays unread
  if (!c.LastRequestAfter.empty()) {
    EXPECT_EQ(Wire(r).back(), c.LastRequestAfter);
  }
}

METER_LIST_SUITE(MeterListMode, ModeFailure);

TEST_P(MeterListMode, LineModeIsSetUntilItSucceeds) {
  const TModeFailure& c = *D().ModeFailure;
  TListRig lr = Make(D().OneMeter);
  TMeterRigBase& r = *lr.Rig;
  lr.AddMeter(0);
  TFlakyLine& line = r.FailingLine();
  line.ModeFails = true;
  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stError);
  if (c.Count > 0) {
    EXPECT_EQ(r.Rig.LoggedCount(c.Line), c.Count);
  } else {
    EXPECT_TRUE(r.Logged(c.Line));
  }
  EXPECT_EQ(r.Info(D().Info), "-");
  EXPECT_TRUE(r.Wire().empty());
  if (c.PeriodKept) {
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400, D().Defaults->PeriodSeconds);
  }
  line.ModeFails = false;
  for (int i = 0; i < c.PollsAfter; ++i) r.Rig.Poll();
  EXPECT_EQ(lr.Line->LineEvents(), std::vector<std::string>{D().Mode});
  if (!c.WireAfter.empty()) {
    EXPECT_EQ(Wire(r), c.WireAfter);  // the same meter
  }
  EXPECT_EQ(r.Info(D().Info), "+");
}

// ---- Two meters ----

METER_LIST_SUITE(MeterListTwo, Two);

TEST_P(MeterListTwo, TheSecondSilentAndThePeriod) {
  const TTwoMeters& c = *D().Two;
  TListRig lr = Make(Plus(Plus(D().TwoMeters, {{"PERIOD", Variant(c.Period)}}), c.More));
  TMeterRigBase& r = *lr.Rig;
  lr.AddMeter(0);
  r.WantAll(0, D().Values);
  r.WantAll(1, D().Values);
  r.Rig.Poll();
  EXPECT_EQ(r.Info(D().Info), "+?");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400, D().Defaults ? D().Defaults->PeriodSeconds : 20);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  const uint64_t before = MonoMs();
  r.Rig.Poll();
  if (c.SilentMs) {
    EXPECT_EQ(MonoMs() - before, *c.SilentMs);
  }
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info(D().Info), "+-");
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stFailure);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(2, 0)), stOk);  // beyond the list
  // every meter once in PERIOD minutes
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440, c.PeriodMinutes);
  if (c.LastRequest.empty()) return;
  r.Rig.Poll();
  EXPECT_EQ(Wire(r).back(), c.LastRequest);  // the first meter again
}

}  // namespace

/*
 * Checks how a script in the [CODE] section of a device description is compiled, run and called
 * back. The usual path loads a description with script lines through the fixture, changes the fake
 * device or the list, then polls or calls a procedure by name and compares the captured log:
 * script output at LOG_NOTICE, caught errors at LOG_ERR. Failures during the load land in
 * ErrorText instead. The main block runs inside the load, so its limits and stop flag are set
 * before loading and put back afterwards. The last tests convert channel bytes to and from Variant
 * without a script.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/description/script_bindings.h"
#include "tests/core/script_host_fixture.h"

namespace {

using Lines = std::vector<std::string>;

const char kOneDevice[] = "#1,FAKE:1\n>1.1.1.1:5,10 ; counter\n";

TEST_F(ScriptHostTest, StartLogsAndRunsTheMainBlock) {
  auto list = LoadOk(kOneDevice, {"begin", "  Writeln(OS + ' ' + CPU + ' ' + VERSION + ' ' + FloatToStr(nVERSION));",
                                  "  AddLog(LOG_WARNING, 'stOk=' + IntToStr(stOk) + ' dtKey=' + IntToStr(dtKey)",
                                  "    + ' dtFan=' + IntToStr(dtFan) + ' hour=' + FloatToStr(OneHour * 24));", "end."});
  EXPECT_EQ(At(LOG_INFO), (Lines{"script compiled successfully (0 ms)", "script initialized successfully (0 ms)"}));
  EXPECT_EQ(At(LOG_NOTICE), Lines{"LINUX x86 2.90 2.9"});
  EXPECT_EQ(At(LOG_WARNING), Lines{"stOk=0 dtKey=18 dtFan=17 hour=1"});
  EXPECT_FALSE(list->EnableException);
}

TEST_F(ScriptHostTest, CompileErrorNamesTheDescriptionFileLine) {
  std::string devices;
  for (int i = 1; i < 40; ++i) devices += "; line " + std::to_string(i) + "\n";  // [CODE] is line 40
  auto list = Load(devices, {"var n: Integer;", "begin", "  n := 'text';", "end."});
  EXPECT_EQ(list->ErrorText,
            "script error: " + Dir.File("dev.ini") + "(43:8) Error: Incompatible types: 'Integer' and 'String'");
  EXPECT_TRUE(At(LOG_INFO).empty());
}

TEST_F(ScriptHostTest, CompileErrorInAnIncludeNamesTheInclude) {
  // The line counts in the file that holds [CODE], so that file is named.
  Dir.Write("code.ini", "; script of the site\n[CODE]\nbegin\n  Writeln(;\nend.\n");
  auto list = std::make_unique<TDeviceList>(Dir.Write("dev.ini", "#1,FAKE:1\n<INCLUDE code.ini>\n"), nullptr, true);
  // Pins the file, the line and the column of the stray semicolon, but not the wording of the
  // parser's message.
  EXPECT_EQ(list->ErrorText.substr(0, list->ErrorText.find(" Error: ")),
            "script error: " + Dir.File("code.ini") + "(4:11)");
}

// A runtime error in the main block fails the load as a compile error does, and names the failing
// expression. In the second case column 32 is the word Value: the channel was not polled yet, so
// its read raises once EnableException is on. In the third, column 11 is the div operator, not the
// start of the statement.
TEST_F(ScriptHostTest, MainBlockErrorsEndTheLoad) {
  const struct {
    Lines Script;
    std::string Error;
  } cases[] = {
      {{"begin", "  RaiseException('no config');", "end."}, "(5:3) Error: no config"},
      {{"begin", "  EnableException(True);", "  Writeln(ChannelList.Items[0].Value);", "end."},
       "(6:32) Error: access to the bad data"},
      {{"var n: Integer;", "begin", "  n := 0;", "  n := 10 div n;", "end."}, "(7:11) Error: Division by zero"},
  };
  // [CODE] is line 3: the error names the line of the description file
  for (const auto& c : cases) {
    auto list = Load(kOneDevice, c.Script);
    EXPECT_EQ(list->ErrorText, "script error: " + Dir.File("dev.ini") + c.Error);
  }
}

TEST_F(ScriptHostTest, MainBlockErrorInAnIncludeNamesTheInclude) {
  Dir.Write("code.ini", "; script of the site\n[CODE]\nbegin\n  RaiseException('stop');\nend.\n");
  auto list = std::make_unique<TDeviceList>(Dir.Write("dev.ini", "#1,FAKE:1\n<INCLUDE code.ini>\n"), nullptr, true);
  EXPECT_EQ(list->ErrorText, "script error: " + Dir.File("code.ini") + "(4:3) Error: stop");
}

// The main block runs in the thread that loads the configuration: the load's
// stop flag ends a block that never ends, which meanwhile is reported.
TEST_F(ScriptHostTest, LoopingMainBlockIsReportedAndEndsOnTheLoadStopFlag) {
  std::atomic<bool> stop{false};
  SetMainBlockTerminateFlag(&stop);
  SetMainBlockWarnInterval(1000);
  const std::string warning = "the main block of the script in '" + Dir.File("dev.ini") + "' is still running (1 s)";
  // The load below keeps this thread busy, so another one has to raise the flag. It sets the flag
  // after 20 s even if no warning came; otherwise a missing warning would hang the test instead of
  // failing it.
  std::thread stopper([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Log.Contains(LOG_WARNING, warning) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
  });
  auto list = Load(kOneDevice, {"begin", "  while True do ;", "end."});
  stopper.join();
  // stop lives on this test's stack, so the pointer is withdrawn before the test returns; a later
  // load must not read a dead variable.
  SetMainBlockTerminateFlag(nullptr);
  SetMainBlockWarnInterval(10000);
  EXPECT_TRUE(Log.Contains(LOG_WARNING, warning));
  EXPECT_EQ(list->ErrorText, "script error: " + Dir.File("dev.ini") + "(5:3) Error: Script terminated");
}

// A main block that runs past its time is stopped wherever it loops, and the
// load fails naming the place; the next load has its whole time again.
TEST_F(ScriptHostTest, MainBlockPastItsTimeEndsTheLoad) {
  SetMainBlockTimeLimit(300);
  const struct {
    Lines Script;
    const char* Place;
  } cases[] = {
      {{"begin", "  while True do ;", "end."}, "(5:3)"},
      {{"begin", "  repeat", "  until False;", "end."}, "(5:3)"},
      {{"var i, j: Integer;", "begin", "  for i := 0 to 2000000000 do", "    for j := 0 to 2000000000 do ;", "end."},
       "(7:5)"},
      {{"procedure Spin;", "begin", "  while True do ;", "end;", "begin", "  Spin;", "end."}, "(6:3)"},
  };
  // The expected place is the loop that is running when the time is up: the inner for of the
  // nested pair, and the while inside Spin rather than the call to Spin.
  for (const auto& c : cases) {
    const auto begun = std::chrono::steady_clock::now();
    auto list = Load(kOneDevice, c.Script);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
    EXPECT_EQ(list->ErrorText,
              "script error: " + Dir.File("dev.ini") + c.Place + " Error: script main block stopped after 300 ms");
  }
  auto quick = LoadOk(kOneDevice, {"var i: Integer;", "begin", "  for i := 1 to 1000 do ;", "end."});
  SetMainBlockTimeLimit(kMainBlockLimitMs);
  EXPECT_EQ(MainBlockLimitText(kMainBlockLimitMs), "30 s");
}

// A replacement whose pattern matches all but its last byte at every place
// of an 8 MB text (minutes of work for a search that compares the pattern
// at each place anew) ends within the main block's time with its result.
TEST_F(ScriptHostTest, ALongReplacementEndsWithinTheMainBlocksTime) {
  // s has 8388609 characters and t has 262144, which match only at the very end of s. One
  // replacement leaves 8388609 - 262144 + 1 = 8126466 characters, ending in the last a and the x.
  auto list =
      Load(kOneDevice, {"var s, t: String;", "begin", "  s := StringOfChar('a', 8388608) + 'b';",
                        "  t := StringOfChar('a', 262143) + 'b';", "  s := StringReplace(s, t, 'x', [rfReplaceAll]);",
                        "  Writeln(IntToStr(Length(s)) + ' ' + Copy(s, Length(s) - 1, 2));", "end."});
  EXPECT_EQ(list->ErrorText, "");
  EXPECT_EQ(At(LOG_NOTICE), Lines{"8126466 ax"});
}

// The procedure sees SendCount 0 at the first change and 1 at the second, so the count is raised
// after the call. Only the exact event name makes a handler: OnChange in the second script
// compiles but is not called, and the change is still counted.
TEST_F(ScriptHostTest, ChannelChangesCallOnChannelChangeOnly) {
  auto list = LoadOk(kOneDevice, {"procedure OnChannelChange(Ch: TChannel);", "begin",
                                  "  Writeln(Format('%s %d sent %d', [Ch.Name, Ch.Value, Ch.SendCount]));", "end;"});
  TFakeDevice* d = Fake(*list, 0);
  d->SetLong(10, 7);
  list->Poll();
  list->Poll();  // no change
  d->SetLong(10, 8);
  list->Poll();
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"counter 7 sent 0", "counter 8 sent 1"}));

  // Without the procedure nothing is called; a script of other procedures only runs its main block.
  Log.Clear();
  auto other = LoadOk(kOneDevice, {"procedure OnChange(Ch: TChannel);", "begin Writeln('called'); end;", "begin",
                                   "  Writeln('main');", "end."});
  Fake(*other, 0)->SetLong(10, 1);
  other->Poll();
  other->TimeChanged(1.0);
  EXPECT_EQ(At(LOG_NOTICE), Lines{"main"});
  EXPECT_EQ(other->ChannelList->Items(0)->SendCount, 1);
}

// The handler is found whatever the case of its name, but it takes no parameter while the host
// passes the channel. The load accepts this; the mismatch shows at the call, before the body runs,
// and does not hold back the report of the change.
TEST_F(ScriptHostTest, EventErrorsAreLoggedOncePerCall) {
  auto list = LoadOk(kOneDevice, {"procedure ONCHANNELCHANGE;", "begin Writeln('never'); end;"});
  TFakeDevice* d = Fake(*list, 0);
  for (int32_t v = 1; v <= 3; ++v) {
    d->SetLong(10, v);
    list->Poll();
  }
  EXPECT_EQ(At(LOG_ERR), Lines(3, "Too many actual parameters (procedure ONCHANNELCHANGE)"));
  EXPECT_TRUE(At(LOG_NOTICE).empty());
  EXPECT_EQ(list->ChannelList->Items(0)->SendCount, 3);
}

// LastExchange still reads 100 inside the procedure, so any correction of device times by the
// shift has to come after the call. Round removes the float noise of the division by OneMinute.
TEST_F(ScriptHostTest, OnTimeChangeGetsTheShiftBeforeTheDevices) {
  auto list =
      LoadOk(kOneDevice,
             {"procedure OnTimeChange(Delta: TDateTime);", "begin",
              "  Writeln(FloatToStr(Round(Delta / OneMinute)) + ' ' + FloatToStr(DeviceList.Items[0].LastExchange));",
              "end;"});
  Fake(*list, 0)->LastExchange = 100.0;
  list->TimeChanged(5 * (1.0 / 1440));
  EXPECT_EQ(At(LOG_NOTICE), Lines{"5 100"});
}

TEST_F(ScriptHostTest, BadDataStopsTheProcedureOnlyWhenEnabled) {
  auto list = LoadOk(kOneDevice, {"procedure Show;", "begin", "  Writeln('before');",
                                  "  Writeln(ChannelList.Items[0].Value);", "  Writeln('after');", "end;"});
  TChannel* ch = list->ChannelList->Items(0);
  // A freshly loaded channel is in stError and so serves as bad data; copying 42 into its record
  // does not change that state.
  ASSERT_EQ(ch->State, stError);
  const int32_t v = 42;
  std::memcpy(ch->Value, &v, sizeof v);
  list->Script->CallProc("Show", {});
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"before", "42", "after"}));

  Log.Clear();
  // Now the read raises: the line written before it stays, the rest of the procedure is dropped,
  // and the error goes to the log because no load is left to fail.
  list->EnableException = true;
  list->Script->CallProc("Show", {});
  EXPECT_EQ(At(LOG_NOTICE), Lines{"before"});
  EXPECT_EQ(At(LOG_ERR), Lines{"access to the bad data"});

  Log.Clear();
  ch->State = stOk;
  list->Script->CallProc("Show", {});
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"before", "42", "after"}));
}

// The average is an integer: with 100 for the two untouched devices, (100 + 100 + 50) / 3 gives
// 83. The stored 1250 reads as 12.5 in the script, a division by 100. Index 3 is one past the end:
// it is logged, yields nil, and the procedure goes on.
TEST_F(ScriptHostTest, DeviceListAndDevices) {
  auto list = LoadOk("#1,FAKE:1\n#2,FAKE:2\n#3,FAKE:3\n",
                     {"procedure Show;", "var d: TDevice;", "begin", "  d := DeviceList.Items[1];",
                      "  Writeln(Format('%d %d %d %s %.1f', [DeviceList.Count, DeviceList.AverageQuality,",
                      "    DeviceList.CountOnState(stOk), d.DeviceID, d.HUXVcc]));",
                      "  Writeln(IIF(Assigned(DeviceList.Items[3]), 'device', 'none'));",
                      "  d.HUXAddress := 300; d.Period := OneMinute; d.ImmediatelyDoIO;", "end;"});
  Fake(*list, 2)->Quality = 50;
  Fake(*list, 0)->State = stError;
  Fake(*list, 1)->HUXVcc = 1250;
  list->Script->CallProc("SHOW", {});
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"3 83 2 FAKE 12.5", "none"}));
  EXPECT_EQ(At(LOG_ERR), Lines{"CallDevListMethod: List index out of bounds (3)"});
  TFakeDevice* d = Fake(*list, 1);
  EXPECT_EQ(d->HUXAddress, 44);  // 300 as a byte
  EXPECT_DOUBLE_EQ(d->Period, 1.0 / 1440);
  EXPECT_TRUE(d->NeedIO());
}

// Writing Control sends to the device, while writing Value or Values changes only the record. The
// type 12 channel holds six values, 0 to 5, so the write to Values[6] is dropped without an error
// and reads back as 0.
TEST_F(ScriptHostTest, ChannelMembers) {
  auto list =
      LoadOk("#1,FAKE:1\n>1.2.3.4:18,5 ; key\n>1.2.3.5:2,6 ; byte\n>1.2.3.6:7,7 ; text\n>1.2.3.7:12,8 ; od\n",
             {"procedure Run;", "var k, b, t, o: TChannel;", "begin", "  k := ChannelList.Get(1, 2, 3, 4);",
              "  b := ChannelList.Get2('1.2.3.5');", "  t := ChannelList.Items[2];", "  o := ChannelList.Items[3];",
              "  k.Control := 257; b.Control := 9;", "  t.Value := 'ABC';", "  o.Values[6] := 5; o.Values[5] := 6;",
              "  Writeln(Format('%s|%d|%d|%d|%s|%d', [t.Value, o.Values[6], o.Values[5], ChannelList.Count,",
              "    IIF(k.AddrIs(1, 2, 3, 4) and not k.AddrIs(1, 2, 3, 5), 'addr', '-'), k.Owner.HUXAddress]));",
              "  Writeln(IIF(Assigned(ChannelList.Get(9, 9, 9, 9)), 'found', 'nil'));", "end;"});
  list->Script->CallProc("Run", {});
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"ABC|0|6|4|addr|1", "nil"}));
  EXPECT_EQ(At(LOG_ERR), Lines{});
  TFakeDevice* d = Fake(*list, 0);
  // Of the two Control writes only the key's gets through, with 257 cut to one byte: 257 - 256 =
  // 1. The 9 for the type 2 channel sends nothing.
  ASSERT_EQ(d->Puts.size(), 1u);
  EXPECT_EQ(d->Puts[0].Data, std::vector<uint8_t>{1});
  EXPECT_EQ(d->Puts[0].DType, dtKey);
  EXPECT_EQ(d->Puts[0].Addr, 5);
  EXPECT_EQ(std::memcmp(list->ChannelList->Items(2)->Value, "ABC", 4), 0);
  // Writing a value changes only the record: no report.
  EXPECT_EQ(list->ChannelList->Items(2)->SendCount, 0);
}

// A failing access is logged under the name of its handler and the procedure runs on. Text cannot
// become a long, so the value stays 0. Items[-1] accounts for two lines: the list rejects the
// index, then Writeln cannot turn what it got into text.
TEST_F(ScriptHostTest, HandlerErrorsAreLoggedWithTheirPrefix) {
  auto list = LoadOk("#1,FAKE:1\n>1.2.3.4:5,5 ; long\n",
                     {"procedure Run;", "var c: TChannel;", "begin", "  c := ChannelList.Items[0];",
                      "  c.Value := 'x';", "  c.Values[0] := 'y';", "  Writeln(c.Value);",
                      "  Writeln(ChannelList.Items[-1]);", "  Writeln('done');", "end;"});
  list->Script->CallProc("Run", {});
  EXPECT_EQ(At(LOG_ERR),
            (Lines{"SetChannelProp: Invalid variant type cast", "CallChannelMethod: Invalid variant type cast",
                   "CallChnListMethod: List index out of bounds (-1)", "CallMethod: Invalid variant type cast"}));
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"0", "done"}));
}

// A Variant fits a TChannel variable only if it holds a channel; a number and a device object are
// both refused. Without that check a plain number could end up used as an object's address.
TEST_F(ScriptHostTest, NumbersAreNoObjects) {
  auto list =
      LoadOk(kOneDevice, {"procedure Run;", "var c: TChannel; v: Variant;", "begin", "  v := 12345;", "  c := v;",
                          "  Writeln(c.Name);", "end;", "procedure Cross;", "var c: TChannel; v: Variant;", "begin",
                          "  v := DeviceList.Items[0];", "  c := v;", "  Writeln(c.Name);", "end;"});
  list->Script->CallProc("Run", {});
  EXPECT_EQ(At(LOG_NOTICE), Lines{});
  EXPECT_EQ(At(LOG_ERR), Lines{"Invalid class typecast"});
  Log.Clear();
  list->Script->CallProc("Cross", {});
  EXPECT_EQ(At(LOG_NOTICE), Lines{});
  EXPECT_EQ(At(LOG_ERR), Lines{"Invalid class typecast"});
}

TEST_F(ScriptHostTest, EventCallsStopWhenTheThreadTerminates) {
  // Already terminated from the start, so the first look at the flag has to end the loop. Declared
  // before list, it outlives the list that points to it.
  struct TStopped : IPollingThread {
    std::atomic<bool> Flag{true};
    bool Terminated() const override { return Flag.load(); }
    const std::atomic<bool>* TerminateFlag() const override { return &Flag; }
  } thread;
  auto list = LoadOk(kOneDevice, {"procedure Spin;", "begin", "  while True do ;", "end;"});
  list->Thread = &thread;
  list->Script->CallProc("Spin", {});
  EXPECT_EQ(At(LOG_ERR), Lines{"Script terminated"});
}

struct TValueCase {
  const char* Name;
  uint16_t DType;
  std::vector<uint8_t> Bytes;
  int32_t Index;
  std::string Read;  // AsString of the value read
};

class ChannelValues : public ::testing::TestWithParam<TValueCase> {};

TEST_P(ChannelValues, ConvertBothWays) {
  const TValueCase& c = GetParam();
  TChannel ch;
  ch.DType = c.DType;
  std::memcpy(ch.Value, c.Bytes.data(), c.Bytes.size());
  const Variant v = ChannelValueToVariant(&ch, c.Index);
  EXPECT_EQ(v.AsString(), c.Read);
  // Written back, the value gives the same bytes.
  TChannel back;
  back.DType = c.DType;
  // In type 15 the second byte decides whether index 2 holds a float: the table reads one with 1
  // there and gets 0 with 2. The new record therefore needs this byte before the value is written.
  back.Value[1] = ch.Value[1];
  VariantToChannelValue(&back, c.Index, v);
  // Rows that read 0 because the type or index has no value there have nothing to bring back; for
  // them the write only has to return.
  if (c.Read != "0") {
    EXPECT_EQ(ChannelValueToVariant(&back, c.Index).AsString(), c.Read);
  }
}

// The type decides the reading: FE FF is -2 as type 4 but 65534 as type 8, and type 1 gives the
// whole byte, 255. In FaseFloat the float spans all four bytes, so the 1 in the second byte adds
// 256 / 2^23 to 1.5, hence the odd digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelValues,
    ::testing::Values(
        TValueCase{"Bit", 1, {0xFF}, 0, "255"}, TValueCase{"Short", 3, {0xFE}, 0, "-2"},
        TValueCase{"Int", 4, {0xFE, 0xFF}, 0, "-2"}, TValueCase{"Long", 5, {0xFE, 0xFF, 0xFF, 0xFF}, 0, "-2"},
        TValueCase{"Float", 6, {0x00, 0x00, 0xC0, 0x3F}, 0, "1.5"},
        TValueCase{"String", 7, {'A', 'B', 0, 'C'}, 0, "AB"}, TValueCase{"Word", 8, {0xFE, 0xFF}, 0, "65534"},
        TValueCase{"Double", 9, {0, 0, 0, 0, 0, 0, 0x04, 0x40}, 0, "2.5"},
        TValueCase{"OD", 12, {1, 2, 3, 4, 5, 6}, 5, "6"}, TValueCase{"ODBeyond", 12, {1, 2, 3, 4, 5, 6}, 6, "0"},
        TValueCase{"Fase1", 15, {7, 1, 0, 0}, 1, "1"},
        TValueCase{"FaseFloat", 15, {0x00, 0x01, 0xC0, 0x3F}, 2, "1.50003051757813"},
        TValueCase{"FaseNoFloat", 15, {0x00, 0x02, 0xC0, 0x3F}, 2, "0"}, TValueCase{"Key", 18, {9}, 0, "9"},
        TValueCase{"HEQL", 23, {0xFF, 0xFF, 0xFF, 0xFF}, 0, "4294967295"}, TValueCase{"NoType", 0, {9}, 0, "0"},
        TValueCase{"Unknown", 27, {9}, 0, "0"}),
    [](const ::testing::TestParamInfo<TValueCase>& i) { return std::string(i.param.Name); });

TEST(ChannelValueWrite, TextIsCutAndEndedWithNul) {
  TChannel ch;
  ch.DType = dtString;
  // The filler shows what a write leaves alone: after ABC one NUL is set and the bytes behind it
  // keep their x.
  std::memset(ch.Value, 'x', sizeof ch.Value);
  VariantToChannelValue(&ch, 0, Variant("ABC"));
  EXPECT_EQ(std::memcmp(ch.Value, "ABC\0xxxx", 8), 0);
  // Twenty characters are cut to sixteen with no NUL among them, so the read has to stop at
  // sixteen by itself.
  VariantToChannelValue(&ch, 0, Variant(std::string(20, 'y')));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ch.Value), 16), std::string(16, 'y'));
  EXPECT_EQ(ChannelValueToVariant(&ch, 0).AsString(), std::string(16, 'y'));
  EXPECT_EQ(ChannelValueToVariant(nullptr, 0).AsString(), "0");
  VariantToChannelValue(nullptr, 0, Variant(1));
  VariantToChannelValue(&ch, 1, Variant(1));  // beyond the values: nothing
  EXPECT_EQ(ChannelValueToVariant(&ch, 0).AsString(), std::string(16, 'y'));
}

}  // namespace

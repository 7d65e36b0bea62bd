// The host side of the script engine: registered names and handlers, calls
// by name, safety (nil objects, terminate, recursion) and independent
// scripts in parallel threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/script/script.h"
#include "platform/script/stdlib.h"

namespace {

struct TDev {
  int State = 0;
  std::string Id;
  int DoIOCount = 0;
};

struct TChan {
  int Values[3] = {0, 0, 0};
};

// A small host: a device list with devices, channels with an index property.
class ScriptHost : public testing::Test {
 protected:
  void SetUp() override {
    Devices = {{0, "JOR", 0}, {2, "VUQ51", 0}};
    S.AddConst("stOk", "Integer", Variant(0));
    S.AddConst("OneSecond", "Double", Variant(1.0 / 86400));
    S.AddConst("VERSION", "String", Variant("2.90"));
    S.AddFunction("procedure Writeln(S: Variant)", [this](void* inst, const std::string& name, TScriptArgs& a) {
      EXPECT_EQ(inst, nullptr);
      EXPECT_EQ(name, "WRITELN");
      Out.push_back(a[0].AsString());
      return Variant();
    });
    S.AddFunction("function IIF(Cond: Boolean; Result1, Result2: Variant): Variant",
                  [](void*, const std::string&, TScriptArgs& a) { return a[0].AsBoolean() ? a[1] : a[2]; });
    S.AddFunction("function Twice(X: Integer = 21): Integer",
                  [](void*, const std::string&, TScriptArgs& a) { return Variant(a[0].AsInteger() * 2); });
    S.AddFunction("procedure BadData", [](void*, const std::string&, TScriptArgs&) -> Variant {
      throw EScriptError("access to the bad data");
    });
    S.AddFunction("procedure Convert", [](void*, const std::string&, TScriptArgs&) -> Variant {
      throw EConvertError("'x' is not a valid integer value");
    });
    TScriptClass* dev = S.AddClass("TDevice", "TObject");
    dev->AddProperty(
        "State", "Integer",
        [](void* o, const std::string& n, TScriptArgs&) {
          EXPECT_EQ(n, "STATE");
          return Variant(static_cast<TDev*>(o)->State);
        },
        [](void* o, const std::string& n, TScriptArgs& a) {
          EXPECT_EQ(n, "STATE");
          static_cast<TDev*>(o)->State = a[0].AsInteger();
          return Variant();
        });
    dev->AddProperty("DeviceID", "String",
                     [](void* o, const std::string&, TScriptArgs&) { return Variant(static_cast<TDev*>(o)->Id); });
    dev->AddMethod("procedure ImmediatelyDoIO", [](void* o, const std::string& n, TScriptArgs&) {
      EXPECT_EQ(n, "IMMEDIATELYDOIO");
      static_cast<TDev*>(o)->DoIOCount++;
      return Variant();
    });
    TScriptClass* list = S.AddClass("TDeviceList", "TObjectList");
    list->AddMethod("function Count: Integer",
                    [this](void*, const std::string&, TScriptArgs&) { return Variant(static_cast<int32_t>(Devices.size())); });
    list->AddMethod("function CountOnState(S: Integer): Integer", [this](void*, const std::string&, TScriptArgs& a) {
      int32_t n = 0;
      for (auto& d : Devices) n += d.State == a[0].AsInteger();
      return Variant(n);
    });
    list->AddIndexProperty("Items", "Integer", "TDevice",
                           [this](void*, const std::string& n, TScriptArgs& a) {
                             EXPECT_EQ(n, "ITEMS.GET");
                             int i = a[0].AsInteger();
                             // An index outside the list gives 0, as the host's handlers do.
                             if (i < 0 || i >= static_cast<int>(Devices.size())) return Variant(0);
                             return Variant::FromObject(&Devices[i]);
                           },
                           true);
    TScriptClass* chan = S.AddClass("TChannel", "TObject");
    chan->AddIndexProperty("Values", "Integer", "Variant",
                           [](void* o, const std::string& n, TScriptArgs& a) {
                             auto* c = static_cast<TChan*>(o);
                             int i = a[0].AsInteger();
                             if (i < 0 || i > 2) return Variant(0);
                             if (n == "VALUES.SET") c->Values[i] = a[1].AsInteger();
                             return n == "VALUES.GET" ? Variant(c->Values[i]) : Variant();
                           },
                           false);
    S.AddObject("DeviceList", this, "TDeviceList");
  }

  void Compile(std::vector<std::string> lines) {
    S.SetLines(std::move(lines));
    ASSERT_TRUE(S.Compile()) << S.ErrorPos() << " " << S.ErrorMsg();
  }

  std::string Joined() const {
    std::string r;
    for (auto& s : Out) r += (r.empty() ? "" : "|") + s;
    return r;
  }

  std::vector<TDev> Devices;
  std::vector<std::string> Out;
  TScript S;
};

TEST_F(ScriptHost, RegisteredNamesAndPropertyChains) {
  Compile({"var i: Integer; d: TDevice;", "begin", "  Writeln(VERSION + ' ' + IIF(stOk = 0, 'ok', 'bad'));",
           "  Writeln(OneSecond * 86400); Writeln(Twice); Writeln(twice(5));",
           "  for i := 0 to DeviceList.Count - 1 do Writeln(DeviceList.Items[i].DeviceID);",
           "  DeviceList.Items[1].State := 5;", "  Writeln(DeviceList.CountOnState(0));", "  d := DeviceList.Items[0];",
           "  d.ImmediatelyDoIO; d.ImmediatelyDoIO();", "  with DeviceList.Items[1] do begin State := State + 1; Writeln(DeviceID); end;",
           "  Writeln(d is TDevice); Writeln(Assigned(d)); Writeln(Assigned(DeviceList.Items[7]));", "end."});
  S.Execute();
  EXPECT_EQ(Joined(), "2.90 ok|1|42|10|JOR|VUQ51|1|VUQ51|True|True|False");
  EXPECT_EQ(Devices[1].State, 6);
  EXPECT_EQ(Devices[0].DoIOCount, 2);
}

// The same host names through the other two languages.
TEST_F(ScriptHost, OtherLanguagesReachTheSameNames) {
  struct TCase {
    const char* Language;
    std::vector<std::string> Lines;
  };
  const TCase cases[] = {
      {"C++Script",
       {"int i; TDevice d;", "int Sum(int a, int b = 10) { return a + b; }", "{",
        "  Writeln(VERSION + \" \" + IIF(stOk == 0, \"ok\", \"bad\"));",
        "  Writeln(OneSecond * 86400); Writeln(Twice); Writeln(twice(5));",
        "  for (i = 0; i < DeviceList.Count; i++) Writeln(DeviceList.Items[i].DeviceID);",
        "  DeviceList.Items[1].State = 5;", "  Writeln(DeviceList.CountOnState(0));", "  d = DeviceList.Items[0];",
        "  d.ImmediatelyDoIO; d.ImmediatelyDoIO();", "  d = DeviceList.Items[1]; d.State += 1; Writeln(d.DeviceID);",
        "  Writeln(d != NULL); Writeln(Assigned(d)); Writeln(Assigned(DeviceList.Items[7]));", "}"}},
      {"BasicScript",
       {"dim i as integer, d as TDevice", "function Sum(a as integer, b as integer = 10) as integer", "  return a + b",
        "end function", "Writeln(VERSION & \" \" & IIF(stOk = 0, \"ok\", \"bad\"))",
        "Writeln(OneSecond * 86400) : Writeln(Twice) : Writeln(twice(5))", "for i = 0 to DeviceList.Count - 1",
        "  Writeln(DeviceList.Items[i].DeviceID)", "next", "DeviceList.Items[1].State = 5",
        "Writeln(DeviceList.CountOnState(0))", "d = DeviceList.Items[0]", "d.ImmediatelyDoIO : d.ImmediatelyDoIO()",
        "d = DeviceList.Items[1] : d.State = d.State + 1 : Writeln(d.DeviceID)",
        "Writeln(d <> nothing) : Writeln(Assigned(d)) : Writeln(Assigned(DeviceList.Items[7]))"}},
  };
  for (auto& c : cases) {
    Devices = {{0, "JOR", 0}, {2, "VUQ51", 0}};
    Out.clear();
    S.SetLanguage(c.Language);
    Compile(c.Lines);
    S.Execute();
    EXPECT_EQ(Joined(), "2.90 ok|1|42|10|JOR|VUQ51|1|VUQ51|True|True|False") << c.Language;
    EXPECT_EQ(Devices[1].State, 6) << c.Language;
    EXPECT_EQ(Devices[0].DoIOCount, 2) << c.Language;
    EXPECT_EQ(S.Call("sum", {Variant(1)}).AsInteger(), 11) << c.Language;
  }
}

TEST_F(ScriptHost, IndexPropertyReadAndWrite) {
  TChan ch;
  S.AddObject("Chan", &ch, "TChannel");
  Compile({"begin", "  Chan.Values[1] := 7;", "  Chan.Values[2] := Chan.Values[1] * 3;", "  Writeln(Chan.Values[2]);", "end."});
  S.Execute();
  EXPECT_EQ(ch.Values[1], 7);
  EXPECT_EQ(ch.Values[2], 21);
  EXPECT_EQ(Joined(), "21");
}

// Basic reaches index properties with parentheses, typed or through a
// Variant; Set assigns objects.
TEST_F(ScriptHost, BasicIndexPropertiesWithParentheses) {
  TChan ch;
  S.AddObject("Chan", &ch, "TChannel");
  S.SetLanguage("BasicScript");
  Compile({"Dim d, v", "Set d = DeviceList.Items(1)", "Writeln(d.DeviceID)", "Chan.Values(1) = 7",
           "Chan.Values(2) = Chan.Values(1) * 3", "Writeln(Chan.Values(2))", "v = Chan",
           "v.Values(0) = 4 : Writeln(v.Values(0) + v.Values[0])", "Writeln(DeviceList.Items(0).DeviceID)",
           "DeviceList.Items(1).State = 3 : Writeln(DeviceList.CountOnState(3))"});
  S.Execute();
  EXPECT_EQ(Joined(), "VUQ51|21|8|JOR|1");
  EXPECT_EQ(ch.Values[0], 4);
  EXPECT_EQ(ch.Values[2], 21);
  S.SetLines({"DeviceList.Items(0) = 1"});
  EXPECT_FALSE(S.Compile());
  EXPECT_EQ(S.ErrorPos() + " " + S.ErrorMsg(), "1:17 Cannot assign to a read-only property");
}

TEST_F(ScriptHost, HostTypeErrorsAreCompileErrors) {
  struct TCase {
    std::vector<std::string> Lines;
    const char* Pos;
    const char* Msg;
  };
  const TCase cases[] = {
      {{"begin", "  DeviceList.Items[0].DeviceID := 'x';", "end."}, "2:23", "Cannot assign to a read-only property"},
      {{"begin", "  DeviceList.Items[0] := nil;", "end."}, "2:19", "Cannot assign to a read-only property"},
      {{"begin", "  Writeln(DeviceList.Items[0].Voltage);", "end."}, "2:31", "Undeclared identifier: 'Voltage'"},
      {{"begin", "  DeviceList.Count(1);", "end."}, "2:20", "Too many actual parameters"},
      {{"var d: TDevice;", "begin", "  d := 5;", "end."}, "3:8", "Incompatible types: 'TDevice' and 'Integer'"},
      {{"begin", "  Writeln(IIF(1, 2, 3));", "end."}, "2:15", "Incompatible types: 'Boolean' and 'Integer'"},
  };
  for (auto& c : cases) {
    S.SetLines(c.Lines);
    EXPECT_FALSE(S.Compile()) << c.Msg;
    EXPECT_EQ(S.ErrorPos(), c.Pos) << c.Msg;
    EXPECT_EQ(S.ErrorMsg(), c.Msg);
    EXPECT_EQ(S.ErrorUnit(), "");
  }
}

TEST_F(ScriptHost, NilObjectAndHandlerErrorsAreScriptErrors) {
  Compile({"procedure Caught;", "begin", "  try", "    DeviceList.Items[9].ImmediatelyDoIO;", "  except",
           "    on E: Exception do Writeln(E.Message);", "  end;", "end;", "procedure Nil2;", "begin",
           "  Writeln(DeviceList.Items[9].State);", "end;", "procedure Bad;", "begin", "  Writeln(1);", "  BadData;",
           "  Writeln(2);", "end;", "procedure Conv;", "begin", "  Convert;", "end;", "begin", "end."});
  S.Execute();
  S.Call("Caught", {});
  EXPECT_EQ(Joined(), "Access to a nil object");
  struct TCase {
    const char* Proc;
    const char* Msg;
    int Line, Col;
  };
  const TCase cases[] = {{"Nil2", "Access to a nil object", 11, 31},
                         {"Bad", "access to the bad data", 16, 3},
                         {"Conv", "'x' is not a valid integer value", 21, 3}};
  for (auto& c : cases) {
    try {
      S.Call(c.Proc, {});
      ADD_FAILURE() << c.Proc;
    } catch (EScriptError& e) {
      EXPECT_EQ(e.Message(), c.Msg);
      EXPECT_EQ(e.Line(), c.Line) << c.Proc;
      EXPECT_EQ(e.Col(), c.Col) << c.Proc;
    }
  }
  EXPECT_EQ(Joined(), "Access to a nil object|1");
}

TEST_F(ScriptHost, FindAndCallProcedures) {
  Compile({"var Total: Integer; Label1: String;", "const Limit = 3;", "procedure OnChannelChange(Ch: Variant);", "begin",
           "  Total := Total + Ch;", "end;", "procedure OnTimeChange;", "begin", "  Writeln('time');", "end;",
           "function Sum(A: Integer; B: Integer = 10): Integer;", "begin", "  Result := A + B + Total;", "end;",
           "procedure Bump(var X: Integer);", "begin", "  X := X + 1;", "end;", "begin", "  Total := 100;", "end."});
  S.Execute();
  const TScriptProc* ev = S.FindProc("ONCHANNELCHANGE");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(S.FindProc("Total"), nullptr);
  EXPECT_EQ(S.FindProc("LIMIT"), nullptr);
  EXPECT_EQ(S.FindProc("NoSuch"), nullptr);
  S.CallProc(ev, {Variant(5)});
  S.CallProc(ev, {Variant(7)});
  EXPECT_EQ(S.Call("Sum", {Variant(1)}).AsInteger(), 123);
  EXPECT_EQ(S.Call("Sum", {Variant(1), Variant("2")}).AsInteger(), 115);
  EXPECT_TRUE(S.Call("Bump", {Variant(1)}).IsEmpty());
  try {
    S.CallProc(S.FindProc("OnTimeChange"), {Variant(1.5)});
    ADD_FAILURE();
  } catch (EScriptError& e) {
    EXPECT_EQ(e.Message(), "Too many actual parameters (procedure OnTimeChange)");
  }
  try {
    S.Call("Sum", {});
    ADD_FAILURE();
  } catch (EScriptError& e) {
    EXPECT_EQ(e.Message(), "Not enough actual parameters (function Sum)");
  }
  EXPECT_TRUE(Out.empty());
}

TEST_F(ScriptHost, VariantObjectsBindMembersAtRunTime) {
  Compile({"var v, e: Variant;", "begin", "  v := DeviceList.Items[1];", "  Writeln(v.DeviceID); v.State := v.State + 3;",
           "  v.ImmediatelyDoIO();", "  v := DeviceList; Writeln(v.Count); Writeln(v.CountOnState(0));",
           "  try", "    raise Exception.Create('late');", "  except", "    on E: Exception do begin v := E; Writeln(v.Message); end;",
           "  end;", "  v := DeviceList.Items[5];", "  try Writeln(v.State); except on E: Exception do Writeln(E.Message); end;",
           "  v := DeviceList.Items[0];", "  try v.Voltage := 1; except on E: Exception do Writeln(E.Message); end;",
           "  try v.DeviceID := 'x'; except on E: Exception do Writeln(E.Message); end;", "end."});
  S.Execute();
  EXPECT_EQ(Joined(),
            "VUQ51|2|1|late|Access to a nil object|Undeclared identifier: 'VOLTAGE'|Cannot assign to a read-only property");
  EXPECT_EQ(Devices[1].State, 5);
  EXPECT_EQ(Devices[1].DoIOCount, 1);
}

TEST_F(ScriptHost, VarParametersOfHandlersAreWrittenBack) {
  S.AddFunction("procedure Delete(var S: String; Index, Count: Integer)", [](void*, const std::string&, TScriptArgs& a) {
    std::string s = a[0].AsString();
    s.erase(static_cast<size_t>(a[1].AsInteger() - 1), static_cast<size_t>(a[2].AsInteger()));
    a[0] = Variant(s);
    return Variant();
  });
  S.AddFunction("procedure Store(var V)", [](void*, const std::string&, TScriptArgs& a) {
    a[0] = Variant(300);
    return Variant();
  });
  Compile({"var s: String; b: Byte; v: Variant; a: array[1..2] of Integer;", "begin", "  s := 'abcdef'; Delete(s, 2, 3); Writeln(s);",
           "  Store(b); Writeln(b); Store(v); Writeln(v); Store(a[2]); Writeln(a[2]);", "end."});
  S.Execute();
  EXPECT_EQ(Joined(), "aef|44|300|300");
  S.SetLines({"begin", "  Store(1);", "end."});
  EXPECT_FALSE(S.Compile());
  EXPECT_EQ(S.ErrorPos() + " " + S.ErrorMsg(), "2:9 Variable required");
}

TEST_F(ScriptHost, LanguagesWithoutFrontEndAreRefused) {
  S.SetLanguage("JScript");
  S.SetLines({"x = 1"});
  EXPECT_FALSE(S.Compile());
  EXPECT_EQ(S.ErrorMsg(), "language 'JScript' is not supported");
  S.SetLanguage("PascalScript");
  EXPECT_FALSE(S.Compile());
  EXPECT_EQ(S.ErrorPos(), "1:1");
  EXPECT_EQ(S.ErrorMsg(), "'BEGIN' expected but 'x' found");
}

// Runs fn in a thread and waits (bounded) for it to end.
template <typename F>
bool EndsWithin(F fn, std::chrono::seconds limit) {
  auto fut = std::async(std::launch::async, fn);
  bool ended = fut.wait_for(limit) == std::future_status::ready;
  if (ended) fut.get();
  return ended;
}

TEST(ScriptSafety, EndlessLoopEndsOnTerminate) {
  // Each loop calls Started on every round; the flag is set once it runs.
  const std::vector<std::vector<std::string>> loops = {
      {"begin", "  while True do Started;", "end."},
      {"begin", "  repeat Started until False;", "end."},
      {"var i: Integer;", "begin", "  while True do", "    try", "      for i := 1 to 1000000000 do Started;", "    except",
       "    end;", "end."},
      {"procedure P;", "begin", "  Started; P;", "end;", "begin", "  while True do try P; except end;", "end."},
  };
  for (auto& lines : loops) {
    TScript s;
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    s.AddFunction("procedure Started", [&](void*, const std::string&, TScriptArgs&) {
      started = true;
      return Variant();
    });
    s.SetLines(lines);
    s.SetTerminateFlag(&stop);
    ASSERT_TRUE(s.Compile()) << s.ErrorMsg();
    std::string error;
    std::thread t([&] {
      try {
        s.Execute();
      } catch (EScriptTerminated& e) {
        error = e.Message();
      }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(started);
    stop = true;
    bool ended = EndsWithin([&] { t.join(); }, std::chrono::seconds(20));
    ASSERT_TRUE(ended) << lines[1];
    EXPECT_EQ(error, "Script terminated");
  }
}

// A built-in given huge arguments ends at the longest text a script may hold
// ("String too long") or, when its work is long, soon after the stop or the
// end of the run's time. The script makes the large arguments first; Go,
// around the argument made last, tells the test that the built-in is about to
// start, and the test then requests the stop from its own thread.
enum class TEnd { Bound, Stop, TimeUp };

struct TBuiltinCase {
  const char* Name;
  const char* Language;
  std::vector<std::string> Lines;
  TEnd End;
};

void PrintTo(const TBuiltinCase& c, std::ostream* os) { *os << c.Name; }

// The nanoseconds of processor time the clock Clock has counted.
int64_t CpuNs(clockid_t Clock) {
  timespec t{};
  clock_gettime(Clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The script and what the test waits for, shared with the script's thread
// so that a thread that never ends (the fault) can be left behind. The
// thread's processor time (its clock, set before the script runs, and what
// it had counted at the end) measures the work done after a stop, which a
// busy machine does not stretch.
struct TBuiltinRun {
  TScript Script{&ScriptStdLib()};
  std::atomic<bool> Stop{false}, TimeUp{false};
  std::once_flag GoOnce;
  std::promise<void> Went;
  std::promise<std::string> Ended;  // the error the script ended with
  clockid_t Cpu = CLOCK_THREAD_CPUTIME_ID;
  int64_t EndCpuNs = 0;
};

class BuiltinBounds : public testing::TestWithParam<TBuiltinCase> {};

TEST_P(BuiltinBounds, EndAtTheBoundOrTheStop) {
  using namespace std::chrono_literals;
  const TBuiltinCase& c = GetParam();
  auto run = std::make_shared<TBuiltinRun>();
  TBuiltinRun* r = run.get();
  r->Script.AddFunction("function Go(V: Variant): Variant", [r](void*, const std::string&, TScriptArgs& a) {
    std::call_once(r->GoOnce, [r] { r->Went.set_value(); });
    return a[0];
  });
  r->Script.SetLanguage(c.Language);
  r->Script.SetLines(c.Lines);
  r->Script.SetTerminateFlag(&r->Stop);
  r->Script.SetTimeUpFlag(&r->TimeUp);
  ASSERT_TRUE(r->Script.Compile()) << r->Script.ErrorPos() << " " << r->Script.ErrorMsg();
  std::future<void> went = r->Went.get_future();
  std::future<std::string> ended = r->Ended.get_future();
  std::thread([run] {
    pthread_getcpuclockid(pthread_self(), &run->Cpu);
    std::string error = "no error";
    try {
      run->Script.Execute();
    } catch (const EScriptError& e) {
      error = e.Message();
    }
    std::call_once(run->GoOnce, [&] { run->Went.set_value(); });
    run->EndCpuNs = CpuNs(CLOCK_THREAD_CPUTIME_ID);
    run->Ended.set_value(error);
  }).detach();
  // Making the arguments, and a built-in that ends at the bound, take far
  // less than the main block's 30 s; a stop is seen at the next step of the
  // work (a few milliseconds of the thread's processor time, however long a
  // busy machine keeps it waiting for a processor).
  ASSERT_EQ(went.wait_for(30s), std::future_status::ready) << "Go was never reached";
  const int64_t stopCpu = CpuNs(r->Cpu);
  if (c.End == TEnd::Stop) r->Stop = true;
  if (c.End == TEnd::TimeUp) r->TimeUp = true;
  ASSERT_EQ(ended.wait_for(c.End == TEnd::Bound ? 30s : 60s), std::future_status::ready) << "the built-in runs on";
  EXPECT_EQ(ended.get(), c.End == TEnd::Bound ? "String too long" : "Script terminated");
  if (c.End != TEnd::Bound) {
    EXPECT_LT(r->EndCpuNs - stopCpu, int64_t{2000000000}) << "processor time after the stop, ns";
  }
}

// After a built-in that the stop ends, the script would loop until the stop.
const char* const kUntilStopped = "  repeat until False;";

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinBounds,
    testing::Values(
        // results past the bound
        TBuiltinCase{"StringOfChar",
                     "",
                     {"var s: String;", "begin", "  s := StringOfChar('a', Go(67108865));", "end."},
                     TEnd::Bound},
        TBuiltinCase{"FormatWidthFromArgument",
                     "",
                     {"var s: String;", "begin", "  s := Format('%*d', [Go(2000000000), 1]);", "end."},
                     TEnd::Bound},
        TBuiltinCase{"FormatZerosFromArgument",
                     "",
                     {"var s: String;", "begin", "  s := Format('%.*d', [Go(2000000000), 1]);", "end."},
                     TEnd::Bound},
        TBuiltinCase{"FormatManyWideFields",
                     "",
                     {"var s, f: String; i: Integer;", "begin", "  for i := 1 to 2048 do f := f + '%0:99999d';",
                      "  s := Format(f, [Go(1)]);", "end."},
                     TEnd::Bound},
        TBuiltinCase{"FormatLongTextTwice",
                     "",
                     {"var s, t: String;", "begin", "  t := StringOfChar('x', 40000000);",
                      "  s := Format('%s%s', [t, Go(t)]);", "end."},
                     TEnd::Bound},
        TBuiltinCase{"FormatDateTimeManyDates",
                     "",
                     {"var s, p: String;", "begin",
                      "  p := '\"' + StringOfChar('x', 66000000) + '\"' + StringOfChar('c', 100000);",
                      "  s := FormatDateTime(p, Go(Now));", "end."},
                     TEnd::Bound},
        TBuiltinCase{
            "StringReplaceManyPlaces",
            "",
            {"var s: String;", "begin",
             "  s := StringReplace(StringOfChar('a', 2000), 'a', Go(StringOfChar('b', 40000)), [rfReplaceAll]);",
             "end."},
            TEnd::Bound},
        TBuiltinCase{"QuotedStrOfQuotes",
                     "",
                     {"var s: String;", "begin",
                      "  s := QuotedStr(Go(StringOfChar('x', 66000000) + StringOfChar('''', 1000000)));", "end."},
                     TEnd::Bound},
        TBuiltinCase{
            "InsertLongIntoLong",
            "",
            {"var s: String;", "begin", "  s := StringOfChar('x', 40000000);", "  Insert(Go(s), s, 1);", "end."},
            TEnd::Bound},
        // long work: a search whose every place matches all but the last
        // byte of a long needle, a date pattern of millions of "c", a number
        // pattern of millions of places, a text specifier that keeps nothing
        // of a long argument, many times
        TBuiltinCase{"PosLongNeedle",
                     "",
                     {"var s, t: String; i: Integer;", "begin", "  s := StringOfChar('a', 4000000);",
                      "  t := StringOfChar('a', 1000000) + 'b';", "  i := Pos(t, Go(s));", kUntilStopped, "end."},
                     TEnd::Stop},
        TBuiltinCase{"StringReplaceLongNeedle",
                     "",
                     {"var s, t: String;", "begin", "  s := StringOfChar('a', 4000000);",
                      "  t := StringOfChar('a', 1000000) + 'b';",
                      "  s := StringReplace(s, Go(t), 'x', [rfReplaceAll]);", kUntilStopped, "end."},
                     TEnd::Stop},
        TBuiltinCase{"InStrLongNeedle",
                     "BasicScript",
                     {"Dim s, t, i", "s = StringOfChar(\"a\", 4000000)", "t = StringOfChar(\"a\", 1000000) & \"b\"",
                      "i = InStr(s, Go(t))", "Do", "Loop"},
                     TEnd::Stop},
        TBuiltinCase{"FormatDateTimeMillionsOfDates",
                     "",
                     {"var s, p: String;", "begin", "  p := StringOfChar('c', 3000000);",
                      "  s := FormatDateTime(p, Go(Now));", kUntilStopped, "end."},
                     TEnd::Stop},
        TBuiltinCase{"FormatDateTimeMillionsOfDatesTimeUp",
                     "",
                     {"var s, p: String;", "begin", "  p := StringOfChar('c', 3000000);",
                      "  s := FormatDateTime(p, Go(Now));", kUntilStopped, "end."},
                     TEnd::TimeUp},
        TBuiltinCase{"FormatFloatLongPattern",
                     "",
                     {"var s, p: String;", "begin", "  p := StringOfChar('0', 60000000) + ',';",
                      "  s := FormatFloat(p, Go(1));", kUntilStopped, "end."},
                     TEnd::Stop},
        TBuiltinCase{"FormatNothingOfALongText",
                     "",
                     {"var s, f, t: String; i: Integer;", "begin", "  for i := 1 to 100000 do f := f + '%0:.0s';",
                      "  t := StringOfChar('x', 4000000);", "  s := Format(f, [Go(t)]);", kUntilStopped, "end."},
                     TEnd::Stop}),
    [](const testing::TestParamInfo<TBuiltinCase>& i) { return std::string(i.param.Name); });

TEST(ScriptSafety, DeepRecursionInAThreadIsAScriptError) {
  TScript s;
  s.SetLines({"function F(n: Integer): Integer;", "var a: array[1..4] of Integer; t: String;", "begin",
              "  try Result := F(n + 1) + 1; finally t := 'x'; end;", "end;", "begin", "  F(0);", "end."});
  ASSERT_TRUE(s.Compile());
  std::string error;
  std::thread t([&] {
    try {
      s.Execute();
    } catch (EScriptError& e) {
      error = e.Message();
    }
  });
  t.join();
  EXPECT_EQ(error, "Stack overflow");
}

TEST(ScriptSafety, EightScriptsRunAtOnceSharingTheLibrary) {
  TScriptLibrary lib;
  lib.AddFunction("function Square(X: Integer): Integer",
                  [](void*, const std::string&, TScriptArgs& a) { return Variant(a[0].AsInt64() * a[0].AsInt64()); });
  const int kScripts = 8;
  std::vector<std::unique_ptr<TScript>> scripts;
  for (int k = 0; k < kScripts; k++) {
    auto s = std::make_unique<TScript>(&lib);
    s->AddConst("Seed", "Integer", Variant(k));
    s->SetLines({"var Acc: Integer;", "function Run(n: Integer): Integer;", "var i: Integer; s: String;", "begin",
                 "  for i := 1 to n do begin Acc := (Acc + Square(i) + Seed) mod 100003; s := s + Chr(65 + Seed); end;",
                 "  Result := Acc + Length(s);", "end;", "begin", "end."});
    ASSERT_TRUE(s->Compile()) << s->ErrorMsg();
    s->Execute();
    scripts.push_back(std::move(s));
  }
  std::vector<int64_t> results(kScripts);
  std::vector<std::thread> threads;
  for (int k = 0; k < kScripts; k++)
    threads.emplace_back([&, k] { results[k] = scripts[k]->Call("Run", {Variant(20000)}).AsInt64(); });
  for (auto& t : threads) t.join();
  for (int k = 0; k < kScripts; k++) {
    int64_t acc = 0;
    for (int64_t i = 1; i <= 20000; i++) acc = (acc + i * i + k) % 100003;
    EXPECT_EQ(results[k], acc + 20000) << k;
  }
}

}  // namespace

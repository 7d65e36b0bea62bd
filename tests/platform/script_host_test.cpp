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
#include <tuple>

#include "platform/script/script.h"
#include "platform/script/stdlib.h"
#include "tests/support/heap_meter.h"

namespace {

struct TDev {
  int State = 0;
  std::string Id;
  // Raised by one per call of ImmediatelyDoIO, which lets a test prove that the method runs both
  // with and without parentheses: the two spellings in a script must leave 2 here.
  int DoIOCount = 0;
};

// Target of the writable index property. Its handler accepts indexes 0 to 2, so a change of the
// array's size has to be made in that range check as well.
struct TChan {
  int Values[3] = {0, 0, 0};
};

// A small host: a device list with devices, channels with an index property.
class ScriptHost : public testing::Test {
 protected:
  // Runs before each test of this fixture, so the tests start with these names registered and can
  // compile at once. Many handlers capture this, which works because the script engine is a member
  // of the same fixture object.
  void SetUp() override {
    // Two devices with different states, so that CountOnState(0) gives 1 while Count gives 2.
    // Scripts receive raw pointers to these elements, so the vector must not be resized while a
    // script still holds one.
    Devices = {{0, "JOR", 0}, {2, "VUQ51", 0}};
    S.AddConst("stOk", "Integer", Variant(0));
    // A second as a fraction of a day, so a script that multiplies it by 86400 must print 1.
    S.AddConst("OneSecond", "Double", Variant(1.0 / 86400));
    S.AddConst("VERSION", "String", Variant("2.90"));
    // Collects what a script prints, one entry per call, for Joined to compare. The two checks pin
    // down the calling convention: a free function gets a null instance, and the name arrives in
    // upper case however it was registered or written in the script.
    S.AddFunction("procedure Writeln(S: Variant)", [this](void* inst, const std::string& name, TScriptArgs& a) {
      EXPECT_EQ(inst, nullptr);
      EXPECT_EQ(name, "WRITELN");
      Out.push_back(a[0].AsString());
      return Variant();
    });
    // Both results arrive as ready arguments and the handler merely picks one, so unlike a
    // conditional statement it does not keep the unused branch from being evaluated.
    S.AddFunction("function IIF(Cond: Boolean; Result1, Result2: Variant): Variant",
                  [](void*, const std::string&, TScriptArgs& a) { return a[0].AsBoolean() ? a[1] : a[2]; });
    // The default value is part of the registered declaration and is filled in before the handler
    // runs: a bare Twice reaches it with 21 and prints 42, while twice(5) prints 10.
    S.AddFunction("function Twice(X: Integer = 21): Integer",
                  [](void*, const std::string&, TScriptArgs& a) { return Variant(a[0].AsInteger() * 2); });
    // The explicit return type is needed, since a lambda whose body only throws would be deduced
    // to return void and would not fit a handler that returns a Variant.
    S.AddFunction("procedure BadData", [](void*, const std::string&, TScriptArgs&) -> Variant {
      throw EScriptError("access to the bad data");
    });
    // Throws a conversion error in place of a script error. The test that calls it expects to
    // catch an EScriptError with the same text and the position of the call in the script.
    S.AddFunction("procedure Convert", [](void*, const std::string&, TScriptArgs&) -> Variant {
      throw EConvertError("'x' is not a valid integer value");
    });
    TScriptClass* dev = S.AddClass("TDevice", "TObject");
    // Getter and setter are separate handlers here and both see the plain name STATE, unlike an
    // index property, whose one handler is told the direction by a suffix. The setter finds the
    // new value in a[0].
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
    // Registered with a getter alone, which makes the property read-only: an assignment is refused
    // by the compiler when the type is known, and at run time when the object is held in a
    // Variant.
    dev->AddProperty("DeviceID", "String",
                     [](void* o, const std::string&, TScriptArgs&) { return Variant(static_cast<TDev*>(o)->Id); });
    dev->AddMethod("procedure ImmediatelyDoIO", [](void* o, const std::string& n, TScriptArgs&) {
      EXPECT_EQ(n, "IMMEDIATELYDOIO");
      static_cast<TDev*>(o)->DoIOCount++;
      return Variant();
    });
    TScriptClass* list = S.AddClass("TDeviceList", "TObjectList");
    // The list handlers ignore the instance pointer and read Devices through the captured this, so
    // there is one list however a script reaches it.
    list->AddMethod("function Count: Integer", [this](void*, const std::string&, TScriptArgs&) {
      return Variant(static_cast<int32_t>(Devices.size()));
    });
    list->AddMethod("function CountOnState(S: Integer): Integer", [this](void*, const std::string&, TScriptArgs& a) {
      int32_t n = 0;
      // The comparison binds tighter than the addition, so each device adds 1 or 0. With states 0
      // and 2, an argument of 0 gives 1.
      for (auto& d : Devices) n += d.State == a[0].AsInteger();
      return Variant(n);
    });
    // One handler serves the index property, with the index in a[0]. The closing true goes with a
    // property that scripts may read but not assign, whereas Values below passes false and can be
    // written. Assigning a member of the returned device, as in Items[1].State := 5, is still
    // allowed.
    list->AddIndexProperty(
        "Items", "Integer", "TDevice",
        [this](void*, const std::string& n, TScriptArgs& a) {
          EXPECT_EQ(n, "ITEMS.GET");
          int i = a[0].AsInteger();
          // An index outside the list gives 0, as the host's handlers do.
          if (i < 0 || i >= static_cast<int>(Devices.size())) return Variant(0);
          // Hands out the address of the element itself, not a copy, so a change made by the
          // script shows up in Devices. The 0 returned above for a bad index acts as a nil object
          // in scripts: Assigned gives False and a member access raises an error.
          return Variant::FromObject(&Devices[i]);
        },
        true);
    TScriptClass* chan = S.AddClass("TChannel", "TObject");
    // Reading and writing share this handler, told apart by the suffix of the name. On a write
    // a[0] is the index and a[1] the new value; on a read there is just the index.
    chan->AddIndexProperty(
        "Values", "Integer", "Variant",
        [](void* o, const std::string& n, TScriptArgs& a) {
          auto* c = static_cast<TChan*>(o);
          int i = a[0].AsInteger();
          // The range check comes before both directions, so a write outside 0 to 2 is dropped
          // without an error and a read there gives 0.
          if (i < 0 || i > 2) return Variant(0);
          if (n == "VALUES.SET") c->Values[i] = a[1].AsInteger();
          return n == "VALUES.GET" ? Variant(c->Values[i]) : Variant();
        },
        false);
    // The fixture itself serves as the instance of the list. Its handlers never cast the pointer
    // back, so it mainly has to be non-null for scripts to see an assigned object.
    S.AddObject("DeviceList", this, "TDeviceList");
  }

  // Stores the source and compiles it, reporting position and message on failure. The assertion
  // returns from this helper alone, so the calling test carries on with its next line.
  void Compile(std::vector<std::string> lines) {
    S.SetLines(std::move(lines));
    ASSERT_TRUE(S.Compile()) << S.ErrorPos() << " " << S.ErrorMsg();
  }

  // Joins the printed lines with a bar. The bar is added once the result holds some text, so empty
  // lines printed at the very start leave no trace in it.
  std::string Joined() const {
    std::string r;
    for (auto& s : Out) r += (r.empty() ? "" : "|") + s;
    return r;
  }

  // Devices and Out are declared before S and are therefore destroyed after it, so the handlers
  // stored in S never outlive the data they refer to.
  std::vector<TDev> Devices;
  std::vector<std::string> Out;
  TScript S;
};

TEST_F(ScriptHost, RegisteredNamesAndPropertyChains) {
  // The script visits the registered names in the order of the expected text. Device 1 starts with
  // state 2, is set to 5 and raised to 6 inside the with block. CountOnState(0) then finds just
  // device 0, hence the 1, and Items[7] lies outside the list, hence the final False.
  Compile({"var i: Integer; d: TDevice;", "begin", "  Writeln(VERSION + ' ' + IIF(stOk = 0, 'ok', 'bad'));",
           "  Writeln(OneSecond * 86400); Writeln(Twice); Writeln(twice(5));",
           "  for i := 0 to DeviceList.Count - 1 do Writeln(DeviceList.Items[i].DeviceID);",
           "  DeviceList.Items[1].State := 5;", "  Writeln(DeviceList.CountOnState(0));", "  d := DeviceList.Items[0];",
           "  d.ImmediatelyDoIO; d.ImmediatelyDoIO();",
           "  with DeviceList.Items[1] do begin State := State + 1; Writeln(DeviceID); end;",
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
  // Both programs do the same steps as the Pascal script above and must print the same text. Each
  // also declares Sum with a default for its second parameter, which the script itself never
  // calls: it is there for the host's call after the run.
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
    // The previous language left device 1 at state 6 and device 0 with two calls counted, so data
    // and output are reset. The registered names are not added again: they must survive a change
    // of language and a new compile on the same engine.
    Devices = {{0, "JOR", 0}, {2, "VUQ51", 0}};
    Out.clear();
    S.SetLanguage(c.Language);
    Compile(c.Lines);
    S.Execute();
    EXPECT_EQ(Joined(), "2.90 ok|1|42|10|JOR|VUQ51|1|VUQ51|True|True|False") << c.Language;
    EXPECT_EQ(Devices[1].State, 6) << c.Language;
    EXPECT_EQ(Devices[0].DoIOCount, 2) << c.Language;
    // The lower-case name must find Sum in each language, and the missing second argument takes
    // its default: 1 + 10 = 11.
    EXPECT_EQ(S.Call("sum", {Variant(1)}).AsInteger(), 11) << c.Language;
  }
}

TEST_F(ScriptHost, IndexPropertyReadAndWrite) {
  TChan ch;
  // The engine keeps using the address of this local, so no script that touches Chan may run once
  // the test body has returned.
  S.AddObject("Chan", &ch, "TChannel");
  // The middle line reads and writes the property in one statement, so the handler is called with
  // GET and then with SET: Values[1] is 7 and 7 * 3 = 21 goes into Values[2].
  Compile({"begin", "  Chan.Values[1] := 7;", "  Chan.Values[2] := Chan.Values[1] * 3;", "  Writeln(Chan.Values[2]);",
           "end."});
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
  // Chan is typed, while v holds the same object in a Variant, so its members are looked up at run
  // time. Both kinds must accept parentheses, and v also accepts brackets: with 4 stored at index
  // 0, the two spellings add up to 8. At the end device 1 has state 3, so CountOnState(3) gives 1.
  Compile({"Dim d, v", "Set d = DeviceList.Items(1)", "Writeln(d.DeviceID)", "Chan.Values(1) = 7",
           "Chan.Values(2) = Chan.Values(1) * 3", "Writeln(Chan.Values(2))", "v = Chan",
           "v.Values(0) = 4 : Writeln(v.Values(0) + v.Values[0])", "Writeln(DeviceList.Items(0).DeviceID)",
           "DeviceList.Items(1).State = 3 : Writeln(DeviceList.CountOnState(3))"});
  S.Execute();
  EXPECT_EQ(Joined(), "VUQ51|21|8|JOR|1");
  EXPECT_EQ(ch.Values[0], 4);
  EXPECT_EQ(ch.Values[2], 21);
  // Replaces the source on the same engine to check the refusal. Column 17 is the opening
  // parenthesis after Items, so the error points at the index and not at the equals sign.
  S.SetLines({"DeviceList.Items(0) = 1"});
  EXPECT_FALSE(S.Compile());
  EXPECT_EQ(S.ErrorPos() + " " + S.ErrorMsg(), "1:17 Cannot assign to a read-only property");
}

// Each script breaks one rule that the registered types let the compiler check before anything
// runs. The same mistakes through a Variant surface only at run time, as a later test shows.
TEST_F(ScriptHost, HostTypeErrorsAreCompileErrors) {
  struct TCase {
    std::vector<std::string> Lines;
    const char* Pos;
    const char* Msg;
  };
  // Positions are line and column counted from 1, including the two leading spaces. In the first
  // row DeviceList starts at column 3 and DeviceID at 23, where the error points; a surplus
  // argument or a value of the wrong type is reported at that argument or value.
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
  Compile({"procedure Caught;",
           "begin",
           "  try",
           "    DeviceList.Items[9].ImmediatelyDoIO;",
           "  except",
           "    on E: Exception do Writeln(E.Message);",
           "  end;",
           "end;",
           "procedure Nil2;",
           "begin",
           "  Writeln(DeviceList.Items[9].State);",
           "end;",
           "procedure Bad;",
           "begin",
           "  Writeln(1);",
           "  BadData;",
           "  Writeln(2);",
           "end;",
           "procedure Conv;",
           "begin",
           "  Convert;",
           "end;",
           "begin",
           "end."});
  // The main block is empty, but it is run first, as in the other tests that call procedures from
  // the host.
  S.Execute();
  // The nil access happens inside the script's own try block, so it must be caught there and
  // printed, and nothing may reach the host.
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
      // Reached if the call returns normally, which would mean that the error got lost on its way
      // to the host.
      ADD_FAILURE() << c.Proc;
    } catch (EScriptError& e) {
      EXPECT_EQ(e.Message(), c.Msg);
      EXPECT_EQ(e.Line(), c.Line) << c.Proc;
      EXPECT_EQ(e.Col(), c.Col) << c.Proc;
    }
  }
  // Out still holds the line from Caught. Bad adds the 1 printed before BadData but not the 2
  // after it, which shows that the handler's error ended the procedure at once.
  EXPECT_EQ(Joined(), "Access to a nil object|1");
}

TEST_F(ScriptHost, FindAndCallProcedures) {
  // Total links the calls below: the main block sets it to 100, and two events add 5 and 7, giving
  // 112. Sum(1) is then 1 + 10 + 112 = 123, and Sum(1, '2') is 1 + 2 + 112 = 115 with the text
  // converted to a number.
  Compile({"var Total: Integer; Label1: String;",
           "const Limit = 3;",
           "procedure OnChannelChange(Ch: Variant);",
           "begin",
           "  Total := Total + Ch;",
           "end;",
           "procedure OnTimeChange;",
           "begin",
           "  Writeln('time');",
           "end;",
           "function Sum(A: Integer; B: Integer = 10): Integer;",
           "begin",
           "  Result := A + B + Total;",
           "end;",
           "procedure Bump(var X: Integer);",
           "begin",
           "  X := X + 1;",
           "end;",
           "begin",
           "  Total := 100;",
           "end."});
  S.Execute();
  // The lookup ignores case. The pointer is used for several calls without another lookup, as a
  // host would do for a repeated event.
  const TScriptProc* ev = S.FindProc("ONCHANNELCHANGE");
  ASSERT_NE(ev, nullptr);
  // Variables and constants share the script's names with procedures, yet the lookup must give
  // null for them, just as for an unknown name.
  EXPECT_EQ(S.FindProc("Total"), nullptr);
  EXPECT_EQ(S.FindProc("LIMIT"), nullptr);
  EXPECT_EQ(S.FindProc("NoSuch"), nullptr);
  S.CallProc(ev, {Variant(5)});
  S.CallProc(ev, {Variant(7)});
  EXPECT_EQ(S.Call("Sum", {Variant(1)}).AsInteger(), 123);
  EXPECT_EQ(S.Call("Sum", {Variant(1), Variant("2")}).AsInteger(), 115);
  // A host value has no script variable behind it, but it is accepted for a var parameter. The
  // call gives an empty Variant because Bump is a procedure and has no result.
  EXPECT_TRUE(S.Call("Bump", {Variant(1)}).IsEmpty());
  try {
    // The count of arguments is checked before the body starts: OnTimeChange would print a line,
    // and the check of Out at the end shows that it did not.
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
  // Here v has no class known to the compiler, so the members are resolved during the run. The
  // same variable holds a device, the list, an exception and a nil object in turn. State goes from
  // 2 to 5. An unknown member compiles and fails when reached, and its message carries the
  // upper-case name.
  Compile({"var v, e: Variant;", "begin", "  v := DeviceList.Items[1];",
           "  Writeln(v.DeviceID); v.State := v.State + 3;", "  v.ImmediatelyDoIO();",
           "  v := DeviceList; Writeln(v.Count); Writeln(v.CountOnState(0));", "  try",
           "    raise Exception.Create('late');", "  except",
           "    on E: Exception do begin v := E; Writeln(v.Message); end;", "  end;", "  v := DeviceList.Items[5];",
           "  try Writeln(v.State); except on E: Exception do Writeln(E.Message); end;", "  v := DeviceList.Items[0];",
           "  try v.Voltage := 1; except on E: Exception do Writeln(E.Message); end;",
           "  try v.DeviceID := 'x'; except on E: Exception do Writeln(E.Message); end;", "end."});
  S.Execute();
  EXPECT_EQ(
      Joined(),
      "VUQ51|2|1|late|Access to a nil object|Undeclared identifier: 'VOLTAGE'|Cannot assign to a read-only property");
  EXPECT_EQ(Devices[1].State, 5);
  EXPECT_EQ(Devices[1].DoIOCount, 1);
}

TEST_F(ScriptHost, VarParametersOfHandlersAreWrittenBack) {
  S.AddFunction("procedure Delete(var S: String; Index, Count: Integer)",
                [](void*, const std::string&, TScriptArgs& a) {
                  std::string s = a[0].AsString();
                  // Script positions count from 1 and std::string from 0, hence the minus 1.
                  // Delete(s, 2, 3) on 'abcdef' erases three characters from offset 1 and leaves
                  // 'aef'.
                  s.erase(static_cast<size_t>(a[1].AsInteger() - 1), static_cast<size_t>(a[2].AsInteger()));
                  // The handler has worked on a copy of the text. Storing the result in the
                  // argument slot is what passes it back to the script's variable.
                  a[0] = Variant(s);
                  return Variant();
                });
  // An untyped var parameter takes variables of different types, and the value is converted to the
  // type of the variable on the way back: 300 put into a Byte keeps its low eight bits, 300 - 256
  // = 44, while the Variant and the array element receive 300.
  S.AddFunction("procedure Store(var V)", [](void*, const std::string&, TScriptArgs& a) {
    a[0] = Variant(300);
    return Variant();
  });
  Compile({"var s: String; b: Byte; v: Variant; a: array[1..2] of Integer;", "begin",
           "  s := 'abcdef'; Delete(s, 2, 3); Writeln(s);",
           "  Store(b); Writeln(b); Store(v); Writeln(v); Store(a[2]); Writeln(a[2]);", "end."});
  S.Execute();
  EXPECT_EQ(Joined(), "aef|44|300|300");
  // A literal has no place to write back to, so the compiler refuses it and points at the argument
  // in column 9.
  S.SetLines({"begin", "  Store(1);", "end."});
  EXPECT_FALSE(S.Compile());
  EXPECT_EQ(S.ErrorPos() + " " + S.ErrorMsg(), "2:9 Variable required");
}

TEST_F(ScriptHost, LanguagesWithoutFrontEndAreRefused) {
  // Choosing an unknown language is not an error in itself; the refusal comes from Compile.
  S.SetLanguage("JScript");
  S.SetLines({"x = 1"});
  EXPECT_FALSE(S.Compile());
  EXPECT_EQ(S.ErrorMsg(), "language 'JScript' is not supported");
  // The source is not set again, so this also shows that a change of language keeps the lines and
  // clears the old error: the Pascal front end now stumbles over the x of the JScript text.
  S.SetLanguage("PascalScript");
  EXPECT_FALSE(S.Compile());
  EXPECT_EQ(S.ErrorPos(), "1:1");
  EXPECT_EQ(S.ErrorMsg(), "'BEGIN' expected but 'x' found");
}

// Runs fn in a thread and waits (bounded) for it to end.
template <typename F>
bool EndsWithin(F fn, std::chrono::seconds limit) {
  // The async policy matters: a deferred task would not start during the timed wait, and its
  // status would never be ready.
  auto fut = std::async(std::launch::async, fn);
  bool ended = fut.wait_for(limit) == std::future_status::ready;
  // Once the task has ended, get passes on an exception thrown by fn instead of letting it vanish
  // with the future.
  if (ended) fut.get();
  return ended;
}

TEST(ScriptSafety, EndlessLoopEndsOnTerminate) {
  // Each loop calls Started on every round; the flag is set once it runs.
  const std::vector<std::vector<std::string>> loops = {
      {"begin", "  while True do Started;", "end."},
      {"begin", "  repeat Started until False;", "end."},
      {"var i: Integer;", "begin", "  while True do", "    try", "      for i := 1 to 1000000000 do Started;",
       "    except", "    end;", "end."},
      {"procedure P;", "begin", "  Started; P;", "end;", "begin", "  while True do try P; except end;", "end."},
  };
  // The last two programs wrap their work in a try with an empty except inside an endless loop. If
  // a script could swallow the termination there, it would start the next round and never end. The
  // recursive one also overflows the stack, catches that error and begins again until the stop
  // comes.
  for (auto& lines : loops) {
    TScript s;
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    // Tells the test that the script is inside its loop. The handler and the engine refer to these
    // locals, which stay alive because the thread is joined before the round ends.
    s.AddFunction("procedure Started", [&](void*, const std::string&, TScriptArgs&) {
      started = true;
      return Variant();
    });
    s.SetLines(lines);
    // The script watches the flag through this pointer, so it must be an atomic: the test's thread
    // sets it while the script's thread reads it.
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
    // Waits for the first call of Started, so that the stop meets a running loop and not a script
    // that has yet to begin. The deadline keeps a script that never starts from hanging the test
    // here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(started);
    stop = true;
    // A join has no time limit of its own, so it is made in a helper thread and the wait for that
    // is limited. After the join, error can be read without a lock.
    bool ended = EndsWithin([&] { t.join(); }, std::chrono::seconds(20));
    ASSERT_TRUE(ended) << lines[1];
    EXPECT_EQ(error, "Script terminated");
  }
}

// A built-in given huge arguments ends, in each language, in the main block
// and in a procedure called as the host calls a timer: at the longest text a
// script may hold ("String too long"), with its value, or, where its work is
// long, soon after the stop or the end of the run's time. The script makes
// the large arguments first; Go, around the argument made last, marks the
// start of the built-in's own work, whose processor time (the script
// thread's, which a busy machine does not stretch) and growth of memory are
// measured from there; the test then requests the stop from its own thread.
enum class TEnd { Bound, Value, Stop, TimeUp };
// Where the statements run: directly in the main block during Execute, or in the procedure Tick,
// which the host calls after Execute has returned.
enum class TPlace { MainBlock, Timer };

// One row of the table. Value counts just for the rows that end with TEnd::Value; the others leave
// it at its default and are judged by the error text.
struct TBuiltinCase {
  const char* Name;
  const char* Language;           // "" for PascalScript
  std::vector<std::string> Body;  // statements over the globals s, t (texts) and i
  TEnd End;
  const char* Value = "";  // what the statements hand to Done (TEnd::Value)
};

using TBuiltinParam = std::tuple<TBuiltinCase, TPlace>;

// GoogleTest finds this overload by its name and prints the case's name in messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const TBuiltinCase& c, std::ostream* os) { *os << c.Name; }

// The case's statements in the main block or in the procedure Tick of a
// script of its language, with the globals declared.
std::vector<std::string> BuiltinProgram(const TBuiltinCase& c, TPlace Place) {
  const std::string language = c.Language;
  const bool timer = Place == TPlace::Timer;
  std::vector<std::string> lines;
  // Basic has no block around the main program, so the statements stand bare unless they go into a
  // Sub.
  if (language == "BasicScript") {
    lines = {"Dim s, t, i"};
    if (timer) lines.push_back("Sub Tick()");
    lines.insert(lines.end(), c.Body.begin(), c.Body.end());
    if (timer) lines.push_back("End Sub");
  } else if (language == "C++Script") {
    // With Tick the program consists of the globals and the procedure, without a main block, so
    // Execute leaves the texts empty for the call that follows.
    lines = {"string s, t; int i;", timer ? "void Tick() {" : "{"};
    lines.insert(lines.end(), c.Body.begin(), c.Body.end());
    lines.push_back("}");
  } else {
    lines = {"var s, t: String; i: Integer;"};
    if (timer) lines.push_back("procedure Tick;");
    lines.push_back("begin");
    lines.insert(lines.end(), c.Body.begin(), c.Body.end());
    // Closes Tick and opens an empty main block, since a Pascal program must end with one. Without
    // Tick the statements already stand in that block and just the final end is added.
    if (timer) lines.insert(lines.end(), {"end;", "begin"});
    lines.push_back("end.");
  }
  return lines;
}

// The nanoseconds of processor time the clock Clock has counted.
int64_t CpuNs(clockid_t Clock) {
  timespec t{};
  clock_gettime(Clock, &t);
  // The cast comes before the multiplication so that it is done in 64 bits. A clock at 2 s and 5
  // ns gives 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The script and what the test waits for, shared with the script's thread
// so that a thread that never ends (the fault) can be left behind. The
// thread's processor time (its clock, set before the script runs, what it
// had counted at Go and at the end) measures the built-in's work and the
// work done after a stop.
struct TBuiltinRun {
  // Takes the standard library in its constructor, so the built-ins under test are known before Go
  // and Done are added.
  TScript Script{&ScriptStdLib()};
  std::atomic<bool> Stop{false}, TimeUp{false};
  // A promise may be fulfilled once, and a second set_value throws. Both Go and the end of the
  // thread try to fulfil Went, so this flag lets the first of them through.
  std::once_flag GoOnce;
  std::promise<void> Went;
  std::promise<std::string> Ended;  // the error the script ended with
  // Holds a valid clock until the script's thread replaces it with its own. The test reads it
  // after Went is ready, which orders the read after that write.
  clockid_t Cpu = CLOCK_THREAD_CPUTIME_ID;
  // Plain integers are enough: each is written by the script's thread before it fulfils a promise
  // and read by the test after waiting for that promise.
  int64_t GoCpuNs = 0, EndCpuNs = 0;
  THeapMeter Heap;
  int64_t HeapGrowth = 0;
  // Text that no expected value equals, so a script that ends without calling Done cannot pass as
  // a correct result.
  std::string Done = "(not reached)";
};

// A few times the longest text: the arguments' copies, the result and the
// spare room of a growing text.
constexpr int64_t kFewTimesTheBound = int64_t{5} * (64 << 20);

// A built-in ends within 2 s of its thread's processor time. A build with
// AddressSanitizer and no optimisation runs the loops over a 60 MB text
// several times slower than the daemon as built for sites, and a busy
// machine slows its memory further: there the bound is three times that.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kBuiltinCpuNs = int64_t{6000000000};
#else
constexpr int64_t kBuiltinCpuNs = int64_t{2000000000};
#endif

class BuiltinBounds : public testing::TestWithParam<TBuiltinParam> {};

// Compiles the row's program, runs it in its own thread, waits for Go, requests a stop if the row
// asks for one and waits for the end. The outcome is then checked three ways: the error or value,
// the processor time and the growth of memory.
TEST_P(BuiltinBounds, EndWithinTheirTimeAndMemory) {
  using namespace std::chrono_literals;
  const TBuiltinCase& c = std::get<0>(GetParam());
  const TPlace place = std::get<1>(GetParam());
  auto run = std::make_shared<TBuiltinRun>();
  // The handlers live inside the script, which is a part of run. Capturing the shared pointer in
  // them would form a cycle and the object would never be freed, so they hold a plain pointer.
  TBuiltinRun* r = run.get();
  r->Script.AddFunction("function Go(V: Variant): Variant", [r](void*, const std::string&, TScriptArgs& a) {
    std::call_once(r->GoOnce, [r] {
      // The order counts: the clock and the heap are noted first and Went is fulfilled last, so
      // the test's thread does not go on before the starting values are in place.
      r->GoCpuNs = CpuNs(CLOCK_THREAD_CPUTIME_ID);
      r->Heap.Start();
      r->Went.set_value();
    });
    // Passes its argument through unchanged, so Go can be wrapped around an argument of a built-in
    // without altering the call.
    return a[0];
  });
  r->Script.AddFunction("procedure Done(V: Variant)", [r](void*, const std::string&, TScriptArgs& a) {
    r->Done = a[0].AsString();
    return Variant();
  });
  r->Script.SetLanguage(c.Language);
  r->Script.SetLines(BuiltinProgram(c, place));
  // Both flags are handed over for each row, and the two lead to the same message, Script
  // terminated. Which one gets set is decided after Go has been reached.
  r->Script.SetTerminateFlag(&r->Stop);
  r->Script.SetTimeUpFlag(&r->TimeUp);
  ASSERT_TRUE(r->Script.Compile()) << r->Script.ErrorPos() << " " << r->Script.ErrorMsg();
  // The futures are taken before the thread starts, while no other thread uses the promises yet.
  std::future<void> went = r->Went.get_future();
  std::future<std::string> ended = r->Ended.get_future();
  // The thread is detached and holds its own reference to run. If an assertion ends the test
  // early, the script, flags and promises therefore stay valid for a thread that is still working.
  std::thread([run, place] {
    // Makes this thread's clock readable from the test's thread. It has to happen before the
    // script runs, because Go may publish it at any moment after that.
    pthread_getcpuclockid(pthread_self(), &run->Cpu);
    std::string error = "no error";
    try {
      run->Script.Execute();
      // Execute comes first to set up the globals, then Tick is called as a host would call it. An
      // error from either ends up in the same catch.
      if (place == TPlace::Timer) run->Script.CallProc(run->Script.FindProc("Tick"), {});
    } catch (const EScriptError& e) {
      error = e.Message();
    }
    // If the script failed before it reached Go, this releases the waiting test at once, and the
    // check of the error shows the reason instead of a timeout.
    std::call_once(run->GoOnce, [&] { run->Went.set_value(); });
    run->EndCpuNs = CpuNs(CLOCK_THREAD_CPUTIME_ID);
    run->HeapGrowth = run->Heap.PeakGrowth();
    // Fulfilled last, so the end time, the memory growth and the text given to Done are complete
    // when the test wakes.
    run->Ended.set_value(error);
  }).detach();
  // Making the arguments takes far less than this; a stop is seen at the
  // next step of the work (a few milliseconds of the thread's processor
  // time, however long a busy machine keeps it waiting for a processor).
  ASSERT_EQ(went.wait_for(60s), std::future_status::ready) << "Go was never reached";
  // Reads the script thread's clock from outside, just before the stop is requested, as the
  // starting point for the work done after it. Rows that end by themselves do not use it.
  const int64_t stopCpu = CpuNs(r->Cpu);
  if (c.End == TEnd::Stop) r->Stop = true;
  if (c.End == TEnd::TimeUp) r->TimeUp = true;
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the built-in runs on";
  const std::string error = ended.get();
  switch (c.End) {
    case TEnd::Bound: EXPECT_EQ(error, "String too long"); break;
    case TEnd::Value:
      EXPECT_EQ(error, "no error");
      EXPECT_EQ(r->Done, c.Value);
      break;
    case TEnd::Stop:
    case TEnd::TimeUp: EXPECT_EQ(error, "Script terminated"); break;
  }
  // Rows that end by themselves are charged from Go to the end of the thread. Stopped rows are
  // charged from the request onwards, since how long they worked before it depends on when the
  // test's thread got its turn.
  if (c.End == TEnd::Bound || c.End == TEnd::Value)
    EXPECT_LT(r->EndCpuNs - r->GoCpuNs, kBuiltinCpuNs) << "processor time of the built-in, ns";
  else
    EXPECT_LT(r->EndCpuNs - stopCpu, kBuiltinCpuNs) << "processor time after the stop, ns";
  EXPECT_LT(r->HeapGrowth, kFewTimesTheBound) << "growth of memory, bytes";
}

// After a built-in that the stop ends, the script would loop until the stop.
const char* const kUntilStopped = "  repeat until False;";

// Texts of 8 MB and of 60 MB and patterns of 256 KB + 1 and of 30 MB + 1
// bytes that match all but their last byte at every place of them; the last
// byte of the patterns ends the texts.
const char* const kText8M = "  s := StringOfChar('a', 8388608) + 'b';";
// With the 8 MB text the pattern fits in full at one place: 8388609 - 262145 + 1 = 8126465, the
// value the search rows expect. Replacing that one match by a single character gives a text of the
// same length, so the replacement rows expect that number too.
const char* const kPattern8M = "  t := StringOfChar('a', 262144) + 'b';";
const char* const kText60M = "  s := StringOfChar('a', 60000000) + 'b';";
// The same reckoning for the larger pair: 60000001 - 30000001 + 1 = 30000001. A search that
// compares the pattern anew at each place would need about 30 million times 30 million steps.
const char* const kPattern60M = "  t := StringOfChar('a', 30000000) + 'b';";
// The same texts in the syntax of C++Script. The sizes have to match the Pascal ones, because the
// rows of the different languages expect the same positions.
const char* const kCppText8M = "  s = StringOfChar(\"a\", 8388608) + \"b\";";
const char* const kCppPattern8M = "  t = StringOfChar(\"a\", 262144) + \"b\";";
const char* const kCppText60M = "  s = StringOfChar(\"a\", 60000000) + \"b\";";
const char* const kCppPattern60M = "  t = StringOfChar(\"a\", 30000000) + \"b\";";
// The Basic versions, joined with an ampersand. They too must keep the sizes of the Pascal texts.
const char* const kBasicText8M = "s = StringOfChar(\"a\", 8388608) & \"b\"";
const char* const kBasicPattern8M = "t = StringOfChar(\"a\", 262144) & \"b\"";
const char* const kBasicText60M = "s = StringOfChar(\"a\", 60000000) & \"b\"";
const char* const kBasicPattern60M = "t = StringOfChar(\"a\", 30000000) & \"b\"";

// Expected lengths follow from the arguments. 67108865 is one more than 64 * 1024 * 1024, so it
// fails where 67108864 passes. The exponent row has 18 characters before its 20000000 digits.
// StringReplaceLettersOfOneCase doubles ten letters 18 times to 2621440; swapping e for x keeps
// that, and turning 262144 times f into yy gives 2883584. FormatLongText adds 1 + 5 + 1 + 70 to
// 30000000. Stopped rows end in an endless loop, so they cannot finish by themselves even if the
// built-in is quick.
const TBuiltinCase kBuiltinCases[] = {
    // results past the bound
    {"StringOfChar", "", {"  s := StringOfChar('a', Go(67108865));"}, TEnd::Bound},
    {"SetLength", "", {"  SetLength(s, Go(67108865));"}, TEnd::Bound},
    {"FormatWidthFromArgument", "", {"  s := Format('%*d', [Go(2000000000), 1]);"}, TEnd::Bound},
    {"FormatZerosFromArgument", "", {"  s := Format('%.*d', [Go(2000000000), 1]);"}, TEnd::Bound},
    {"FormatManyWideFields",
     "",
     {"  for i := 1 to 2048 do t := t + '%0:99999d';", "  s := Format(t, [Go(1)]);"},
     TEnd::Bound},
    {"FormatLongTextTwice",
     "",
     {"  t := StringOfChar('x', 40000000);", "  s := Format('%s%s', [t, Go(t)]);"},
     TEnd::Bound},
    {"FormatDateTimeManyDates",
     "",
     {"  t := '\"' + StringOfChar('x', 66000000) + '\"' + StringOfChar('c', 100000);",
      "  s := FormatDateTime(t, Go(Now));"},
     TEnd::Bound},
    {"FormatFloatThousandsOfManyPlaces",
     "",
     {"  s := FormatFloat(Go(',' + StringOfChar('0', 60000000)), 1.5);"},
     TEnd::Bound},
    {"FloatToStrFExponentDigits", "", {"  s := FloatToStrF(1.5, ffExponent, 15, Go(100000000));"}, TEnd::Bound},
    {"FloatToStrFExponentDigitsCpp",
     "C++Script",
     {"  s = FloatToStrF(1.5, ffExponent, 15, Go(200000000));"},
     TEnd::Bound},
    {"FloatToStrFExponentDigitsBasic",
     "BasicScript",
     {"s = FloatToStrF(1.5, ffExponent, 15, Go(100000000))"},
     TEnd::Bound},
    {"StringReplaceManyPlaces",
     "",
     {"  s := StringReplace(StringOfChar('a', 2000), 'a', Go(StringOfChar('b', 40000)), [rfReplaceAll]);"},
     TEnd::Bound},
    {"QuotedStrOfQuotes",
     "",
     {"  s := QuotedStr(Go(StringOfChar('x', 66000000) + StringOfChar('''', 1000000)));"},
     TEnd::Bound},
    {"InsertLongIntoLong", "", {"  s := StringOfChar('x', 40000000);", "  Insert(Go(s), s, 1);"}, TEnd::Bound},
    // values: results within the bound, made in time linear in the
    // arguments and the result, and searches for long patterns
    {"StringOfCharUpToTheBound", "", {"  Done(Length(StringOfChar('a', Go(67108864))));"}, TEnd::Value, "67108864"},
    {"FloatToStrFExponentBelowTheBound",
     "",
     {"  Done(Length(FloatToStrF(1.5, ffExponent, 15, Go(20000000))));"},
     TEnd::Value,
     "20000018"},
    {"NumberTextsKeepTheirWidths",
     "",
     {"  Done(FloatToStrF(1.5, ffFixed, 15, Go(2000000000)) + ' ' + FloatToStrF(1.5, ffNumber, 15, 2000000000)",
      "    + ' ' + FloatToStrF(1.5, ffGeneral, 2000000000, 2000000000) + ' ' + IntToStr(Length(IntToHex(1, "
      "2000000000))));"},
     TEnd::Value,
     "1.500000000000000000 1.500000000000000000 1.5 32"},
    {"FormatFloatManySections",
     "",
     {"  Done(Length(FormatFloat(Go(StringOfChar(';', 60000000)), 1.5)));"},
     TEnd::Value,
     "0"},
    {"FormatFloatManySectionsCpp",
     "C++Script",
     {"  Done(Length(FormatFloat(Go(StringOfChar(\";\", 60000000)), 1.5)));"},
     TEnd::Value,
     "0"},
    {"FormatFloatManySectionsBasic",
     "BasicScript",
     {"Done(Len(FormatFloat(Go(StringOfChar(\";\", 60000000)), 1.5)))"},
     TEnd::Value,
     "0"},
    {"FormatFloatManyPlaces",
     "",
     {"  Done(Length(FormatFloat(Go('0.' + StringOfChar('0', 30000000)), 1.5)));"},
     TEnd::Value,
     "30000002"},
    {"FormatLongText",
     "",
     {"  s := StringOfChar('x', 30000000);", "  Done(Length(Format('%s|%.5s|%-70s', [Go(s), 'abcdefgh', 'x'])));"},
     TEnd::Value,
     "30000077"},
    {"FormatDateTimeLongText",
     "",
     {"  s := '\"' + StringOfChar('x', 30000000) + '\"';", "  Done(Length(FormatDateTime(Go(s), Now)));"},
     TEnd::Value,
     "30000000"},
    {"PosLongPattern", "", {kText8M, kPattern8M, "  Done(Pos(Go(t), s));"}, TEnd::Value, "8126465"},
    {"PosLongerPattern", "", {kText60M, kPattern60M, "  Done(Pos(Go(t), s));"}, TEnd::Value, "30000001"},
    {"PosLongPatternCpp", "C++Script", {kCppText8M, kCppPattern8M, "  Done(Pos(Go(t), s));"}, TEnd::Value, "8126465"},
    {"PosLongerPatternCpp",
     "C++Script",
     {kCppText60M, kCppPattern60M, "  Done(Pos(Go(t), s));"},
     TEnd::Value,
     "30000001"},
    {"InStrLongPattern",
     "BasicScript",
     {kBasicText8M, kBasicPattern8M, "Done(InStr(s, Go(t)))"},
     TEnd::Value,
     "8126465"},
    {"InStrLongerPatternFrom",
     "BasicScript",
     {kBasicText60M, kBasicPattern60M, "Done(InStr(2, s, Go(t)))"},
     TEnd::Value,
     "30000001"},
    {"StringReplaceLongPattern",
     "",
     {kText8M, kPattern8M, "  Done(Length(StringReplace(s, Go(t), 'x', [rfReplaceAll])));"},
     TEnd::Value,
     "8126465"},
    {"StringReplaceLongerPatternIgnoringCase",
     "",
     {kText60M, "  t := StringOfChar('A', 30000000) + 'B';",
      "  Done(Length(StringReplace(s, Go(t), 'x', [rfReplaceAll, rfIgnoreCase])));"},
     TEnd::Value,
     "30000001"},
    {"StringReplaceLongPatternCpp",
     "C++Script",
     {kCppText8M, kCppPattern8M, "  Done(Length(StringReplace(s, Go(t), \"x\", [rfReplaceAll])));"},
     TEnd::Value,
     "8126465"},
    {"StringReplaceLongPatternIgnoringCaseBasic",
     "BasicScript",
     {kBasicText8M, "t = StringOfChar(\"A\", 262144) & \"B\"",
      "Done(Len(StringReplace(s, Go(t), \"x\", [rfIgnoreCase])))"},
     TEnd::Value,
     "8126465"},
    // case-blind replacements at many places, where the places hold a letter
    // of the pattern in one case only: in the other case from the pattern's,
    // and in mixed-case texts where one case of each letter is missing
    {"StringReplaceOneLetterInTheOtherCase",
     "",
     {"  s := StringOfChar('a', 1500000);",
      "  Done(Length(StringReplace(s, Go('A'), 'x', [rfReplaceAll, rfIgnoreCase])));"},
     TEnd::Value,
     "1500000"},
    {"StringReplaceLettersOfOneCase",
     "",
     {"  s := 'aBcDeFgHiJ';", "  for i := 1 to 18 do s := s + s;",
      "  s := StringReplace(s, Go('e'), 'x', [rfReplaceAll, rfIgnoreCase]);",
      "  Done(Length(StringReplace(s, 'f', 'yy', [rfReplaceAll, rfIgnoreCase])));"},
     TEnd::Value,
     "2883584"},
    {"StringReplaceNameInRecords",
     "",
     {"  s := 'id=1;Name=Flat 1;kind=MERC230;state=Ok;';", "  for i := 1 to 18 do s := s + s;",
      "  Done(Length(StringReplace(s, Go('name'), 'n', [rfReplaceAll, rfIgnoreCase])));"},
     TEnd::Value,
     "9437184"},
    {"StringReplaceLettersOfOneCaseBasic",
     "BasicScript",
     {"s = \"aBcDeFgHiJ\"", "For i = 1 To 19 : s = s & s : Next",
      "Done(Len(StringReplace(s, Go(\"E\"), \"\", [rfReplaceAll, rfIgnoreCase])))"},
     TEnd::Value,
     "4718592"},
    {"DeleteInsertQuoteLongText",
     "",
     {"  s := StringOfChar('x', 30000000);", "  Delete(s, 2, Go(1));", "  Insert('''', s, 20000000);",
      "  Done(IntToStr(Length(s)) + ' ' + IntToStr(Length(QuotedStr(s))));"},
     TEnd::Value,
     "30000000 30000003"},
    {"CaseTrimCopyOfLongText",
     "",
     {"  s := StringOfChar('a', 12000000);", "  t := Trim(TrimLeft(TrimRight(LowerCase(UpperCase(Go(s))))));",
      "  Done(IntToStr(Length(Copy(VarToStr(t), 2, 2000000000))) + ' ' + IntToStr(CompareText(s, t)));"},
     TEnd::Value,
     "11999999 0"},
    {"NumbersOfLongTexts",
     "",
     {"  s := StringOfChar('1', 30000000);",
      "  Done(IntToStr(StrToIntDef(Go(s), 7)) + ' ' + FloatToStr(StrToFloat(StringOfChar(' ', 30000000) + '1.5')));"},
     TEnd::Value,
     "7 1.5"},
    {"TextFunctionsOfLongTextBasic",
     "BasicScript",
     {"s = StringOfChar(\"a\", 12000000)", "t = CStr(Mid(Right(Left(LCase(UCase(Go(s))), 10000000), 8000000), 2))",
      "Done(Len(t) & \" \" & Str(Val(s)) & \" \" & CInt(StringOfChar(\" \", 12000000) & \"2\"))"},
     TEnd::Value,
     "7999999  0 2"},
    // long work: the stop or the end of the run's time is seen during the
    // work or right after it
    {"PosLongNeedle",
     "",
     {"  s := StringOfChar('a', 4000000);", "  t := StringOfChar('a', 1000000) + 'b';", "  i := Pos(t, Go(s));",
      kUntilStopped},
     TEnd::Stop},
    {"StringReplaceLongNeedle",
     "",
     {"  s := StringOfChar('a', 4000000);", "  t := StringOfChar('a', 1000000) + 'b';",
      "  s := StringReplace(s, Go(t), 'x', [rfReplaceAll]);", kUntilStopped},
     TEnd::Stop},
    {"InStrLongNeedle",
     "BasicScript",
     {"s = StringOfChar(\"a\", 4000000)", "t = StringOfChar(\"a\", 1000000) & \"b\"", "i = InStr(s, Go(t))", "Do",
      "Loop"},
     TEnd::Stop},
    {"FormatDateTimeMillionsOfDates",
     "",
     {"  t := StringOfChar('c', 3000000);", "  s := FormatDateTime(t, Go(Now));", kUntilStopped},
     TEnd::Stop},
    {"FormatDateTimeMillionsOfDatesTimeUp",
     "",
     {"  t := StringOfChar('c', 3000000);", "  s := FormatDateTime(t, Go(Now));", kUntilStopped},
     TEnd::TimeUp},
    {"FormatFloatLongPattern",
     "",
     {"  t := StringOfChar('0', 60000000) + ',';", "  s := FormatFloat(t, Go(1));", kUntilStopped},
     TEnd::Stop},
    {"FormatNothingOfALongText",
     "",
     {"  for i := 1 to 100000 do s := s + '%0:.0s';", "  t := StringOfChar('x', 4000000);",
      "  s := Format(s, [Go(t)]);", kUntilStopped},
     TEnd::Stop},
};

// Combine pairs each row with both places, so a new row in the table yields two tests without
// further changes here.
INSTANTIATE_TEST_SUITE_P(Table, BuiltinBounds,
                         testing::Combine(testing::ValuesIn(kBuiltinCases),
                                          testing::Values(TPlace::MainBlock, TPlace::Timer)),
                         [](const testing::TestParamInfo<TBuiltinParam>& i) {
                           // Builds names such as PosLongPatternInATimer. GoogleTest wants them
                           // unique and made of letters and digits, so the Name of a row must keep
                           // to that and must not repeat.
                           return std::string(std::get<0>(i.param).Name) +
                                  (std::get<1>(i.param) == TPlace::Timer ? "InATimer" : "InTheMainBlock");
                         });

// F has no end condition, and its result needs one more addition after the inner call. The array,
// the string and the finally block make each level carry data and cleanup, so the error has to
// unwind through many pending finally parts and still arrive as an ordinary script error.
TEST(ScriptSafety, DeepRecursionInAThreadIsAScriptError) {
  TScript s;
  s.SetLines({"function F(n: Integer): Integer;", "var a: array[1..4] of Integer; t: String;", "begin",
              "  try Result := F(n + 1) + 1; finally t := 'x'; end;", "end;", "begin", "  F(0);", "end."});
  ASSERT_TRUE(s.Compile());
  std::string error;
  // The run takes place on the stack of a new thread, as the limit has to hold there too. The
  // exception is caught inside the thread, because one that left the thread function would
  // terminate the process.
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
  // Declared before the scripts that point to it, so it is destroyed after them. Nothing is added
  // to it once the scripts exist.
  TScriptLibrary lib;
  lib.AddFunction("function Square(X: Integer): Integer",
                  [](void*, const std::string&, TScriptArgs& a) { return Variant(a[0].AsInt64() * a[0].AsInt64()); });
  const int kScripts = 8;
  std::vector<std::unique_ptr<TScript>> scripts;
  for (int k = 0; k < kScripts; k++) {
    auto s = std::make_unique<TScript>(&lib);
    // A different constant per script, under the same name. If the scripts shared state, the sums
    // would mix and differ from the values computed below.
    s->AddConst("Seed", "Integer", Variant(k));
    // Run touches a global, the shared library function and a growing string in each round, so
    // both the scripts' own data and the common handler are in use while the threads overlap.
    s->SetLines({"var Acc: Integer;", "function Run(n: Integer): Integer;", "var i: Integer; s: String;", "begin",
                 "  for i := 1 to n do begin Acc := (Acc + Square(i) + Seed) mod 100003; s := s + Chr(65 + Seed); end;",
                 "  Result := Acc + Length(s);", "end;", "begin", "end."});
    ASSERT_TRUE(s->Compile()) << s->ErrorMsg();
    // Compiling and running the main blocks happens one after another in this thread; the calls of
    // Run are what overlaps.
    s->Execute();
    scripts.push_back(std::move(s));
  }
  // Sized before the threads start, so the vector never moves and each thread writes to its own
  // element without a lock.
  std::vector<int64_t> results(kScripts);
  std::vector<std::thread> threads;
  for (int k = 0; k < kScripts; k++)
    threads.emplace_back([&, k] { results[k] = scripts[k]->Call("Run", {Variant(20000)}).AsInt64(); });
  for (auto& t : threads) t.join();
  for (int k = 0; k < kScripts; k++) {
    int64_t acc = 0;
    // Repeats the script's sum in C++. For k = 1 the first rounds give 0 + 1 + 1 = 2 and 2 + 4 + 1
    // = 7. The 20000 added afterwards is the length of the script's string, which grows by one
    // character per round.
    for (int64_t i = 1; i <= 20000; i++) acc = (acc + i * i + k) % 100003;
    EXPECT_EQ(results[k], acc + 20000) << k;
  }
}

}  // namespace

// The script engine against Lua 5.4 on the same workloads, in each of the
// three script languages as its users write it and in idiomatic Lua: an
// integer loop with arithmetic, string building (Lua: table.concat), function
// calls and property access on a host object. Each benchmark runs one call
// of a script function over N iterations.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstring>
#include <stdexcept>

#include "platform/script/script.h"
#include "platform/script/stdlib.h"

namespace {

// Iterations inside one script call. Sums stay below 1000003 plus 3 * 10000 before each reduction,
// so they fit a 32-bit integer.
const int kN = 10000;

// The object behind Obj in every language. Its Value stays 3, so Props(10000) gives 30000, which
// never reaches the modulus.
struct THostObject {
  int32_t Value = 3;
};

// The function names must be the same in all four sources, since SCRIPT_BENCH looks them up by one
// name. For n = 10000, IntLoop ends at 150015000 mod 1000003 = 14550. The closing begin and end
// form an empty main block.
const std::vector<std::string> kPascal = {
    "function IntLoop(n: Integer): Integer;",
    "var i, s: Integer;",
    "begin",
    "  s := 0;",
    "  for i := 1 to n do s := (s + i * 3) mod 1000003;",
    "  Result := s;",
    "end;",
    "function StrBuild(n: Integer): Integer;",
    "var i: Integer; s: String;",
    "begin",
    "  s := '';",
    "  for i := 1 to n do s := s + Chr(65 + i mod 26);",
    "  Result := Length(s);",
    "end;",
    "function Add(a, b: Integer): Integer;",
    "begin",
    "  Result := a + b;",
    "end;",
    "function Calls(n: Integer): Integer;",
    "var i, s: Integer;",
    "begin",
    "  s := 0;",
    "  for i := 1 to n do s := Add(s, i) mod 1000003;",
    "  Result := s;",
    "end;",
    "function Props(n: Integer): Integer;",
    "var i, s: Integer;",
    "begin",
    "  s := 0;",
    "  for i := 1 to n do s := (s + Obj.Value) mod 1000003;",
    "  Result := s;",
    "end;",
    "begin",
    "end.",
};

// The same arithmetic as the Pascal source, but without a main block: the source holds functions
// only.
const std::vector<std::string> kCpp = {
    "int IntLoop(int n) {",
    "  int s = 0;",
    "  for (int i = 1; i <= n; i++) s = (s + i * 3) % 1000003;",
    "  return s;",
    "}",
    "int StrBuild(int n) {",
    "  string s = \"\";",
    "  for (int i = 1; i <= n; i++) s += Chr(65 + i % 26);",
    "  return Length(s);",
    "}",
    "int Add(int a, int b) {",
    "  return a + b;",
    "}",
    "int Calls(int n) {",
    "  int s = 0;",
    "  for (int i = 1; i <= n; i++) s = Add(s, i) % 1000003;",
    "  return s;",
    "}",
    "int Props(int n) {",
    "  int s = 0;",
    "  for (int i = 1; i <= n; i++) s = (s + Obj.Value) % 1000003;",
    "  return s;",
    "}",
};

// Strings are joined with & here. Chr gets 65 to 90, so i = 1 appends B and i = 26 appends A.
const std::vector<std::string> kBasic = {
    "Function IntLoop(n As Integer) As Integer",
    "  Dim i As Integer, s As Integer = 0",
    "  For i = 1 To n",
    "    s = (s + i * 3) Mod 1000003",
    "  Next",
    "  Return s",
    "End Function",
    "Function StrBuild(n As Integer) As Integer",
    "  Dim i As Integer, s As String = \"\"",
    "  For i = 1 To n",
    "    s = s & Chr(65 + i Mod 26)",
    "  Next",
    "  Return Len(s)",
    "End Function",
    "Function Add(a As Integer, b As Integer) As Integer",
    "  Return a + b",
    "End Function",
    "Function Calls(n As Integer) As Integer",
    "  Dim i As Integer, s As Integer = 0",
    "  For i = 1 To n",
    "    s = Add(s, i) Mod 1000003",
    "  Next",
    "  Return s",
    "End Function",
    "Function Props(n As Integer) As Integer",
    "  Dim i As Integer, s As Integer = 0",
    "  For i = 1 To n",
    "    s = (s + Obj.Value) Mod 1000003",
    "  Next",
    "  Return s",
    "End Function",
};

// Add is local, so Calls reaches it as an upvalue without a global lookup. The four workloads must
// stay global because TLua::Call fetches them by name.
const char* kLua = R"(
function IntLoop(n)
  local s = 0
  for i = 1, n do s = (s + i * 3) % 1000003 end
  return s
end
function StrBuild(n)
  local t = {}
  for i = 1, n do t[#t + 1] = string.char(65 + i % 26) end
  return #table.concat(t)
end
local function Add(a, b)
  return a + b
end
function Calls(n)
  local s = 0
  for i = 1, n do s = Add(s, i) % 1000003 end
  return s
end
function Props(n)
  local s = 0
  for i = 1, n do s = (s + Obj.Value) % 1000003 end
  return s
end
)";

// A script of one language with the host object and the standard library,
// as the daemon runs it.
struct TEngine {
  // Declared before Script, which is given its address: members are destroyed in reverse order, so
  // Host outlives the engine.
  THostObject Host;
  TScript Script{&ScriptStdLib()};
  // Looked up once in the constructor, which keeps the search by name out of the timed loop.
  const TScriptProc* Proc = nullptr;
  TEngine(const char* language, const std::vector<std::string>& lines, const char* fn) {
    TScriptClass* c = Script.AddClass("THost", "TObject");
    c->AddProperty("Value", "Integer", [](void* obj, const std::string& name, TScriptArgs&) {
      // The comparison uses the upper-case spelling although the property is registered as Value;
      // a name that arrives in another case reads as 0.
      if (name == "VALUE") return Variant(static_cast<THostObject*>(obj)->Value);
      return Variant(0);
    });
    // Registered before Compile, because Props in each source refers to Obj.
    Script.AddObject("Obj", &Host, "THost");
    Script.SetLanguage(language);
    Script.SetLines(lines);
    if (!Script.Compile()) throw std::runtime_error(Script.ErrorPos() + " " + Script.ErrorMsg());
    Script.Execute();
    Proc = Script.FindProc(fn);
  }
};

// The __index handler: Lua passes the userdata and the key, and the returned 1 is the number of
// results left on the stack. Keys are matched with exact case here.
int LuaHostIndex(lua_State* L) {
  auto* obj = *static_cast<THostObject**>(luaL_checkudata(L, 1, "THost"));
  const char* key = luaL_checkstring(L, 2);
  if (std::strcmp(key, "Value") == 0) {
    lua_pushinteger(L, obj->Value);
    return 1;
  }
  lua_pushinteger(L, 0);
  return 1;
}

struct TLua {
  THostObject Host;
  lua_State* L;
  explicit TLua(const char* fn) : L(luaL_newstate()) {
    luaL_openlibs(L);
    // The userdata holds only a pointer, so Lua's collector frees that pointer's block and never
    // Host, which belongs to TLua.
    auto** ud = static_cast<THostObject**>(lua_newuserdatauv(L, sizeof(THostObject*), 0));
    *ud = &Host;
    luaL_newmetatable(L, "THost");
    lua_pushcfunction(L, LuaHostIndex);
    // The stack is now userdata, metatable, function. This call pops the function,
    // lua_setmetatable pops the table and lua_setglobal pops the userdata, leaving the stack as it
    // was.
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "Obj");
    if (luaL_dostring(L, kLua) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    Name = fn;
  }
  ~TLua() { lua_close(L); }
  // lua_pcall replaces the function and its argument with one result or an error message. Popping
  // the result after reading it keeps the stack level over any number of calls.
  int64_t Call(int n) {
    lua_getglobal(L, Name);
    lua_pushinteger(L, n);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    int64_t r = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return r;
  }
  // Only the pointer is kept, so the text must outlive the object; the macro passes string
  // literals. The global is looked up again in each Call, once per kN iterations.
  const char* Name;
};

void RunScript(benchmark::State& state, const char* language, const std::vector<std::string>& lines, const char* fn) {
  TEngine e(language, lines, fn);
  // Built once and handed to every call, so creating the argument list is not timed.
  TScriptArgs args{Variant(kN)};
  for (auto _ : state) benchmark::DoNotOptimize(e.Script.CallProc(e.Proc, args));
  // An item is one loop iteration inside the script: 500 calls count as 5000000 items, which makes
  // the rates comparable between languages.
  state.SetItemsProcessed(state.iterations() * kN);
}

void RunLua(benchmark::State& state, const char* fn) {
  TLua l(fn);
  for (auto _ : state) benchmark::DoNotOptimize(l.Call(kN));
  state.SetItemsProcessed(state.iterations() * kN);
}

// Name serves both as a part of the benchmark names and, as text, as the script function to call:
// Calls gives BM_Pascal_Calls, which runs "Calls". The last line has no semicolon because the
// place of use supplies it.
#define SCRIPT_BENCH(Name)                                                                          \
  void BM_Pascal_##Name(benchmark::State& s) { RunScript(s, "PascalScript", kPascal, #Name); }     \
  void BM_Cpp_##Name(benchmark::State& s) { RunScript(s, "C++Script", kCpp, #Name); }              \
  void BM_Basic_##Name(benchmark::State& s) { RunScript(s, "BasicScript", kBasic, #Name); }        \
  void BM_Lua_##Name(benchmark::State& s) { RunLua(s, #Name); }                                    \
  BENCHMARK(BM_Pascal_##Name);                                                                     \
  BENCHMARK(BM_Cpp_##Name);                                                                        \
  BENCHMARK(BM_Basic_##Name);                                                                      \
  BENCHMARK(BM_Lua_##Name)

SCRIPT_BENCH(IntLoop);
SCRIPT_BENCH(StrBuild);
SCRIPT_BENCH(Calls);
// Each iteration crosses into C++ to read Value, through the property getter in the engine and
// through LuaHostIndex in Lua.
SCRIPT_BENCH(Props);

}  // namespace

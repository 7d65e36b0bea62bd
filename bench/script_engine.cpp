// The script engine against Lua 5.4 on the same workloads: an integer loop
// with arithmetic, string building, function calls and property access on a
// host object. Each benchmark runs one call of a script function over N
// iterations.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstring>
#include <stdexcept>

#include "platform/script/script.h"

namespace {

const int kN = 10000;

struct THostObject {
  int32_t Value = 3;
};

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

const char* kLua = R"(
function IntLoop(n)
  local s = 0
  for i = 1, n do s = (s + i * 3) % 1000003 end
  return s
end
function StrBuild(n)
  local s = ''
  for i = 1, n do s = s .. string.char(65 + i % 26) end
  return #s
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

struct TPascal {
  THostObject Host;
  TScript Script;
  const TScriptProc* Proc = nullptr;
  explicit TPascal(const char* fn) {
    TScriptClass* c = Script.AddClass("THost", "TObject");
    c->AddProperty("Value", "Integer", [](void* obj, const std::string& name, TScriptArgs&) {
      if (name == "VALUE") return Variant(static_cast<THostObject*>(obj)->Value);
      return Variant(0);
    });
    Script.AddObject("Obj", &Host, "THost");
    Script.SetLines(kPascal);
    if (!Script.Compile()) throw std::runtime_error(Script.ErrorMsg());
    Script.Execute();
    Proc = Script.FindProc(fn);
  }
};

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
    auto** ud = static_cast<THostObject**>(lua_newuserdatauv(L, sizeof(THostObject*), 0));
    *ud = &Host;
    luaL_newmetatable(L, "THost");
    lua_pushcfunction(L, LuaHostIndex);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "Obj");
    if (luaL_dostring(L, kLua) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    Name = fn;
  }
  ~TLua() { lua_close(L); }
  int64_t Call(int n) {
    lua_getglobal(L, Name);
    lua_pushinteger(L, n);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    int64_t r = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return r;
  }
  const char* Name;
};

void RunPascal(benchmark::State& state, const char* fn) {
  TPascal p(fn);
  TScriptArgs args{Variant(kN)};
  for (auto _ : state) benchmark::DoNotOptimize(p.Script.CallProc(p.Proc, args));
  state.SetItemsProcessed(state.iterations() * kN);
}

void RunLua(benchmark::State& state, const char* fn) {
  TLua l(fn);
  for (auto _ : state) benchmark::DoNotOptimize(l.Call(kN));
  state.SetItemsProcessed(state.iterations() * kN);
}

void BM_Pascal_IntLoop(benchmark::State& s) { RunPascal(s, "IntLoop"); }
void BM_Lua_IntLoop(benchmark::State& s) { RunLua(s, "IntLoop"); }
void BM_Pascal_StrBuild(benchmark::State& s) { RunPascal(s, "StrBuild"); }
void BM_Lua_StrBuild(benchmark::State& s) { RunLua(s, "StrBuild"); }
void BM_Pascal_Calls(benchmark::State& s) { RunPascal(s, "Calls"); }
void BM_Lua_Calls(benchmark::State& s) { RunLua(s, "Calls"); }
void BM_Pascal_Props(benchmark::State& s) { RunPascal(s, "Props"); }
void BM_Lua_Props(benchmark::State& s) { RunLua(s, "Props"); }

BENCHMARK(BM_Pascal_IntLoop);
BENCHMARK(BM_Lua_IntLoop);
BENCHMARK(BM_Pascal_StrBuild);
BENCHMARK(BM_Lua_StrBuild);
BENCHMARK(BM_Pascal_Calls);
BENCHMARK(BM_Lua_Calls);
BENCHMARK(BM_Pascal_Props);
BENCHMARK(BM_Lua_Props);

}  // namespace

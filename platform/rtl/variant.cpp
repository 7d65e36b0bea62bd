// TEMPORARY stand-in until the run-time library's Variant lands; deleted
// before merging main.
#include "platform/rtl/variant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {
[[noreturn]] void BadCast() { throw EVariantError("Invalid variant type cast"); }

bool TextToFloat(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return *end == '\0';
}
}  // namespace

int64_t Variant::AsInt64() const {
  switch (FType) {
    case TVarType::Empty: return 0;
    case TVarType::Integer: return FInt;
    case TVarType::Float: return static_cast<int64_t>(std::nearbyint(FFloat));
    case TVarType::Boolean: return FBool ? -1 : 0;
    case TVarType::String: {
      double v;
      if (!TextToFloat(FStr, v)) BadCast();
      return static_cast<int64_t>(std::nearbyint(v));
    }
    default: BadCast();
  }
}

int32_t Variant::AsInteger() const { return static_cast<int32_t>(AsInt64()); }

double Variant::AsFloat() const {
  switch (FType) {
    case TVarType::Empty: return 0;
    case TVarType::Integer: return static_cast<double>(FInt);
    case TVarType::Float: return FFloat;
    case TVarType::Boolean: return FBool ? -1 : 0;
    case TVarType::String: {
      double v;
      if (!TextToFloat(FStr, v)) BadCast();
      return v;
    }
    default: BadCast();
  }
}

bool Variant::AsBoolean() const {
  if (FType == TVarType::String) {
    if (strcasecmp(FStr.c_str(), "true") == 0) return true;
    if (strcasecmp(FStr.c_str(), "false") == 0) return false;
  }
  if (FType == TVarType::Boolean) return FBool;
  return AsFloat() != 0;
}

std::string Variant::AsString() const {
  char buf[64];
  switch (FType) {
    case TVarType::Empty: return "";
    case TVarType::Integer: return std::to_string(FInt);
    case TVarType::Float: std::snprintf(buf, sizeof(buf), "%.15g", FFloat); return buf;
    case TVarType::Boolean: return FBool ? "True" : "False";
    case TVarType::String: return FStr;
    default: BadCast();
  }
}

void* Variant::AsObject() const {
  if (FType == TVarType::Object) return FObj;
  return reinterpret_cast<void*>(static_cast<intptr_t>(AsInt64()));
}

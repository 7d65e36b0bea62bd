// TEMPORARY stand-in until the run-time library's Variant lands; deleted on merge.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/rtl/variant.h"

static const char* kCast = "Invalid variant type cast";

int64_t Variant::AsInt64() const {
  switch (FType) {
    case TVarType::Empty: return 0;
    case TVarType::Integer: return FInt;
    case TVarType::Float: {
      // NaN, the infinities and magnitudes above 9.2e18 are refused before the cast, as int64_t
      // ends near 9.223e18 and casting a larger double is undefined.
      if (!std::isfinite(FFloat) || std::fabs(FFloat) > 9.2e18) throw EVariantError(kCast);
      // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
      return static_cast<int64_t>(std::nearbyint(FFloat));
    }
    case TVarType::Boolean: return FBool ? -1 : 0;
    case TVarType::String: {
      char* end = nullptr;
      // Without this test empty text would pass as 0, since strtoll then leaves end at the
      // terminating zero.
      if (FStr.empty()) throw EVariantError(kCast);
      long long v = std::strtoll(FStr.c_str(), &end, 10);
      // Characters left over mean the text is no plain integer, so the whole of it is read again
      // as a float: "1.5" stops at ".5", then reads as 1.5 and rounds to 2.
      if (*end) {
        double d = std::strtod(FStr.c_str(), &end);
        if (*end) throw EVariantError(kCast);
        return static_cast<int64_t>(std::nearbyint(d));
      }
      return v;
    }
    case TVarType::Object: return static_cast<int64_t>(reinterpret_cast<intptr_t>(FObj));
    // Null has no case of its own and ends here, with the same message as a failed cast.
    default: throw EVariantError(kCast);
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
      char* end = nullptr;
      if (FStr.empty()) throw EVariantError(kCast);
      double d = std::strtod(FStr.c_str(), &end);
      if (*end) throw EVariantError(kCast);
      return d;
    }
    default: throw EVariantError(kCast);
  }
}

bool Variant::AsBoolean() const {
  switch (FType) {
    case TVarType::Empty: return false;
    case TVarType::Integer: return FInt != 0;
    case TVarType::Float: return FFloat != 0;
    case TVarType::Boolean: return FBool;
    case TVarType::String:
      if (FStr == "True" || FStr == "TRUE" || FStr == "true") return true;
      if (FStr == "False" || FStr == "FALSE" || FStr == "false") return false;
      // Other text must be a number; AsFloat throws when it is empty or has a tail that does not
      // parse.
      return AsFloat() != 0;
    default: throw EVariantError(kCast);
  }
}

std::string Variant::AsString() const {
  char buf[64];
  switch (FType) {
    case TVarType::Empty: return "";
    case TVarType::Integer: snprintf(buf, sizeof buf, "%lld", static_cast<long long>(FInt)); return buf;
    // Fifteen significant digits hide the binary tail of a double, so 0.1 prints as 0.1.
    case TVarType::Float: snprintf(buf, sizeof buf, "%.15g", FFloat); return buf;
    case TVarType::Boolean: return FBool ? "True" : "False";
    case TVarType::String: return FStr;
    default: throw EVariantError(kCast);
  }
}

void* Variant::AsObject() const {
  switch (FType) {
    case TVarType::Object: return FObj;
    case TVarType::Empty: return nullptr;
    case TVarType::Integer: return reinterpret_cast<void*>(static_cast<intptr_t>(FInt));
    default: throw EVariantError(kCast);
  }
}

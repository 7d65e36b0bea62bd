/*
 * Converts a Variant to the type a caller asks for by switching on the stored type. A conversion
 * that cannot be made ends in CastError, while Null gets a message naming the wanted type. An
 * object gives its address as an integer but is refused as a float, a boolean or text.
 */
#include "platform/rtl/variant.h"

#include <cmath>

#include "platform/rtl/float_text.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"

namespace {

[[noreturn]] void CastError() { throw EVariantError("Invalid variant type cast"); }

[[noreturn]] void NullError(const char* target) {
  throw EVariantError(std::string("Could not convert variant of type (Null) into type (") + target + ")");
}

}  // namespace

int64_t Variant::AsInt64() const {
  switch (FType) {
    case TVarType::Empty:
      return 0;
    case TVarType::Null:
      NullError("Int64");
    case TVarType::Integer:
      return FInt;
    case TVarType::Float: {
      int64_t r;
      // TryRound reports a float that has no int64_t result, which then counts as a failed cast.
      if (!TryRound(FFloat, r)) CastError();
      return r;
    }
    case TVarType::String: {
      int64_t r;
      int code;
      Val(FStr, r, code);
      if (code != 0) CastError();
      return r;
    }
    case TVarType::Boolean:
      return FBool ? -1 : 0;
    case TVarType::Object:
      return static_cast<int64_t>(reinterpret_cast<intptr_t>(FObj));
  }
  // The cases above all return or throw, so this is reached just for a type value outside the
  // enumeration.
  CastError();
}

int32_t Variant::AsInteger() const {
  // Tested here first so that the message names Integer; AsInt64 would name Int64.
  if (FType == TVarType::Null) NullError("Integer");
  // Going through unsigned types keeps the low 32 bits: 4294967297 gives 1, 4294967295 gives -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(AsInt64())));
}

double Variant::AsFloat() const {
  switch (FType) {
    case TVarType::Empty:
      return 0;
    case TVarType::Null:
      NullError("Double");
    case TVarType::Integer:
      return static_cast<double>(FInt);
    case TVarType::Float:
      return FFloat;
    case TVarType::String: {
      double r;
      int code;
      Val(FStr, r, code);
      if (code != 0) CastError();
      return r;
    }
    case TVarType::Boolean:
      return FBool ? -1 : 0;
    case TVarType::Object:
      break;
  }
  CastError();
}

bool Variant::AsBoolean() const {
  switch (FType) {
    case TVarType::Empty:
      return false;
    case TVarType::Null:
      NullError("Boolean");
    case TVarType::Integer:
      return FInt != 0;
    case TVarType::Float:
      return FFloat != 0;
    case TVarType::String: {
      if (SameText(FStr, "true")) return true;
      if (SameText(FStr, "false")) return false;
      double r;
      // Text other than the two words counts by its numeric value, so "0.5" is True and "0" False.
      // NaN is refused because it would compare as not 0.
      if (!TryStrToFloat(FStr, r) || std::isnan(r)) CastError();
      return r != 0;
    }
    case TVarType::Boolean:
      return FBool;
    case TVarType::Object:
      break;
  }
  CastError();
}

std::string Variant::AsString() const {
  switch (FType) {
    case TVarType::Empty:
      return "";
    case TVarType::Null:
      NullError("String");
    case TVarType::Integer:
      return IntToStr(FInt);
    case TVarType::Float:
      return FloatToStr(FFloat);
    case TVarType::String:
      return FStr;
    case TVarType::Boolean:
      return FBool ? "True" : "False";
    case TVarType::Object:
      break;
  }
  CastError();
}

void* Variant::AsObject() const {
  switch (FType) {
    case TVarType::Empty:
      return nullptr;
    case TVarType::Object:
      return FObj;
    case TVarType::Integer:
      return reinterpret_cast<void*>(static_cast<intptr_t>(FInt));
    default:
      break;
  }
  CastError();
}

// A Pascal-style variant: empty, null, integer, float, text, boolean, or a
// borrowed object reference, with the Pascal conversion rules.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/exception.h"

enum class TVarType : uint8_t { Empty, Null, Integer, Float, String, Boolean, Object };

class Variant {
 public:
  Variant() = default;
  Variant(int32_t v) : FType(TVarType::Integer), FInt(v) {}
  Variant(uint32_t v) : FType(TVarType::Integer), FInt(v) {}
  Variant(int64_t v) : FType(TVarType::Integer), FInt(v) {}
  Variant(double v) : FType(TVarType::Float), FFloat(v) {}
  Variant(bool v) : FType(TVarType::Boolean), FBool(v) {}
  Variant(const std::string& v) : FType(TVarType::String), FStr(v) {}
  Variant(std::string&& v) : FType(TVarType::String), FStr(std::move(v)) {}
  Variant(const char* v) : FType(TVarType::String), FStr(v) {}

  static Variant Null() {
    Variant v;
    v.FType = TVarType::Null;
    return v;
  }
  // A borrowed object reference (the script host's objects); nullptr is "none".
  // Cls, when given, is the object's class as the script engine knows it
  // (opaque here): a value that carries it reaches its members through an
  // untyped variable.
  static Variant FromObject(void* obj, const void* cls = nullptr) {
    Variant v;
    v.FType = TVarType::Object;
    v.FObj = obj;
    v.FClass = cls;
    return v;
  }

  TVarType Type() const { return FType; }
  bool IsEmpty() const { return FType == TVarType::Empty; }
  bool IsNull() const { return FType == TVarType::Null; }
  bool IsNumeric() const { return FType == TVarType::Integer || FType == TVarType::Float; }

  // Conversions with the Pascal rules; a failed one raises EVariantError
  // "Invalid variant type cast".
  //  - True as a number is -1, False 0; empty is 0 / "" / False.
  //  - Float to integer rounds halves to the even neighbour.
  //  - Text to number uses "." as the only decimal separator.
  int64_t AsInt64() const;
  int32_t AsInteger() const;  // wraps to 32 bits after AsInt64
  double AsFloat() const;
  bool AsBoolean() const;
  std::string AsString() const;  // floats through FloatToStr
  void* AsObject() const;        // integers are taken as addresses; 0 is nullptr
  // The class given to FromObject (nullptr for other values).
  const void* ObjectClass() const { return FType == TVarType::Object ? FClass : nullptr; }

  // Raw access, no conversion.
  int64_t RawInt() const { return FInt; }
  double RawFloat() const { return FFloat; }
  bool RawBool() const { return FBool; }
  const std::string& RawStr() const { return FStr; }

 private:
  TVarType FType = TVarType::Empty;
  int64_t FInt = 0;
  double FFloat = 0.0;
  bool FBool = false;
  void* FObj = nullptr;
  const void* FClass = nullptr;
  std::string FStr;
};

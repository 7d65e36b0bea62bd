/*
 * Builds two tables of built-in script functions, the general ones and Basic's additions, each
 * entry a declaration in Pascal syntax paired with a small handler. A handler finds the call's
 * arguments by position in its array, an open array as its count followed by its elements; it
 * returns the result, or an empty Variant for a procedure, and writes a var parameter back into
 * its element. The work itself is mostly left to the rtl routines, with conversion and checks done
 * here. Long-running routines receive BuildStep or CheckScriptStop as a callback, so a stop
 * request reaches them midway. Each table is filled on first use and then handed out as const.
 */
#include "platform/script/stdlib.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/rtl/clock.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/random.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"
#include "platform/script/runtime.h"

namespace {

using TFn = Variant (*)(TScriptArgs& a);

// The library's handler type also passes an instance and a name; plain functions need neither, so
// the wrapper drops them. TFn is a bare function pointer, so the lambdas given here must capture
// nothing.
void Add(TScriptLibrary& lib, const char* declaration, TFn fn) {
  lib.AddFunction(declaration, [fn](void*, const std::string&, TScriptArgs& a) { return fn(a); });
}

// A float result that is no number or infinite is Pascal's invalid operation.
Variant Checked(double x) {
  // Ln(0) gives minus infinity, Sqrt(-1) a NaN and Exp(1000) an overflow to infinity; all three
  // end here as an error instead of spreading through the script's later arithmetic.
  if (!std::isfinite(x)) throw EInvalidOp();
  return Variant(x);
}

int ArgInt(const Variant& v) { return v.AsInteger(); }
double ArgFlt(const Variant& v) { return v.AsFloat(); }
std::string ArgStr(const Variant& v) { return v.AsString(); }

// A text argument as it is, without a copy of a long text; an argument of
// another kind is converted into Keep.
const std::string& TextArg(const Variant& v, std::string& Keep) {
  // The result refers either to the argument itself or to Keep, so both must outlive its use. A
  // handler with two text arguments needs two buffers: with one, the second conversion would
  // overwrite the first text.
  if (v.Type() == TVarType::String) return v.RawStr();
  return Keep = v.AsString();
}

// The elements of an open array given from position From (its count first).
std::vector<Variant> OpenArray(const TScriptArgs& a, size_t From) {
  // For a call such as Format('%d %d', [7, 8]) the array holds the format, 2, 7, 8. With From = 1
  // the count is 2 and the copy takes positions 2 and 3. The count is relied on to match the
  // elements that follow it.
  const size_t n = static_cast<size_t>(a[From].AsInt64());
  return std::vector<Variant>(a.begin() + static_cast<std::ptrdiff_t>(From + 1),
                              a.begin() + static_cast<std::ptrdiff_t>(From + 1 + n));
}

// The one check of every built-in that builds a text or may work long on
// large arguments (a long pattern, a wide field, many places), called between
// its steps and before its text grows, with the length the text is about to
// reach: it ends the script at its stop (the main block's time among it) and
// refuses a text longer than SetLength makes.
void BuildStep(size_t Length) {
  // The stop is tested first, so a script that is both stopped and over the limit ends as stopped.
  // A length of exactly kMaxString still passes.
  CheckScriptStop();
  if (Length > script::kMaxString) throw EScriptError("String too long");
}

// StringOfChar in steps of 16 MB, checked before each.
std::string FilledString(char Ch, int Count) {
  // The step size bounds the work done between two looks at the stop flag: 40 MB are filled as 16,
  // 16 and 8 MB.
  constexpr size_t kStep = size_t{16} << 20;
  std::string s;
  if (Count <= 0) return s;
  const size_t n = static_cast<size_t>(Count);
  // The full length is checked before the reserve, so a count over the limit is refused before any
  // memory is taken for it.
  BuildStep(n);
  s.reserve(n);
  while (s.size() < n) {
    // The length is already known to fit; this call is here for its stop check.
    BuildStep(s.size());
    s.append(std::min(kStep, n - s.size()), Ch);
  }
  return s;
}

// Random without an argument: a float in [0, 1).
constexpr int32_t kRandomFloat = std::numeric_limits<int32_t>::min();

// Two integers are compared as integers because a double is exact only up to 2^53:
// 9007199254740993 and 9007199254740992 would compare as equal after conversion.
bool Less(const Variant& a, const Variant& b) {
  if (a.Type() == TVarType::Integer && b.Type() == TVarType::Integer) return a.AsInt64() < b.AsInt64();
  return a.AsFloat() < b.AsFloat();
}

// Min and Max keep an integer when both are integers.
Variant Numeric(const Variant& v) {
  // The test looks at the chosen value alone: Min(2, 3.5) gives the Integer 2, Max(2, 3.5) the
  // float 3.5.
  if (v.Type() == TVarType::Integer) return v;
  return Variant(v.AsFloat());
}

// The formats of FloatToStrF (Pascal's TFloatFormat).
enum { kGeneral, kExponent, kFixed, kNumber };

// Registers the conversions between numbers, dates and text, with the constants their callers
// need. The position of a parameter in the declaration is its index in the handler's array, so the
// two must be changed together.
void AddConversions(TScriptLibrary& lib) {
  Add(lib, "function IntToStr(Value: Int64): String", [](TScriptArgs& a) { return Variant(IntToStr(a[0].AsInt64())); });
  Add(lib, "function IntToHex(Value: Int64; Digits: Integer): String", [](TScriptArgs& a) {
    const int64_t v = a[0].AsInt64();
    // An Integer keeps its 32-bit form (-1 is FFFFFFFF), as in Pascal.
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
      return Variant(IntToHex(static_cast<int32_t>(v), ArgInt(a[1])));
    // Values beyond 32 bits take the 64-bit overload: -2147483649 becomes FFFFFFFF7FFFFFFF.
    return Variant(IntToHex(v, ArgInt(a[1])));
  });
  Add(lib, "function FloatToStr(Value: Extended): String",
      [](TScriptArgs& a) { return Variant(FloatToStr(ArgFlt(a[0]))); });
  Add(lib, "function StrToInt(S: String): Integer", [](TScriptArgs& a) { return Variant(StrToInt(ArgStr(a[0]))); });
  Add(lib, "function StrToIntDef(S: String; Default: Integer): Integer",
      [](TScriptArgs& a) { return Variant(StrToIntDef(ArgStr(a[0]), ArgInt(a[1]))); });
  Add(lib, "function StrToFloat(S: String): Extended",
      [](TScriptArgs& a) { return Variant(StrToFloat(ArgStr(a[0]))); });
  // Null and Unassigned are two different values: the first is Variant::Null(), the second a
  // default-built Variant. VarIsNull and VarIsEmpty test them separately.
  lib.AddConst("Null", "Variant", Variant::Null());
  lib.AddConst("Unassigned", "Variant", Variant());
  // Null is answered here with an empty text and never reaches the string conversion.
  Add(lib, "function VarToStr(V: Variant): String",
      [](TScriptArgs& a) { return Variant(a[0].IsNull() ? std::string() : ArgStr(a[0])); });
  Add(lib, "function VarIsNull(V: Variant): Boolean", [](TScriptArgs& a) { return Variant(a[0].IsNull()); });
  Add(lib, "function VarIsEmpty(V: Variant): Boolean", [](TScriptArgs& a) { return Variant(a[0].IsEmpty()); });
  // FloatToStrF(Value, Format, Precision, Digits) with the formats below;
  // Precision counts for the general and exponent forms only.
  lib.AddConst("ffGeneral", "Integer", Variant(int32_t{kGeneral}));
  lib.AddConst("ffExponent", "Integer", Variant(int32_t{kExponent}));
  lib.AddConst("ffFixed", "Integer", Variant(int32_t{kFixed}));
  lib.AddConst("ffNumber", "Integer", Variant(int32_t{kNumber}));
  Add(lib, "function FloatToStrF(Value: Extended; Format, Precision, Digits: Integer): String", [](TScriptArgs& a) {
    const double v = ArgFlt(a[0]);
    const int precision = ArgInt(a[2]), digits = ArgInt(a[3]);
    // The fixed and number forms share one routine and differ only in its last flag; precision is
    // not passed to them.
    switch (ArgInt(a[1])) {
      case kGeneral: return Variant(FloatToStrGeneral(v, precision));
      case kExponent: return Variant(FloatToStrExp(v, precision, digits, BuildStep));
      case kFixed: return Variant(FloatToStrFixed(v, digits, false));
      case kNumber: return Variant(FloatToStrFixed(v, digits, true));
      // The format constants are plain Integers to the script, so any number can arrive here and
      // one outside the four must be refused.
      default: throw EConvertError("Invalid float format");
    }
  });
  Add(lib, "function Format(Fmt: String; Args: array of const): String", [](TScriptArgs& a) {
    std::string fmt;
    // The open array starts at position 1, right after the format text. BuildStep goes along as
    // the callback so that a wide field is checked against the length limit and the stop flag.
    return Variant(Format(TextArg(a[0], fmt), OpenArray(a, 1), BuildStep));
  });
  Add(lib, "function FormatFloat(Fmt: String; Value: Extended): String", [](TScriptArgs& a) {
    std::string fmt;
    return Variant(FormatFloat(TextArg(a[0], fmt), ArgFlt(a[1]), BuildStep));
  });
  Add(lib, "function FormatDateTime(Fmt: String; DateTime: TDateTime): String", [](TScriptArgs& a) {
    std::string fmt;
    return Variant(FormatDateTime(TextArg(a[0], fmt), ArgFlt(a[1]), BuildStep));
  });
  Add(lib, "function DateToStr(D: TDateTime): String", [](TScriptArgs& a) { return Variant(DateToStr(ArgFlt(a[0]))); });
  Add(lib, "function TimeToStr(D: TDateTime): String", [](TScriptArgs& a) { return Variant(TimeToStr(ArgFlt(a[0]))); });
  Add(lib, "function DateTimeToStr(D: TDateTime): String",
      [](TScriptArgs& a) { return Variant(DateTimeToStr(ArgFlt(a[0]))); });
}

// Length, Copy, Chr, Ord and SetLength are built into the compiler.
void AddStrings(TScriptLibrary& lib) {
  // A search builds no text, so it is given the bare stop check and not BuildStep with its length
  // limit.
  Add(lib, "function Pos(Substr, S: String): Integer", [](TScriptArgs& a) {
    std::string sub, s;
    return Variant(Pos(TextArg(a[0], sub), TextArg(a[1], s), CheckScriptStop));
  });
  // S is a var parameter: the handler edits its own copy and stores it into a[0] last, so an error
  // on the way leaves the argument as it was.
  Add(lib, "procedure Delete(var S: String; Index, Count: Integer)", [](TScriptArgs& a) {
    std::string s = ArgStr(a[0]);
    Delete(s, ArgInt(a[1]), ArgInt(a[2]));
    a[0] = Variant(std::move(s));
    return Variant();
  });
  Add(lib, "procedure Insert(Source: String; var S: String; Index: Integer)", [](TScriptArgs& a) {
    std::string s = ArgStr(a[1]);
    const std::string sub = ArgStr(a[0]);
    // The final length is known beforehand as the sum of both texts, so it is checked before the
    // target grows.
    BuildStep(s.size() + sub.size());
    Insert(sub, s, ArgInt(a[2]));
    a[1] = Variant(std::move(s));
    return Variant();
  });
  Add(lib, "function QuotedStr(S: String): String", [](TScriptArgs& a) {
    std::string keep;
    // the two quotes around it counted as it grows
    std::string quoted =
        StringReplace(TextArg(a[0], keep), "'", "''", rfReplaceAll, [](size_t Length) { BuildStep(Length + 2); });
    // The inner quotes are already doubled at this point. The four characters it's have become
    // five, checked as seven, and the two outer quotes bring the text to that length: 'it''s'.
    quoted.insert(quoted.begin(), '\'');
    return Variant(quoted += '\'');
  });
  Add(lib, "function UpperCase(S: String): String", [](TScriptArgs& a) {
    std::string s;
    return Variant(UpperCase(TextArg(a[0], s)));
  });
  Add(lib, "function LowerCase(S: String): String", [](TScriptArgs& a) {
    std::string s;
    return Variant(LowerCase(TextArg(a[0], s)));
  });
  Add(lib, "function Trim(S: String): String", [](TScriptArgs& a) {
    std::string s;
    return Variant(Trim(TextArg(a[0], s)));
  });
  Add(lib, "function TrimLeft(S: String): String", [](TScriptArgs& a) {
    std::string s;
    return Variant(TrimLeft(TextArg(a[0], s)));
  });
  Add(lib, "function TrimRight(S: String): String", [](TScriptArgs& a) {
    std::string s;
    return Variant(TrimRight(TextArg(a[0], s)));
  });
  Add(lib, "function CompareText(S1, S2: String): Integer", [](TScriptArgs& a) {
    std::string s1, s2;
    return Variant(CompareText(TextArg(a[0], s1), TextArg(a[1], s2)));
  });
  Add(lib, "function StringOfChar(Ch: Char; Count: Integer): String", [](TScriptArgs& a) {
    // Only the first byte of the text counts: StringOfChar('ab', 3) gives aaa. An empty text fills
    // with the zero character.
    const std::string ch = ArgStr(a[0]);
    return Variant(FilledString(ch.empty() ? '\0' : ch[0], ArgInt(a[1])));
  });
  // The script gets the numeric values of the rtl's own flags, so StringReplace below can combine
  // them with a plain OR and pass them on.
  lib.AddConst("rfReplaceAll", "Integer", Variant(int32_t{rfReplaceAll}));
  lib.AddConst("rfIgnoreCase", "Integer", Variant(int32_t{rfIgnoreCase}));
  Add(lib, "function StringReplace(S, OldPattern, NewPattern: String; Flags: array of const): String",
      [](TScriptArgs& a) {
        TReplaceFlags flags = 0;
        // Flags is the fourth parameter, so its count lies at position 3 and the flags follow. An
        // empty list leaves 0, with neither flag set.
        for (const Variant& f : OpenArray(a, 3)) flags |= static_cast<TReplaceFlags>(f.AsInteger());
        std::string s, from, to;
        return Variant(StringReplace(TextArg(a[0], s), TextArg(a[1], from), TextArg(a[2], to), flags, BuildStep));
      });
}

// Registers arithmetic, minimum and maximum, and random numbers. The functions that can leave the
// range of finite numbers, such as Exp, Ln and Power, return through Checked.
void AddMath(TScriptLibrary& lib) {
  Add(lib, "function Round(X: Extended): Int64", [](TScriptArgs& a) { return Variant(Round(ArgFlt(a[0]))); });
  Add(lib, "function Trunc(X: Extended): Int64", [](TScriptArgs& a) { return Variant(Trunc(ArgFlt(a[0]))); });
  Add(lib, "function Int(X: Extended): Extended", [](TScriptArgs& a) { return Variant(Int(ArgFlt(a[0]))); });
  Add(lib, "function Frac(X: Extended): Extended", [](TScriptArgs& a) { return Variant(Frac(ArgFlt(a[0]))); });
  Add(lib, "function Abs(X: Variant): Variant", [](TScriptArgs& a) {
    if (a[0].Type() == TVarType::Integer) {
      const int64_t v = a[0].AsInt64();
      // The negation is done unsigned because the lowest int64_t has no positive counterpart and
      // negating it as signed would overflow; that one value comes back unchanged. -5 gives 5, and
      // an integer stays an integer.
      return Variant(v < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v);
    }
    return Variant(std::fabs(ArgFlt(a[0])));
  });
  Add(lib, "function Sqrt(X: Extended): Extended", [](TScriptArgs& a) { return Checked(std::sqrt(ArgFlt(a[0]))); });
  Add(lib, "function Sin(X: Extended): Extended", [](TScriptArgs& a) { return Checked(std::sin(ArgFlt(a[0]))); });
  Add(lib, "function Cos(X: Extended): Extended", [](TScriptArgs& a) { return Checked(std::cos(ArgFlt(a[0]))); });
  Add(lib, "function Tan(X: Extended): Extended", [](TScriptArgs& a) { return Checked(std::tan(ArgFlt(a[0]))); });
  Add(lib, "function ArcTan(X: Extended): Extended", [](TScriptArgs& a) { return Checked(std::atan(ArgFlt(a[0]))); });
  Add(lib, "function Exp(X: Extended): Extended", [](TScriptArgs& a) { return Checked(std::exp(ArgFlt(a[0]))); });
  Add(lib, "function Ln(X: Extended): Extended", [](TScriptArgs& a) { return Checked(std::log(ArgFlt(a[0]))); });
  Add(lib, "function Pi: Extended", [](TScriptArgs&) { return Variant(M_PI); });
  Add(lib, "function Power(Base, Exponent: Extended): Extended",
      [](TScriptArgs& a) { return Checked(std::pow(ArgFlt(a[0]), ArgFlt(a[1]))); });
  // On equal values Min and Max both return the first argument, so the kind of result follows it:
  // Max(2, 2.0) is an Integer, Max(2.0, 2) a float.
  Add(lib, "function Min(A, B: Variant): Variant",
      [](TScriptArgs& a) { return Numeric(Less(a[1], a[0]) ? a[1] : a[0]); });
  Add(lib, "function Max(A, B: Variant): Variant",
      [](TScriptArgs& a) { return Numeric(Less(a[0], a[1]) ? a[1] : a[0]); });
  // The default written in the declaration must stay equal to kRandomFloat, as this is how a call
  // without an argument is told from one with a range. Passing that number explicitly therefore
  // also gives a float.
  Add(lib, "function Random(Range: Integer = -2147483648): Variant", [](TScriptArgs& a) {
    const int32_t range = ArgInt(a[0]);
    if (range == kRandomFloat) return Variant(Random());
    return Variant(Random(range));
  });
  Add(lib, "procedure Randomize", [](TScriptArgs&) {
    Randomize();
    return Variant();
  });
}

// Registers the clock and calendar functions. A TDateTime is handled as a plain float throughout.
void AddDates(TScriptLibrary& lib) {
  Add(lib, "function Now: TDateTime", [](TScriptArgs&) { return Variant(Now()); });
  // Date and Time each read the clock anew. Two separate calls around midnight can belong to
  // different days; DateOf and TimeOf of one Now value cannot.
  Add(lib, "function Date: TDateTime", [](TScriptArgs&) { return Variant(DateOf(Now())); });
  Add(lib, "function Time: TDateTime", [](TScriptArgs&) { return Variant(TimeOf(Now())); });
  Add(lib, "function EncodeDate(Year, Month, Day: Word): TDateTime",
      [](TScriptArgs& a) { return Variant(EncodeDate(ArgInt(a[0]), ArgInt(a[1]), ArgInt(a[2]))); });
  Add(lib, "function EncodeTime(Hour, Min, Sec, MSec: Word): TDateTime",
      [](TScriptArgs& a) { return Variant(EncodeTime(ArgInt(a[0]), ArgInt(a[1]), ArgInt(a[2]), ArgInt(a[3]))); });
  Add(lib, "procedure DecodeDate(Date: TDateTime; var Year, Month, Day: Word)", [](TScriptArgs& a) {
    // The rtl fills 16-bit variables by reference; they are widened to int32_t for the Variant and
    // returned through the var parameters at positions 1 to 3.
    uint16_t y, m, d;
    DecodeDate(ArgFlt(a[0]), y, m, d);
    a[1] = Variant(int32_t{y});
    a[2] = Variant(int32_t{m});
    a[3] = Variant(int32_t{d});
    return Variant();
  });
  Add(lib, "procedure DecodeTime(Time: TDateTime; var Hour, Min, Sec, MSec: Word)", [](TScriptArgs& a) {
    // Here n holds the minutes; the results go to positions 1 to 4 in the order of the
    // declaration.
    uint16_t h, n, s, ms;
    DecodeTime(ArgFlt(a[0]), h, n, s, ms);
    a[1] = Variant(int32_t{h});
    a[2] = Variant(int32_t{n});
    a[3] = Variant(int32_t{s});
    a[4] = Variant(int32_t{ms});
    return Variant();
  });
  Add(lib, "function DayOfWeek(Date: TDateTime): Integer",
      [](TScriptArgs& a) { return Variant(DayOfWeek(ArgFlt(a[0]))); });
  Add(lib, "function IsLeapYear(Year: Word): Boolean",
      [](TScriptArgs& a) { return Variant(IsLeapYear(ArgInt(a[0]))); });
  Add(lib, "function DaysInMonth(Year, Month: Integer): Integer",
      [](TScriptArgs& a) { return Variant(DaysInMonth(ArgInt(a[0]), ArgInt(a[1]))); });
}

void AddErrors(TScriptLibrary& lib) {
  // The error carries no position, since a handler does not know its place in the script text. The
  // return type is spelled out because a body that only throws would be deduced as void and would
  // not convert to TFn.
  Add(lib, "procedure RaiseException(Msg: String)",
      [](TScriptArgs& a) -> Variant { throw EScriptError(ArgStr(a[0])); });
}

std::unique_ptr<TScriptLibrary> Build() {
  auto lib = std::make_unique<TScriptLibrary>();
  AddConversions(*lib);
  AddStrings(*lib);
  AddMath(*lib);
  AddDates(*lib);
  AddErrors(*lib);
  return lib;
}

// Basic's string and conversion functions, thin names over the ones above
// (positions count from 1).
std::unique_ptr<TScriptLibrary> BuildBasic() {
  auto lib = std::make_unique<TScriptLibrary>();
  TScriptLibrary& b = *lib;
  // Null counts as length 0 without being converted. A number is measured by its text, so
  // Len(12345) is 5.
  Add(b, "function Len(S: Variant): Integer", [](TScriptArgs& a) {
    std::string s;
    return Variant(static_cast<int32_t>(a[0].IsNull() ? 0 : TextArg(a[0], s).size()));
  });
  // A negative count is raised to 0 and gives an empty text.
  Add(b, "function Left(S: Variant; N: Integer): String",
      [](TScriptArgs& a) { return Variant(Copy(ArgStr(a[0]), 1, std::max(ArgInt(a[1]), 0))); });
  Add(b, "function Right(S: Variant; N: Integer): String", [](TScriptArgs& a) {
    const std::string s = ArgStr(a[0]);
    const size_t n = static_cast<size_t>(std::max(ArgInt(a[1]), 0));
    // The comparison comes first because s.size() - n is unsigned and would wrap for a count
    // beyond the length. Right("script", 3) takes the text from offset 3: ipt.
    return Variant(n >= s.size() ? s : s.substr(s.size() - n));
  });
  Add(b, "function Mid(S: Variant; Start: Integer; Length: Integer = -1): String", [](TScriptArgs& a) {
    const std::string s = ArgStr(a[0]);
    const int n = ArgInt(a[2]);
    // The default length of -1 means up to the end; the whole size serves as the count because
    // Copy stops at the end of the text. Mid("script", 3) gives ript.
    return Variant(Copy(s, ArgInt(a[1]), n < 0 ? static_cast<int>(s.size()) : n));
  });
  // InStr([Start,] S, Sub): the place of Sub in S from Start, 0 when absent.
  Add(b, "function InStr(A, B: Variant; C: Variant = False): Integer", [](TScriptArgs& a) {
    std::string keepS, keepSub;
    // The default of C is a Boolean, so a Boolean there means the two-argument form, in which A is
    // the text and B the part sought. Otherwise A is the start and both texts move one place on.
    const bool from = a[2].Type() != TVarType::Boolean;
    const std::string& s = TextArg(a[from ? 1 : 0], keepS);
    const std::string& sub = TextArg(a[from ? 2 : 1], keepSub);
    const size_t start = from ? static_cast<size_t>(std::max(ArgInt(a[0]), 1)) : 1;
    // The search counts from 0 and the script from 1. InStr(3, "banana", "an") starts at offset 2,
    // finds offset 3 and returns 4. A start below 1 becomes 1, one past the end becomes the end.
    const size_t p = FindInParts(s, sub, std::min(start - 1, s.size()), CheckScriptStop);
    return Variant(static_cast<int32_t>(p == std::string::npos ? 0 : p + 1));
  });
  Add(b, "function UCase(S: Variant): String", [](TScriptArgs& a) {
    std::string s;
    return Variant(UpperCase(TextArg(a[0], s)));
  });
  Add(b, "function LCase(S: Variant): String", [](TScriptArgs& a) {
    std::string s;
    return Variant(LowerCase(TextArg(a[0], s)));
  });
  Add(b, "function CStr(V: Variant): String", [](TScriptArgs& a) { return Variant(ArgStr(a[0])); });
  // CInt: to the nearest integer, halves to the even one; text as a number.
  Add(b, "function CInt(V: Variant): Integer", [](TScriptArgs& a) {
    // Text such as "2.5" is read as a float before rounding, giving 2, while "3.5" gives 4.
    if (a[0].Type() == TVarType::String) return Variant(static_cast<int32_t>(Round(StrToFloat(ArgStr(a[0])))));
    return Variant(a[0].AsInteger());
  });
  // Val: the number at the start of the text (0 when there is none).
  Add(b, "function Val(S: Variant): Double", [](TScriptArgs& a) {
    std::string keep;
    const std::string& text = TextArg(a[0], keep);
    // the text without its blanks, written through plain pointers
    std::string s(text.size(), '\0');
    // The buffer has the full length of the text and the write pointer never gets ahead of the
    // read pointer, so the writes fit; the resize then cuts off the unused tail. Blanks inside a
    // number vanish too: "1 2 3" is read as 123.
    char* o = s.data();
    for (const char *p = text.data(), *e = p + text.size(); p != e; ++p)
      if (*p != ' ' && *p != '\t') *o++ = *p;
    s.resize(static_cast<size_t>(o - s.data()));
    double v = 0;
    int code = 0;
    ::Val(s, v, code);
    // A code other than 0 is the position, from 1, of the first character that does not fit. For
    // "12abc" it is 3, so the second try reads the first two characters and gives 12.
    if (code != 0) {
      ::Val(s.substr(0, static_cast<size_t>(code - 1)), v, code);
      // The shortened text may still be no number, for example when the very first character was
      // wrong; the result is then 0.
      if (code != 0) v = 0;
    }
    return Variant(v);
  });
  // Str: a number as text with a leading blank when it is not negative.
  Add(b, "function Str(V: Variant): String", [](TScriptArgs& a) {
    const std::string s = ArgStr(a[0]);
    // IsNumeric is asked first so that AsFloat is not tried on a value that is no number. 5
    // becomes a blank and 5, while -5 stays as it is.
    return Variant(a[0].IsNumeric() && a[0].AsFloat() >= 0 ? " " + s : s);
  });
  return lib;
}

}  // namespace

// The static keeps the library until the process ends, so scripts may hold the reference. Should
// Build throw, the static stays unset and the next call tries again.
const TScriptLibrary& ScriptStdLib() {
  static const std::unique_ptr<TScriptLibrary> lib = Build();
  return *lib;
}

// Kept apart from the general library so that Basic's names can be offered to BasicScript alone.
const TScriptLibrary& ScriptBasicLib() {
  static const std::unique_ptr<TScriptLibrary> lib = BuildBasic();
  return *lib;
}

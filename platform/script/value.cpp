// Script values: conversions, run-time typed operations, the slot stack.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/rtl/float_text.h"
#include "platform/script/program.h"
#include "platform/script/runtime.h"

namespace script {

bool IsNumeric(const TType* t) { return t->Kind == TTypeKind::Int || t->Kind == TTypeKind::Float; }
bool IsString(const TType* t) { return t->Kind == TTypeKind::Str || t->Kind == TTypeKind::Char; }

// Scalars match by their shape, so two integer types of equal width and sign are one type whatever
// their names. Arrays of fixed size need equal bounds too: 0..3 and 1..4 both hold four items but
// differ. Records match only when both pointers are the same, since the test above has already
// failed here.
bool SameType(const TType* a, const TType* b) {
  if (a == b) return true;
  if (a->Kind != b->Kind) return false;
  switch (a->Kind) {
    case TTypeKind::Int: return a->Bits == b->Bits && a->Signed == b->Signed;
    case TTypeKind::Float: return a->Single == b->Single;
    case TTypeKind::Class: return a->Class == b->Class;
    case TTypeKind::Array:
      if (a->Dynamic != b->Dynamic) return false;
      return (a->Dynamic || (a->Low == b->Low && a->High == b->High)) && SameType(a->Elem, b->Elem);
    case TTypeKind::Record: return false;
    default: return true;
  }
}

// An array type whose name is just "array" is spelled out through its element type, recursively,
// so a nested one reads "array of array of ..."; an array type with a name of its own shows that
// name.
std::string TypeName(const TType* t) {
  if (t->Kind == TTypeKind::Array && t->Name == "array") return "array of " + TypeName(t->Elem);
  return t->Name;
}

Variant ToVariant(const TValue& v) {
  switch (v.K) {
    case TVK::Empty: return Variant();
    case TVK::Null: return Variant::Null();
    case TVK::Int: return Variant(v.I);
    case TVK::Float: return Variant(v.F);
    case TVK::Str: return Variant(v.S);
    case TVK::Bool: return Variant(v.B);
    case TVK::Obj:
      // An Exception value without a host object carries its message in S, so it travels as text;
      // as an object it would arrive as nil and lose the message.
      if (v.Cls && v.Cls->Name() == "Exception" && !v.O) return Variant(v.S);
      return Variant::FromObject(v.O, v.Cls);
    case TVK::Ref: return ToVariant(*v.R);
    case TVK::Array: break;
  }
  throw EScriptError("An array cannot be used here");
}

// For Empty and Null only the tag changes and the other members of dst keep their old contents, so
// readers must look at K before using them. The Object case relies on the class pointer in the
// Variant being a TScriptClass, as the cast does not check it.
void FromVariant(const Variant& src, TValue& dst) {
  switch (src.Type()) {
    case TVarType::Empty: dst.K = TVK::Empty; break;
    case TVarType::Null: dst.K = TVK::Null; break;
    case TVarType::Integer: dst.SetInt(src.RawInt()); break;
    case TVarType::Float: dst.SetFloat(src.RawFloat()); break;
    case TVarType::String: dst.SetStr(src.RawStr()); break;
    case TVarType::Boolean: dst.SetBool(src.RawBool()); break;
    case TVarType::Object: dst.SetObj(src.AsObject(), static_cast<const TScriptClass*>(src.ObjectClass())); break;
  }
}

// An object gives its address, nil giving 0, which lets CompareValues set objects against numbers.
// Kinds without a case of their own follow the Variant's conversion rules, and an array ends in
// the error ToVariant throws.
int64_t ToInt(const TValue& v) {
  switch (v.K) {
    case TVK::Int: return v.I;
    case TVK::Empty: return 0;
    case TVK::Ref: return ToInt(*v.R);
    case TVK::Obj: return static_cast<int64_t>(reinterpret_cast<intptr_t>(v.O));
    default: return ToVariant(v).AsInt64();
  }
}

double ToFloat(const TValue& v) {
  switch (v.K) {
    case TVK::Int: return static_cast<double>(v.I);
    case TVK::Float: return v.F;
    case TVK::Empty: return 0;
    case TVK::Ref: return ToFloat(*v.R);
    default: return ToVariant(v).AsFloat();
  }
}

bool ToBool(const TValue& v) {
  switch (v.K) {
    case TVK::Bool: return v.B;
    case TVK::Int: return v.I != 0;
    case TVK::Empty: return false;
    case TVK::Ref: return ToBool(*v.R);
    case TVK::Obj: return v.O != nullptr;
    default: return ToVariant(v).AsBoolean();
  }
}

std::string ToStr(const TValue& v) {
  switch (v.K) {
    case TVK::Str: return v.S;
    case TVK::Empty: return std::string();
    case TVK::Ref: return ToStr(*v.R);
    case TVK::Obj:
      if (v.Cls && v.Cls->Name() == "Exception" && !v.O) return v.S;
      return ToVariant(v).AsString();
    default: return ToVariant(v).AsString();
  }
}

static double ToSingle(double d) {
  if (std::isnan(d) || std::isinf(d)) return d;
  // Converting a double outside the range of float is undefined in C++, so such values become
  // infinity by hand: 1e39 gives INFINITY. Values in range are rounded to float precision, 0.1
  // becoming about 0.100000001.
  if (std::fabs(d) > 3.4028234663852886e38) return d > 0 ? INFINITY : -INFINITY;
  return static_cast<double>(static_cast<float>(d));
}

namespace {

// Climbs from c to its parents until the class of t is met. Without a parent table only the class
// itself counts, and the depth limit ends the climb should the table contain a cycle.
bool IsDescendant(const TScriptClass* c, const TType* t) {
  for (int depth = 0; c && depth < 1000; ++depth) {
    if (c == t->Class) return true;
    if (!t->Parents) return false;
    auto it = t->Parents->find(c);
    c = it == t->Parents->end() ? nullptr : it->second;
  }
  return false;
}

}  // namespace

// Turns v in place into a value of type t, or throws when no conversion exists. A reference is
// first replaced by a copy of its target, so the conversion leaves the referenced variable as it
// was.
void Coerce(TValue& v, const TType* t) {
  if (v.K == TVK::Ref) {
    TValue copy = *v.R;
    v = std::move(copy);
  }
  switch (t->Kind) {
    case TTypeKind::Int: v.SetInt(WrapInt(v.K == TVK::Int ? v.I : ToInt(v), t)); break;
    case TTypeKind::Float: {
      double d = v.K == TVK::Float ? v.F : ToFloat(v);
      v.SetFloat(t->Single ? ToSingle(d) : d);
      break;
    }
    case TTypeKind::Bool:
      if (v.K != TVK::Bool) v.SetBool(ToBool(v));
      break;
    case TTypeKind::Str:
      if (v.K != TVK::Str) v.SetStr(ToStr(v));
      break;
    case TTypeKind::Char:
      if (v.K != TVK::Str) v.SetStr(ToStr(v));
      // A Char is held as a string of exactly one byte, the form InitValue also gives it: "abc" is
      // cut to "a", and an empty text becomes a single zero byte.
      if (v.S.size() != 1) v.S = v.S.empty() ? std::string(1, '\0') : v.S.substr(0, 1);
      break;
    case TTypeKind::Class:
      if (v.K == TVK::Ref) {
        TValue target = *v.R;
        v = std::move(target);
      }
      if (v.K == TVK::Obj) {
        if (!v.Cls) {
          v.Cls = t->Class;
        } else if (v.O && !IsDescendant(v.Cls, t)) {
          // An object of another class (through a Variant): its members
          // would reach the handlers of the wrong host class.
          throw EScriptError("Invalid class typecast");
        }
      } else {
        // Only 0 stands for nil: any other number would be taken for the
        // address of a host object.
        if (v.K != TVK::Empty && v.K != TVK::Null && !(v.K == TVK::Int && v.I == 0))
          throw EScriptError("Invalid class typecast");
        v.SetObj(nullptr, t->Class);
      }
      break;
    case TTypeKind::Array:
    case TTypeKind::Record:
      // Only a dynamic array accepts nil; for a fixed array or a record, nil reaches the check
      // below and throws. That check looks at the tag alone: elements are not converted, and A
      // stays shared with whoever else holds it.
      if (v.K == TVK::Obj && !v.O && t->Dynamic) {
        // nil: an empty dynamic array.
        InitValue(v, t);
        break;
      }
      if (v.K != TVK::Array) throw EScriptError("Incompatible types: array expected");
      break;
    default: break;
  }
}

// Copies with value semantics for fixed arrays and records, which are cloned at every depth, while
// nested dynamic arrays stay shared through their pointer. A record with a dynamic array field
// thus gives a copy whose field refers to the same elements.
std::shared_ptr<TArrayData> CopyArray(const TArrayData& a) {
  auto r = std::make_shared<TArrayData>();
  r->Low = a.Low;
  r->Dynamic = a.Dynamic;
  r->Items = a.Items;
  for (auto& it : r->Items)
    if (it.K == TVK::Array && !it.A->Dynamic) it.A = CopyArray(*it.A);
  return r;
}

// Writes into the existing items of dst without resizing it, so pointers to its elements stay
// valid. Nested fixed arrays are filled in place for the same reason, while a dynamic one is
// shared by assignment. With unequal lengths the shorter one decides: 5 items into 3 copies the
// first 3 and drops the rest.
void AssignArray(TArrayData& dst, const TArrayData& src) {
  for (size_t i = 0; i < dst.Items.size() && i < src.Items.size(); i++) {
    TValue& d = dst.Items[i];
    const TValue& s = src.Items[i];
    if (d.K == TVK::Array && s.K == TVK::Array && !s.A->Dynamic)
      AssignArray(*d.A, *s.A);
    else
      d = s;
  }
}

// Builds a new dynamic array and leaves a untouched. From 3 items to n = 5, items 0 to 2 are taken
// over and 3 and 4 get the initial value of elem; to n = 2, the third is dropped. A negative n
// counts as 0, and the limit is tested before memory is taken.
std::shared_ptr<TArrayData> ResizeArray(const TArrayData& a, int64_t n, const TType* elem) {
  if (n < 0) n = 0;
  if (n > kMaxArrayItems) throw EScriptError("Array too large");
  auto r = std::make_shared<TArrayData>();
  r->Dynamic = true;
  r->Items.resize(static_cast<size_t>(n));
  size_t keep = std::min(a.Items.size(), r->Items.size());
  for (size_t i = 0; i < keep; i++) {
    const TValue& it = a.Items[i];
    r->Items[i] = it;
    // The plain assignment shares A, so a nested fixed array or record needs its own clone, or
    // writing to the new array would change the old one as well.
    if (it.K == TVK::Array && !it.A->Dynamic) r->Items[i].A = CopyArray(*it.A);
  }
  // A long fill (elements that are arrays or records of their own) looks at
  // the script's stop now and then.
  for (size_t i = keep; i < r->Items.size(); i++) {
    if ((i - keep) % 4096 == 0) CheckScriptStop();
    InitValue(r->Items[i], elem);
  }
  return r;
}

void InitValue(TValue& v, const TType* t) {
  switch (t->Kind) {
    case TTypeKind::Int: v.SetInt(0); break;
    case TTypeKind::Float: v.SetFloat(0); break;
    case TTypeKind::Bool: v.SetBool(false); break;
    case TTypeKind::Str:
      v.K = TVK::Str;
      v.S.clear();
      break;
    case TTypeKind::Char:
      v.K = TVK::Str;
      v.S.assign(1, '\0');
      break;
    case TTypeKind::Class: v.SetObj(nullptr, t->Class); break;
    case TTypeKind::Array: {
      v.K = TVK::Array;
      v.A = std::make_shared<TArrayData>();
      if (t->Dynamic) {
        v.A->Dynamic = true;
        break;
      }
      v.A->Low = t->Low;
      // Both bounds belong to the array: 1..10 makes 10 items, and the script index 1 is item 0,
      // which is why Low is kept beside them.
      v.A->Items.resize(static_cast<size_t>(t->High - t->Low + 1));
      for (auto& it : v.A->Items) InitValue(it, t->Elem);
      break;
    }
    // A record uses the same storage as an array, field i of the type at item i, so CopyArray and
    // AssignArray serve both.
    case TTypeKind::Record: {
      v.K = TVK::Array;
      v.A = std::make_shared<TArrayData>();
      v.A->Items.resize(t->Fields.size());
      for (size_t i = 0; i < t->Fields.size(); i++) InitValue(v.A->Items[i], t->Fields[i].Type);
      break;
    }
    default:
      v.K = TVK::Empty;
      v.S.clear();
      break;
  }
}

void SetInitial(TValue& v, const TValue& init) {
  v = init;
  // The assignment above leaves v sharing its elements with init; the copy gives each variable its
  // own, so a script writing to one does not alter the initial value used next time.
  if (v.K == TVK::Array) v.A = CopyArray(*v.A);
}

static bool IsStrKind(const TValue& v) { return v.K == TVK::Str; }

// Gives -1, 0 or 1, and the order of the cases decides the meaning. Two strings compare by bytes,
// so "10" comes before "9"; a string against a number is compared as numbers.
int CompareValues(const TValue& a0, const TValue& b0) {
  const TValue& a = a0.K == TVK::Ref ? *a0.R : a0;
  const TValue& b = b0.K == TVK::Ref ? *b0.R : b0;
  if (IsStrKind(a) && IsStrKind(b)) {
    int c = a.S.compare(b.S);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.K == TVK::Obj || b.K == TVK::Obj) {
    // A value that is no object is read as an address, so 0 and Empty equal nil.
    void* x = a.K == TVK::Obj ? a.O : reinterpret_cast<void*>(static_cast<intptr_t>(ToInt(a)));
    void* y = b.K == TVK::Obj ? b.O : reinterpret_cast<void*>(static_cast<intptr_t>(ToInt(b)));
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  if (a.K == TVK::Bool && b.K == TVK::Bool) return a.B == b.B ? 0 : (a.B ? 1 : -1);
  // Two integers are compared as integers because a double holds only 53 bits: 9007199254740993
  // and 9007199254740992 would come out equal below.
  if (a.K == TVK::Int && b.K == TVK::Int) return a.I == b.I ? 0 : (a.I < b.I ? -1 : 1);
  double x = ToFloat(a), y = ToFloat(b);
  return x == y ? 0 : (x < y ? -1 : 1);
}

// Null equals Null and no other value (the Variant rule of the scripts'
// languages); other values are compared as CompareValues does.
bool EqualValues(const TValue& a0, const TValue& b0) {
  const TValue& a = a0.K == TVK::Ref ? *a0.R : a0;
  const TValue& b = b0.K == TVK::Ref ? *b0.R : b0;
  if (a.K == TVK::Null || b.K == TVK::Null) return a.K == b.K;
  return CompareValues(a, b) == 0;
}

// Sums, differences and products are computed unsigned, where overflow wraps round; on signed
// operands it would be undefined.
static int64_t IntOp(TOp op, int64_t x, int64_t y) {
  uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
  switch (op) {
    case TOp::Add: return static_cast<int64_t>(ux + uy);
    case TOp::Sub: return static_cast<int64_t>(ux - uy);
    case TOp::Mul: return static_cast<int64_t>(ux * uy);
    case TOp::IDiv:
    case TOp::Mod:
      if (y == 0) throw EScriptError("Division by zero");
      // The smallest int64 divided by -1 has no int64 result and can trap in the processor.
      // Negating unsigned gives that same smallest value back, and the remainder is 0 for any x.
      if (y == -1) return op == TOp::IDiv ? static_cast<int64_t>(0 - ux) : 0;
      return op == TOp::IDiv ? x / y : x % y;
    case TOp::And: return x & y;
    case TOp::Or: return x | y;
    case TOp::Xor: return x ^ y;
    // Shift counts use their low six bits, as a shift by 64 or more is undefined: 64 shifts by 0
    // and 65 by 1. The right shift brings in zeros, so -1 Shr 60 is 15.
    case TOp::Shl: return static_cast<int64_t>(ux << (uy & 63));
    case TOp::Shr: return static_cast<int64_t>(ux >> (uy & 63));
    default: return 0;
  }
}

// A text that is a number added to a number: the sum of the numbers, an
// integer when both are. False (nothing set) when one is no number or the
// text is none: the two are then joined as texts.
static bool NumberText(const TValue& a, const TValue& b, TValue& out) {
  const TValue& text = IsStrKind(a) ? a : b;
  const TValue& num = IsStrKind(a) ? b : a;
  if (num.K != TVK::Int && num.K != TVK::Float) return false;
  int64_t i;
  int code;
  Val(text.S, i, code);
  // "12" + 3 gives the integer 15. "12" + 0.5 fails this test because the number is a Float and
  // goes on to the float sum, 12.5.
  if (code == 0 && num.K == TVK::Int && !text.S.empty()) {
    out.SetInt(IntOp(TOp::Add, i, num.I));
    return true;
  }
  double d;
  if (!TryStrToFloat(text.S, d)) return false;
  out.SetFloat(d + (num.K == TVK::Int ? static_cast<double>(num.I) : num.F));
  return true;
}

// Picks the operation from the kinds the operands have at run time. The result is computed before
// out is written, so out may be one of the operands.
void DynBinary(TOp op, const TValue& a0, const TValue& b0, TValue& out) {
  const TValue& a = a0.K == TVK::Ref ? *a0.R : a0;
  const TValue& b = b0.K == TVK::Ref ? *b0.R : b0;
  switch (op) {
    case TOp::Eq: out.SetBool(EqualValues(a, b)); return;
    case TOp::Ne: out.SetBool(!EqualValues(a, b)); return;
    case TOp::Lt: out.SetBool(CompareValues(a, b) < 0); return;
    case TOp::Gt: out.SetBool(CompareValues(a, b) > 0); return;
    case TOp::Le: out.SetBool(CompareValues(a, b) <= 0); return;
    case TOp::Ge: out.SetBool(CompareValues(a, b) >= 0); return;
    case TOp::Add:
      // With exactly one string a numeric sum is tried first: "1" + 2 is 3, "a" + 1 is "a1", and
      // "1" + "2" is "12" as both are strings.
      if (IsStrKind(a) != IsStrKind(b) && NumberText(a, b, out)) return;
      if (IsStrKind(a) || IsStrKind(b)) {
        std::string s = ToStr(a) + ToStr(b);
        if (s.size() > kMaxString) throw EScriptError("String too long");
        out.SetStr(std::move(s));
        return;
      }
      [[fallthrough]];
    case TOp::Sub:
    case TOp::Mul:
      // The string tests matter for Sub and Mul only, since an Add with a string has returned by
      // now; such operands are computed as floats.
      if (a.K == TVK::Float || b.K == TVK::Float || IsStrKind(a) || IsStrKind(b)) {
        double x = ToFloat(a), y = ToFloat(b);
        out.SetFloat(op == TOp::Add ? x + y : op == TOp::Sub ? x - y : x * y);
      } else {
        out.SetInt(IntOp(op, ToInt(a), ToInt(b)));
      }
      return;
    case TOp::Pow: out.SetFloat(std::pow(ToFloat(a), ToFloat(b))); return;
    case TOp::FDiv: {
      double y = ToFloat(b);
      if (y == 0) throw EScriptError("Division by zero");
      out.SetFloat(ToFloat(a) / y);
      return;
    }
    case TOp::And:
    case TOp::Or:
    case TOp::Xor:
      // Two Booleans combine logically and stay Boolean; any other pair falls through to the
      // bitwise integer operation.
      if (a.K == TVK::Bool && b.K == TVK::Bool) {
        out.SetBool(op == TOp::And ? (a.B && b.B) : op == TOp::Or ? (a.B || b.B) : (a.B != b.B));
        return;
      }
      [[fallthrough]];
    default: out.SetInt(IntOp(op, ToInt(a), ToInt(b))); return;
  }
}

// The fallback for nodes without a typed evaluation of their own: it goes through Eval and a
// temporary value. A node whose Eval calls EvalInt must therefore override EvalInt, or the two
// would call each other without end.
int64_t TExpr::EvalInt(TFrame& f) {
  TValue v;
  Eval(f, v);
  return ToInt(v);
}

double TExpr::EvalFloat(TFrame& f) {
  TValue v;
  Eval(f, v);
  return ToFloat(v);
}

bool TExpr::EvalBool(TFrame& f) {
  TValue v;
  Eval(f, v);
  return ToBool(v);
}

// Hands out n adjacent slots. Chunks in use are not moved or enlarged, so pointers into earlier
// frames stay valid. With 1000 of 1024 slots used, a request for 100 leaves the last 24 idle and
// goes to the next chunk. The slots are not cleared here.
TValue* TSlotStack::Grow(size_t n) {
  for (;;) {
    if (FChunk < FChunks.size() && FUsed + n <= FChunks[FChunk].Size) {
      TValue* p = FChunks[FChunk].Slots.get() + FUsed;
      FUsed += n;
      return p;
    }
    if (FChunk < FChunks.size() && FUsed > 0) {
      FChunk++;
      FUsed = 0;
      continue;
    }
    // FUsed is 0 at this point, so no slot of the chunk is handed out and its memory can be
    // exchanged.
    if (FChunk < FChunks.size()) {
      // An empty chunk too small for this frame: replace it.
      FChunks[FChunk] = {std::make_unique<TValue[]>(n), n};
      continue;
    }
    size_t size = n > 1024 ? n : 1024;
    FChunks.push_back({std::make_unique<TValue[]>(size), size});
    FUsed = 0;
  }
}

// Built and taken apart here, once, rather than in every unit that holds one.
TRoutine::TRoutine() = default;
TRoutine::~TRoutine() = default;
TProgram::TProgram() = default;
TProgram::~TProgram() = default;

void ThrowTerminated(const TSrcPos& pos) { throw EScriptTerminated("Script terminated", pos.Line, pos.Col); }

}  // namespace script

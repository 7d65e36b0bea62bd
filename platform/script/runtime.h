// The runtime shared by every script language: values, types and the
// compiled tree. The program as a whole and the execution context are in
// program.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/script/ast.h"
#include "platform/script/script_error.h"

// The host library (library.h): the runtime keeps pointers to it only.
class TScriptClass;
class TScriptLibrary;
class Variant;

namespace script {

enum class TVK : uint8_t { Empty, Null, Int, Float, Str, Bool, Obj, Array, Ref };

struct TValue;
// The elements of an array, or the fields of a record. A static array or a
// record is a value: assigning or passing it copies the elements. A dynamic
// array is shared by the variables it is assigned to; setting its length
// makes a new one.
struct TArrayData {
  int64_t Low = 0;
  bool Dynamic = false;
  std::vector<TValue> Items;
};

// A script value. Obj holds a borrowed host object (O) with its script class
// (Cls); a script exception object has Cls set to the Exception class and its
// message in S. Ref (a var parameter's slot) points at the variable.
struct TValue {
  TVK K = TVK::Empty;
  union {
    int64_t I = 0;
    double F;
    bool B;
    void* O;
    TValue* R;
  };
  const TScriptClass* Cls = nullptr;
  std::string S;
  std::shared_ptr<TArrayData> A;

  void SetInt(int64_t v) {
    K = TVK::Int;
    I = v;
  }
  void SetFloat(double v) {
    K = TVK::Float;
    F = v;
  }
  void SetBool(bool v) {
    K = TVK::Bool;
    B = v;
  }
  void SetStr(std::string v) {
    K = TVK::Str;
    S = std::move(v);
  }
  void SetObj(void* o, const TScriptClass* cls) {
    K = TVK::Obj;
    O = o;
    Cls = cls;
  }
};

enum class TTypeKind : uint8_t { Void, Int, Float, Bool, Str, Char, Variant, Class, Array, Nil, Record };

struct TType;
struct TField {
  std::string Name;  // as declared
  std::string Upper;
  const TType* Type;
};

struct TType {
  TTypeKind Kind = TTypeKind::Void;
  std::string Name;
  uint8_t Bits = 64;    // Int
  bool Signed = true;   // Int
  bool Single = false;  // Float stored with 4-byte precision
  const TScriptClass* Class = nullptr;
  // Class: the program's class tree (class -> ancestor), for run-time checks.
  const std::map<const TScriptClass*, const TScriptClass*>* Parents = nullptr;
  int64_t Low = 0, High = -1;   // Array, static
  bool Dynamic = false;         // Array: the length is set at run time
  bool Enum = false;            // Int: an enumeration with the values Low .. High
  const TType* Elem = nullptr;  // Array
  std::vector<TField> Fields;   // Record
};

inline int64_t WrapInt(int64_t v, const TType* t) {
  switch (t->Bits) {
    case 8:
      return t->Signed ? static_cast<int64_t>(static_cast<int8_t>(v)) : static_cast<int64_t>(static_cast<uint8_t>(v));
    case 16:
      return t->Signed ? static_cast<int64_t>(static_cast<int16_t>(v)) : static_cast<int64_t>(static_cast<uint16_t>(v));
    case 32:
      return t->Signed ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(static_cast<uint32_t>(v));
    default: return v;
  }
}

bool IsNumeric(const TType* t);
bool IsString(const TType* t);  // Str or Char
bool SameType(const TType* a, const TType* b);
std::string TypeName(const TType* t);

// Conversions with the Pascal variant rules.
int64_t ToInt(const TValue& v);
double ToFloat(const TValue& v);
bool ToBool(const TValue& v);
std::string ToStr(const TValue& v);
Variant ToVariant(const TValue& v);
void FromVariant(const Variant& src, TValue& dst);
// v cut to the width of the integer type t.
inline int64_t WrapInt(int64_t v, const TType* t);
// Converts a value in place to the storage of a declared type.
void Coerce(TValue& v, const TType* t);
// The initial value of a variable of the type.
void InitValue(TValue& v, const TType* t);
// InitValue, numbers and Booleans in place.
inline void InitSlot(TValue& v, const TType* t) {
  switch (t->Kind) {
    case TTypeKind::Int:
      v.K = TVK::Int;
      v.I = 0;
      return;
    case TTypeKind::Float:
      v.K = TVK::Float;
      v.F = 0;
      return;
    case TTypeKind::Bool:
      v.K = TVK::Bool;
      v.B = false;
      return;
    default: InitValue(v, t);
  }
}
// A variable's declared initial value: an array is copied, so that every
// run starts from the declared elements.
void SetInitial(TValue& v, const TValue& init);
// A copy of a static array or record, its static parts copied too; dynamic
// arrays inside stay shared.
std::shared_ptr<TArrayData> CopyArray(const TArrayData& a);
// Copies the elements of src into dst, both of the same static type.
void AssignArray(TArrayData& dst, const TArrayData& src);
// A new dynamic array of the given length keeping the elements of a that fit
// (elem: their type); n is clipped to 0.
std::shared_ptr<TArrayData> ResizeArray(const TArrayData& a, int64_t n, const TType* elem);
// Operations on values whose type is known only at run time.
void DynBinary(TOp op, const TValue& a, const TValue& b, TValue& out);
// The order of two values; a Null raises the conversion error.
int CompareValues(const TValue& a, const TValue& b);
// Equality: Null equals Null and nothing else.
bool EqualValues(const TValue& a, const TValue& b);

const size_t kMaxString = 64u << 20;
// The elements of one array, all its dimensions together: at the size of a
// value each, about as much memory as the longest text.
const int64_t kMaxArrayItems = int64_t{1} << 20;

// Slots of the running routines: chunks that never move, used as a stack.
class TSlotStack {
 public:
  struct TMark {
    size_t Chunk, Used;
  };
  TMark Mark() const { return {FChunk, FUsed}; }
  void Release(TMark m) {
    FChunk = m.Chunk;
    FUsed = m.Used;
  }
  TValue* Alloc(size_t n) {
    if (FChunk < FChunks.size() && FUsed + n <= FChunks[FChunk].Size) {
      TValue* p = FChunks[FChunk].Slots.get() + FUsed;
      FUsed += n;
      return p;
    }
    return Grow(n);
  }

 private:
  TValue* Grow(size_t n);
  struct TChunk {
    std::unique_ptr<TValue[]> Slots;
    size_t Size;
  };
  std::vector<TChunk> FChunks;
  size_t FChunk = 0;
  size_t FUsed = 0;
};

// The state of a running program (program.h).
struct TCtx;
struct TProgram;

struct TFrame {
  TValue* Slots;
  TFrame* Up;  // frame of the enclosing routine (static link)
  TCtx* Ctx;
};

[[noreturn]] void ThrowTerminated(const TSrcPos& pos);

struct TExpr {
  TSrcPos Pos;
  const TType* Type = nullptr;
  bool IsConst = false;
  virtual ~TExpr() = default;
  virtual void Eval(TFrame& f, TValue& out) = 0;
  virtual int64_t EvalInt(TFrame& f);
  virtual double EvalFloat(TFrame& f);
  virtual bool EvalBool(TFrame& f);
  // The variable's storage, or nullptr when the expression is no variable.
  virtual TValue* Ref(TFrame&) { return nullptr; }
  // Ref, and in keep the array that holds the storage (an element of a
  // dynamic array), so that the storage outlives a change of the array's
  // length while it is referred to.
  virtual TValue* RefKeep(TFrame& f, std::shared_ptr<TArrayData>&) { return Ref(f); }
};
using TExprP = std::unique_ptr<TExpr>;

enum class TFlow : uint8_t { Normal, Break, Continue, Exit };

struct TStmt {
  TSrcPos Pos;
  virtual ~TStmt() = default;
  virtual TFlow Exec(TFrame& f) = 0;
};
using TStmtP = std::unique_ptr<TStmt>;

struct TParamInfo {
  std::string Name;
  const TType* Type;
  TParamMode Mode;
  TExprP Default;
};

struct TRoutine {
  std::string Name;
  TSrcPos Pos;
  int Level = 1;  // 1 for routines of the script level
  bool IsFunction = false;
  std::vector<TParamInfo> Params;
  const TType* Result = nullptr;
  int ResultSlot = -1;
  std::vector<const TType*> SlotTypes;        // parameters first
  std::vector<std::pair<int, TValue>> Inits;  // local variables with initial values
  TStmtP Body;
  bool BodyAlone = false;  // Body is the one statement of the routine's block
  TRoutine();
  ~TRoutine();
  // Runs the routine: slots hold the parameters already; the others are set here.
  void Run(TFrame& parent, TValue* slots, TCtx& ctx);
};

}  // namespace script

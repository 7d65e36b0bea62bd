// Array and string nodes: elements, literals, bounds, lengths and characters.
#pragma once

#include "platform/script/nodes.h"

namespace script {

// An element of an array, or (Field) a field of a record. The index is
// evaluated before the array is reached: a call in it may change the array.
struct TArrayIndex : TExpr {
  TExprP Arr;
  TExprP Index;  // none for a record's field
  int64_t Field = 0;
  TValue* Element(TArrayData& a, int64_t index) {
    int64_t i = index - a.Low;
    if (i < 0 || i >= static_cast<int64_t>(a.Items.size())) RunError("Index out of range", Pos);
    return &a.Items[static_cast<size_t>(i)];
  }
  int64_t At(TFrame& f) { return Index ? Index->EvalInt(f) : Field; }
  TValue* Ref(TFrame& f) override;
  TValue* RefKeep(TFrame& f, std::shared_ptr<TArrayData>& keep) override;
  void Eval(TFrame& f, TValue& out) override;
  int64_t EvalInt(TFrame& f) override;
  double EvalFloat(TFrame& f) override;
};

// The elements of an array given in the text: (1, 2, 3) or {1, 2, 3}.
struct TArrayLit : TExpr {
  std::vector<TExprP> Items;
  void Eval(TFrame& f, TValue& out) override;
};

// The bounds of an array known at run time: High/Low of a dynamic array,
// UBound/LBound of dimension Dim (from 1).
struct TBound : TExpr {
  TExprP Arr;
  int Dim = 1;
  bool Upper = true;
  int64_t EvalInt(TFrame& f) override;
  double EvalFloat(TFrame& f) override;
  void Eval(TFrame& f, TValue& out) override;
};

// SetLength of a dynamic array: the length of each dimension; a new array
// keeps the elements that fit.
struct TSetLength : TExpr {
  TExprP Target;
  std::vector<TExprP> Counts;        // one per dimension, from the outermost
  const TType* ArrayType = nullptr;  // Target's type; each further dimension is the element type of the one before
  void Eval(TFrame& f, TValue&) override;
  // Sets the lengths from dimension level on of v, an array of type t.
  void Resize(TValue& v, const std::vector<int64_t>& n, size_t level, const TType* t) {
    v.A = ResizeArray(*v.A, n[level], t->Elem);
    if (level + 1 < n.size())
      for (TValue& it : v.A->Items) Resize(it, n, level + 1, t->Elem);
  }
};

struct TStrIndex : TExpr {
  TExprP Str, Index;
  void Eval(TFrame& f, TValue& out) override;
};

}  // namespace script

// The run-time side of the array and string nodes.
#include "platform/script/array_nodes.h"

namespace script {

TValue* TArrayIndex::Ref(TFrame& f) {
  int64_t i = At(f);
  TValue* a = Arr->Ref(f);
  if (!a) return nullptr;
  return Element(*a->A, i);
}

// keep ends up sharing ownership of the array that directly holds the element, so the returned
// pointer stays good even if the script variable is given another array meanwhile.
TValue* TArrayIndex::RefKeep(TFrame& f, std::shared_ptr<TArrayData>& keep) {
  int64_t i = At(f);
  TValue* a = Arr->RefKeep(f, keep);
  if (!a) return nullptr;
  keep = a->A;
  return Element(*a->A, i);
}

void TArrayIndex::Eval(TFrame& f, TValue& out) {
  int64_t i = At(f);
  if (TValue* a = Arr->Ref(f)) {
    CopyValue(out, *Element(*a->A, i));
    return;
  }
  // An array without a place of its own is evaluated into a local, which has to live until the
  // element is copied.
  TValue a;
  Arr->Eval(f, a);
  CopyValue(out, *Element(*a.A, i));
}

int64_t TArrayIndex::EvalInt(TFrame& f) {
  int64_t i = At(f);
  if (TValue* a = Arr->Ref(f)) {
    const TValue& v = *Element(*a->A, i);
    return v.K == TVK::Int ? v.I : ToInt(v);
  }
  TValue a;
  Arr->Eval(f, a);
  return ToInt(*Element(*a.A, i));
}

double TArrayIndex::EvalFloat(TFrame& f) {
  int64_t i = At(f);
  if (TValue* a = Arr->Ref(f)) {
    const TValue& v = *Element(*a->A, i);
    return v.K == TVK::Float ? v.F : ToFloat(v);
  }
  TValue a;
  Arr->Eval(f, a);
  return ToFloat(*Element(*a.A, i));
}

void TArrayLit::Eval(TFrame& f, TValue& out) {
  // The elements are built in a new array and out is replaced at the end, so an element expression
  // may still read the old value of out.
  auto a = std::make_shared<TArrayData>();
  a->Low = Type->Dynamic ? 0 : Type->Low;
  a->Dynamic = Type->Dynamic;
  a->Items.resize(Items.size());
  for (size_t i = 0; i < Items.size(); i++) {
    Items[i]->Eval(f, a->Items[i]);
    Coerce(a->Items[i], Type->Elem);
  }
  out = TValue{};
  out.K = TVK::Array;
  out.A = std::move(a);
}

int64_t TBound::EvalInt(TFrame& f) {
  TValue v;
  Arr->Eval(f, v);
  const TArrayData* a = v.A.get();
  for (int d = 1; d < Dim; d++) {
    // Further dimensions are measured on the first element of the one before. With no element
    // there is nothing to measure, so UBound(a, 2) of an empty a is an error.
    if (a->Items.empty() || a->Items[0].K != TVK::Array) RunError("Index out of range", Pos);
    a = a->Items[0].A.get();
  }
  // An array with Low 0 and no items has the upper bound -1.
  return Upper ? a->Low + static_cast<int64_t>(a->Items.size()) - 1 : a->Low;
}

double TBound::EvalFloat(TFrame& f) { return static_cast<double>(EvalInt(f)); }

void TBound::Eval(TFrame& f, TValue& out) { out.SetInt(EvalInt(f)); }

void TSetLength::Eval(TFrame& f, TValue&) {
  std::vector<int64_t> n;
  // The product is kept as a double, since large counts could overflow an integer before the limit
  // is tested. A negative count enters as 0.
  double total = 1;
  for (auto& c : Counts) {
    n.push_back(c->EvalInt(f));
    total *= static_cast<double>(n.back() > 0 ? n.back() : 0);
  }
  if (total > static_cast<double>(kMaxArrayItems)) RunError("Array too large", Pos);
  // Target is reached after the counts, because a call in a count may change it.
  TValue* d = Target->Ref(f);
  try {
    Resize(*d, n, 0, ArrayType);
  } catch (...) {
    RethrowAsScriptError(Pos);
  }
}

void TStrIndex::Eval(TFrame& f, TValue& out) {
  TValue tmp;
  const std::string* s;
  TValue* r = Str->Ref(f);
  // A string that has a place is read there without copying; other values go through tmp, which
  // must outlive s.
  if (r && r->K == TVK::Str) {
    s = &r->S;
  } else {
    Str->Eval(f, tmp);
    if (tmp.K != TVK::Str) tmp.SetStr(ToStr(tmp));
    s = &tmp.S;
  }
  int64_t i = Index->EvalInt(f);
  if (i < 1 || i > static_cast<int64_t>(s->size())) RunError("String index out of range", Pos);
  char c = (*s)[static_cast<size_t>(i - 1)];
  out.K = TVK::Str;
  out.S.assign(1, c);
}

}  // namespace script

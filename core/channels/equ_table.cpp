/*
 * Stores equates in the order they are added and resolves a text by following equate names until
 * it reads as a number.
 */
#include "core/channels/equ_table.h"

#include "platform/rtl/float_text.h"

namespace {

constexpr size_t kEquWidth = 30;
constexpr int kMaxSubstitutions = 3;

bool IsNumberText(const std::string& S) {
  double v = 0;
  return TryStrToFloat(S, v);
}

}  // namespace

void TEQUTable::Add(const std::string& Name, const std::string& Value) {
  FItems.push_back({Name.substr(0, kEquWidth), Value.substr(0, kEquWidth)});
}

std::string TEQUTable::Resolve(const std::string& Text) const {
  std::string res = Text;
  if (IsNumberText(res) || FItems.empty()) return res;
  // If A stands for B, B for C and C for 5, then A gives 5 in the third pass; the limit also ends
  // a cycle such as A for B and B for A.
  for (int step = 0; step < kMaxSubstitutions; step++) {
    const TEQURecord* found = nullptr;
    for (const TEQURecord& r : FItems) {
      // The compare is exact, case included, and the first match wins.
      if (r.Name == res) {
        found = &r;
        break;
      }
    }
    if (!found) break;
    res = found->Value;
    if (IsNumberText(res)) break;
  }
  return res;
}

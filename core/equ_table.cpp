/*
 * Keeps name and value pairs and replaces a text that equals a name by its value, following chains
 * until a number or an unknown name is reached.
 */
#include "core/equ_table.h"

namespace {

constexpr size_t kEquWidth = 30;
constexpr int kMaxSubstitutions = 3;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The whole text must be a number: "5.", ".5" and "-1e3" pass, while "", "." and "1e" fail.
bool IsNumberText(const std::string& S) {
  size_t i = 0;
  const size_t n = S.size();
  if (i < n && (S[i] == '+' || S[i] == '-')) i++;
  size_t digits = 0;
  while (i < n && IsDigit(S[i])) i++, digits++;
  if (i < n && S[i] == '.') {
    i++;
    while (i < n && IsDigit(S[i])) i++, digits++;
  }
  if (digits == 0) return false;
  if (i < n && (S[i] == 'e' || S[i] == 'E')) {
    i++;
    if (i < n && (S[i] == '+' || S[i] == '-')) i++;
    size_t exp = 0;
    while (i < n && IsDigit(S[i])) i++, exp++;
    if (exp == 0) return false;
  }
  return i == n;
}

void TEQUTable::Add(const std::string& Name, const std::string& Value) {
  FItems.push_back({Name.substr(0, kEquWidth), Value.substr(0, kEquWidth)});
}

std::string TEQUTable::Resolve(const std::string& Text) const {
  std::string res = Text;
  if (IsNumberText(res) || FItems.empty()) return res;
  // The limit ends circular definitions: with A=B and B=A, "A" becomes B, A, B and "B" is
  // returned.
  for (int step = 0; step < kMaxSubstitutions; step++) {
    const TEQURecord* found = nullptr;
    // The first pair added under a name wins.
    for (const TEQURecord& r : FItems) {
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

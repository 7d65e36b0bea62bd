// Equates: named texts of a channel file or device description, used to
// write channel fields by name.
#pragma once

#include <string>
#include <vector>

struct TEQURecord {
  std::string Name;   // at most 30 characters
  std::string Value;  // at most 30 characters
};

class TEQUTable {
 public:
  // Appends an equate; both texts are cut to 30 characters. A later equate
  // with a name already present is stored but never found.
  void Add(const std::string& Name, const std::string& Value);
  // The text after substitution: unchanged when it reads as a number,
  // otherwise replaced by the value of the first equate of that name, up to
  // three times, stopping as soon as the result reads as a number. The
  // caller reports a result that is still no number.
  std::string Resolve(const std::string& Text) const;

  size_t Count() const { return FItems.size(); }
  const TEQURecord& Items(size_t i) const { return FItems[i]; }

 private:
  std::vector<TEQURecord> FItems;
};

// Tagged values: with tags on, a simulated instrument gives every value field
// of its answers a number that names the request it answers (a field of the
// model, a unit, an index such as a month or a record) and how many times
// that field was answered before. A test that reads what a device shows and
// stores then sees which answer each value came from: a value taken from
// another request's answer names another field, never hides behind an equal
// constant.
//
// A tag is a number of Digits significant digits, none of them 0: the
// leading digits a code for the field (given in the order fields are first
// answered), the next ones its answer count. Having no 0 it keeps its digit
// pattern through the power-of-ten scalings drivers apply, so a shown value
// is read back by its significant digits alone. A field whose code or count
// no longer fits its digits gets 10^(Digits-1), which reads back as no tag.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

// What a tag names: a field of the model's answers, the unit (meter address)
// it belongs to and an index (a month, a day, a record; 0 when none).
struct TSimTagKey {
  int Field = 0;
  int64_t Unit = 0;
  int64_t Index = 0;
  auto operator<=>(const TSimTagKey&) const = default;
};

// A tag read back: the field it names and its answer count (0: the first).
struct TSimTagged {
  TSimTagKey Key;
  uint64_t Count = 0;
};

class TSimTags {
 public:
  // The tag of the next answer of Key with Digits significant digits (3 to
  // 7; more are taken as 7: what a shown value keeps).
  uint64_t Next(const TSimTagKey& Key, int Digits);
  // For a field whose protocol cannot carry a tag's digits as they are (a
  // raw word the driver divides by 128, a number of fixed decimals): the
  // raw value in Lo .. Hi that Key's next answer gives, such that the value
  // the driver shows for it, Shown(raw), has significant digits no tag given
  // out has; none when the range is used up. Successive raw values lie far
  // apart in the range, so that a value kept within a dead band still moves.
  std::optional<uint64_t> NextIn(const TSimTagKey& Key, uint64_t Lo, uint64_t Hi,
                                 const std::function<double(uint64_t)>& Shown);
  // The field and count a shown value names, when it carries a tag given out
  // (its significant digits to 7 places); none otherwise.
  std::optional<TSimTagged> Read(double Shown) const;
  // How many times Key was answered.
  uint64_t Answers(const TSimTagKey& Key) const;
  // The significant digits of a value without trailing zeros ("" for 0 and
  // for values that are not finite).
  static std::string Digits(double V);

 private:
  std::map<TSimTagKey, std::pair<uint64_t, uint64_t>> FKeys;  // code, answers
  std::map<std::string, TSimTagged> FGiven;                   // digits of each tag given
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> FRanges;  // the next step in each range of NextIn
};

/*
 * Builds and searches a list of channels from two text sources: a whole channel file, or single
 * '>' lines added one at a time. Both cut off and check the "=formula" part first, then split the
 * rest at its separators, turn fields into 16-bit words, refuse zero and duplicate addresses, and
 * append through NewChannel and Add. Failures go through Fail, which leaves a code in ErrorCode
 * for ErrorText to put into words. Add, Delete and Clear keep FItems, which owns the records, and
 * FByAddress, which finds them by address, in step.
 */
#include "core/channels/channel.h"

#include "core/support/text_stream.h"
#include "platform/rtl/str_utils.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Also caps BadText, so a message built from a long token stays bounded.
constexpr size_t kMaxFileName = 255;
constexpr size_t kMaxCommentLength = kChannelNameSize - 1;

// Upper case without blanks (space and tab), as channel lines are compared.
std::string UpperNoBlanks(const std::string& s) {
  // Works on the formula part too: "value * 0.1" becomes "VALUE*0.1", which matches
  // kFormulaVariable, whose case counts.
  std::string r = UpperCase(s);
  r.erase(std::remove_if(r.begin(), r.end(), [](char c) { return c == ' ' || c == '\t'; }), r.end());
  return r;
}

}  // namespace

const char* const kFormulaVariable = "VALUE";

// Five digits at most keep v at or below 99999, so the sum can't overflow before the range check.
// "00012" reads as 12, while "000012" is refused for its length and "65536" for its value. Value
// is left untouched on failure.
bool ParseChannelWord(const std::string& Text, uint16_t& Value) {
  if (Text.empty() || Text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xFFFF) return false;
  Value = static_cast<uint16_t>(v);
  return true;
}

// Does not report a bad formula: Compile records the error as a step, and it comes out when the
// formula is run. Clearing first matters for an empty text, which must leave no steps of the old
// formula behind.
void TChannel::SetExpression(const std::string& S) {
  Expression = S;
  Formula.Clear();
  if (!S.empty()) Formula.Compile(S, kFormulaVariable);
}

void TChannel::SetName(const std::string& S) {
  // Zeroing the whole field supplies the terminating NUL, since at most 49 of the 50 bytes are
  // copied over it.
  std::memset(Name, 0, sizeof(Name));
  std::memcpy(Name, S.data(), std::min(S.size(), kChannelNameSize - 1));
}

std::string TChannel::NameText() const { return std::string(Name, strnlen(Name, kChannelNameSize)); }

// The variable stays at 0 for every check in TakeFormula, so "10/VALUE" stops there on a division
// by zero and its line is refused.
TChannelList::TChannelList() { FCalc.SetVariable(kFormulaVariable, 0.0); }

std::unique_ptr<TChannelList> TChannelList::Create(const std::string& FileName) {
  std::unique_ptr<TChannelList> list(new TChannelList());
  // Only the name shown in messages is cut; the file is opened by the full path.
  list->FileName = FileName.substr(0, kMaxFileName);
  list->FFromFile = true;
  list->ReadFile(FileName);
  return list;
}

std::unique_ptr<TChannelList> TChannelList::CreateEmpty(TEQUTable* Equates) {
  std::unique_ptr<TChannelList> list(new TChannelList());
  list->FEquates = Equates;
  return list;
}

// Returns false so that a caller can set the code and leave in one statement.
bool TChannelList::Fail(int32_t Code) {
  ErrorCode = Code;
  return false;
}

// Stops at the first bad line, and the records read before it stay in the list. Equates defined in
// the file live only while it is read, so a line can use just those known by the time it is
// parsed.
void TChannelList::ReadFile(const std::string& Path) {
  FOwnEquates = std::make_unique<TEQUTable>();
  FEquates = FOwnEquates.get();
  LineNo = 0;
  TOpenRead opened;
  const int fd = OpenRegularForReading(Path, opened);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (!f) {
    // A failed fdopen leaves the descriptor open, so it is closed here; after a successful one,
    // fclose closes it along with the stream.
    if (fd >= 0) ::close(fd);
    ErrorCode = opened == TOpenRead::NotFound     ? cleFileNotFound
                : opened == TOpenRead::NotRegular ? cleNotRegular
                : opened == TOpenRead::TooLarge   ? cleTooLarge
                                                  : cleReadError;
  } else {
    std::string raw;
    bool ok = true;
    for (;;) {
      TLineRead r = ReadBoundedLine(f, raw);
      if (r == TLineRead::End) break;
      if (r == TLineRead::Failed) {
        ok = Fail(cleReadError);
        break;
      }
      // Counted before the length check, so that the message for a line that is too long names
      // that line.
      LineNo++;
      if (r == TLineRead::TooLong) {
        ok = Fail(cleLongLine);
        break;
      }
      while (!raw.empty() && raw.back() == '\r') raw.pop_back();
      std::string comment;
      size_t semi = raw.find(';');
      if (semi != std::string::npos) {
        // Taken from the raw line, before upper-casing and blank removal, because it becomes the
        // channel's name and must keep its case and inner spaces.
        comment = Trim(raw.substr(semi + 1)).substr(0, kMaxCommentLength);
        raw.erase(semi);
      }
      std::string line = UpperNoBlanks(Trim(raw));
      // Blank lines and lines holding only a comment end up here; they are skipped but have been
      // counted.
      if (line.empty()) continue;
      if (!ParseFileLine(line, comment)) {
        ok = false;
        break;
      }
    }
    std::fclose(f);
    // On failure ErrorCode already holds the reason, set by Fail, and must not be overwritten.
    if (ok) ErrorCode = cleNone;
  }
  // The borrowed pointer goes before the table it points to; from then on Resolve returns its text
  // unchanged.
  FEquates = nullptr;
  FOwnEquates.reset();
}

// Shortens Line to the part before the first "=", so the field parsing that follows never sees the
// formula. A missing formula, or nothing after "=", succeeds with Formula empty. A formula that
// passes leaves its compiled steps in FCalc, where NewChannel picks them up.
bool TChannelList::TakeFormula(std::string& Line, std::string& Formula) {
  Formula.clear();
  size_t eq = Line.find('=');
  if (eq == std::string::npos) return true;
  Formula = Trim(Line.substr(eq + 1));
  Line.erase(eq);
  if (Formula.size() > kMaxExpressionLength) return Fail(cleLongExpression);
  if (!Formula.empty()) {
    FCalc.SetExpression(Formula);
    FCalc.Calculate();
    if (FCalc.GetError() != ceNone) return Fail(cleBadExpression);
  }
  return true;
}

std::string TChannelList::Resolve(const std::string& Text) const {
  return FEquates ? FEquates->Resolve(Text) : Text;
}

bool TChannelList::ReadWord(const std::string& Text, uint16_t& Value) {
  if (ParseChannelWord(Text, Value)) return true;
  BadText = Text.substr(0, kMaxFileName);
  return Fail(cleBadNumber);
}

// Equates are applied to the whole field first and then to each part of x[y], so a name may stand
// for the full form or for either number. "5[2]" gives 5 + 256 * 2 = 517; "255[255]" gives 65535,
// the highest accepted, and "256[255]" is refused. Without a closed pair of brackets the text must
// be a plain number.
bool TChannelList::ReadField(const std::string& Text, uint16_t& Value) {
  std::string res = Resolve(Text);
  size_t open = res.find('[');
  size_t close = open == std::string::npos ? std::string::npos : res.find(']', open + 1);
  if (close == std::string::npos) return ReadWord(res, Value);
  uint16_t x = 0, y = 0;
  if (!ReadWord(Resolve(res.substr(0, open)), x)) return false;
  if (!ReadWord(Resolve(res.substr(open + 1, close - open - 1)), y)) return false;
  // x + 256 * y must still be an address: a wrapped value names another channel.
  uint32_t v = static_cast<uint32_t>(x) + 256u * y;
  if (v > 0xFFFF) {
    BadText = res.substr(0, kMaxFileName);
    return Fail(cleBadNumber);
  }
  Value = static_cast<uint16_t>(v);
  return true;
}

// Must follow the TakeFormula call for the same line with no other formula checked between,
// because the compiled steps are copied from FCalc and not rebuilt from Formula. Callers look for
// a duplicate address beforehand; nothing here refuses one.
TChannel* TChannelList::NewChannel(const uint16_t* A, uint16_t DType, uint16_t Addr, const std::string& Formula) {
  auto ch = std::make_unique<TChannel>();
  ch->A1 = A[0];
  ch->A2 = A[1];
  ch->A3 = A[2];
  ch->A4 = A[3];
  ch->DType = DType;
  ch->Addr = Addr;
  ch->Expression = Formula;
  if (!Formula.empty()) ch->Formula = FCalc.Program();  // compiled by the check
  return Add(std::move(ch));
}

bool TChannelList::ParseFileLine(std::string Line, const std::string& Comment) {
  size_t equ = Line.find("<EQU>");
  if (equ != std::string::npos) {
    // Skips the five characters of "<EQU>". These lines are caught before the formula is cut off
    // and create no channel.
    FEquates->Add(Line.substr(0, equ), Line.substr(equ + 5));
    return true;
  }
  std::string formula;
  if (!TakeFormula(Line, formula)) return false;

  uint16_t a[4] = {};
  const char seps[4] = {'.', '.', '.', ':'};
  for (int i = 0; i < 4; i++) {
    size_t p = Line.find(seps[i]);
    if (p == std::string::npos) return Fail(cleBadLineFormat);
    if (!ReadWord(Line.substr(0, p), a[i])) return false;
    if (a[i] == 0) return Fail(cleZeroAddress);
    Line.erase(0, p + 1);
  }
  if (FindChannel(a[0], a[1], a[2], a[3])) return Fail(cleDuplicateAddress);

  // device number "," data type "," address ["," flag]
  std::string text[4];
  bool present[4] = {true, true, true, false};
  for (int i = 0; i < 2; i++) {
    size_t p = Line.find(',');
    if (p == std::string::npos) return Fail(cleBadLineFormat);
    text[i] = Line.substr(0, p);
    Line.erase(0, p + 1);
  }
  size_t p = Line.find(',');
  if (p == std::string::npos) {
    text[2] = Line;
  } else {
    text[2] = Line.substr(0, p);
    text[3] = Line.substr(p + 1);
    present[3] = !text[3].empty();
  }
  uint16_t v[4] = {};
  for (int i = 0; i < 4; i++) {
    // The flag is still read when present, so a malformed one fails the line although its value is
    // not used.
    if (present[i] && !ReadField(text[i], v[i])) return false;
  }

  TChannel* ch = NewChannel(a, v[1], v[2], formula);
  ch->DeviceNumber = v[0];
  ch->SetName(Comment);
  ch->ChangesOnly = true;  // the flag of a channel-file line has no effect
  return true;
}

TChannel* TChannelList::AddChannelLine(const std::string& Line) {
  // One list takes many '>' lines, so the code left by an earlier failure is cleared first.
  ErrorCode = cleNone;
  if (Line.empty() || Line[0] != '>') {
    Fail(cleBadLineFormat);
    return nullptr;
  }
  std::string s = Line.substr(1);
  std::string formula;
  if (!TakeFormula(s, formula)) return nullptr;

  // A1 "." A2 "." A3 "." A4 ":" DType "," Addr ["," Flag]
  const char seps[6] = {'.', '.', '.', ':', ',', ','};
  uint16_t v[7] = {};
  for (int i = 0; i < 7; i++) {
    std::string field;
    if (i < 6) {
      size_t p = s.find(seps[i]);
      if (p == std::string::npos) {
        if (i < 5) {
          Fail(cleBadLineFormat);
          return nullptr;
        }
        field = s;  // the device-side address may end the line
        s.clear();
      } else {
        field = s.substr(0, p);
        s.erase(0, p + 1);
      }
      if (field.empty()) {
        Fail(cleFieldMissed);
        return nullptr;
      }
    } else {
      field = s;
      if (field.empty()) break;  // no flag: 0
    }
    if (!ReadField(field, v[i])) return nullptr;
  }
  for (int i = 0; i < 4; i++) {
    if (v[i] == 0) {
      Fail(cleZeroAddress);
      return nullptr;
    }
  }
  if (FindChannel(v[0], v[1], v[2], v[3])) {
    Fail(cleDuplicateAddress);
    return nullptr;
  }
  TChannel* ch = NewChannel(v, v[4], v[5], formula);
  ch->DeviceNumber = kNoDeviceNumber;
  // A missing flag counts as 0 and gives true; any other number gives false.
  ch->ChangesOnly = v[6] == 0;
  return ch;
}

std::string TChannelList::ErrorText() const {
  const std::string line = IntToStr(LineNo);
  const bool full = FFromFile;
  switch (ErrorCode) {
    case cleNone:
      return "";
    case cleFileNotFound:
      return "File " + FileName + " not found";
    case cleNotRegular:
      return "File " + FileName + " is not a regular file";
    case cleTooLarge: return "File " + FileName + " is larger than 16 MB";
    case cleBadLineFormat:
      return full ? "Bad line format " + line + " in file " + FileName : "Bad line format";
    case cleBadNumber:
      return full ? "Bad format of number '" + BadText + "' at line " + line + " in file " + FileName
                  : "Bad format of number '" + BadText + "'";
    case cleReadError:
      return full ? "Error reading file " + FileName : "Unrecognize error";
    case cleDuplicateAddress:
      return full ? "Duplicate channel address at line " + line + " in file " + FileName
                  : "Duplicate channel address";
    case cleLongExpression:
      return full ? "Very long expression at line " + line + " in file " + FileName : "Very long expression";
    case cleBadExpression:
      return full ? "Failure at check of expression at line " + line + " in file " + FileName
                  : "Failure at check of expression";
    case cleFieldMissed:
      return full ? "Unrecognize error in file " + FileName : "The field is missed";
    case cleLongLine:
      return full ? LineTooLongText(FileName, LineNo) : "Line too long";
    case cleZeroAddress:
      return full ? "Zero address of channel not allowed at line " + line + " in file " + FileName
                  : "Zero address of channel not allowed";
    default:
      return full ? "Unrecognize error in file " + FileName : "Unrecognize error";
  }
}

TChannel* TChannelList::FindChannel(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4) const {
  auto it = FByAddress.find(AddressKey(A1, A2, A3, A4));
  return it == FByAddress.end() ? nullptr : it->second;
}

// The fourth word is all that remains after three dots, so "1.2.3.4.5" fails on the dot in "4.5".
// A malformed address and an unknown one both give nullptr.
TChannel* TChannelList::Get2(const std::string& Addr) const {
  uint16_t a[4] = {};
  std::string rest = Addr;
  for (int i = 0; i < 3; i++) {
    size_t p = rest.find('.');
    if (p == std::string::npos || !ParseChannelWord(rest.substr(0, p), a[i])) return nullptr;
    rest.erase(0, p + 1);
  }
  if (!ParseChannelWord(rest, a[3])) return nullptr;
  return FindChannel(a[0], a[1], a[2], a[3]);
}

void TChannelList::SendAll() {
  for (auto& ch : FItems) ch->DataChange = true;
}

int32_t TChannelList::CountOnState(int32_t S) const {
  int32_t n = 0;
  for (const auto& ch : FItems) {
    if (ch->State == S) n++;
  }
  return n;
}

// Channel must not be null. The vector may move its unique_ptrs as it grows, but not the records,
// so the pointers in FByAddress stay valid.
TChannel* TChannelList::Add(std::unique_ptr<TChannel> Channel) {
  FItems.push_back(std::move(Channel));
  TChannel* ch = FItems.back().get();
  FByAddress.emplace(AddressKey(ch->A1, ch->A2, ch->A3, ch->A4), ch);  // an earlier record keeps the address
  return ch;
}

// The index i must be below Count(). The key is computed while the record still exists; after the
// erase, gone is only compared, not read. If the map names another record for this address, it
// needs no change.
void TChannelList::Delete(size_t i) {
  const TChannel* gone = FItems[i].get();
  const uint64_t key = AddressKey(gone->A1, gone->A2, gone->A3, gone->A4);
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
  auto it = FByAddress.find(key);
  if (it == FByAddress.end() || it->second != gone) return;
  // The next record of the same address in list order takes its place.
  FByAddress.erase(it);
  for (const auto& ch : FItems) {
    if (AddressKey(ch->A1, ch->A2, ch->A3, ch->A4) == key) {
      FByAddress.emplace(key, ch.get());
      break;
    }
  }
}

void TChannelList::Clear() {
  FByAddress.clear();
  FItems.clear();
}

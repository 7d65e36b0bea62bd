/*
 * Loads a whole settings file into a list of records in the constructor, then answers look-ups
 * from that list alone. Section and key names are upper-cased both when stored and when asked for,
 * so case does not matter. The typed readers go through Find, which also marks what it matched;
 * the list of unknown keys is therefore meaningful only after all readers have run.
 */
#include "core/support/ini_file.h"

#include <unistd.h>

#include <cstdio>

#include "core/support/logger.h"
#include "core/support/text_stream.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

namespace {
constexpr size_t kMaxText = 255;

std::string Cut(std::string s) {
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}
}  // namespace

TIniFile::TIniFile(const std::string& FileName) : FFileName(FileName) {
  TOpenRead opened;
  const int fd = OpenRegularForReading(FileName, opened);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "r");
  if (!f) {
    // fdopen owns the descriptor only when it succeeds; after a failure it is still open and must
    // be closed here.
    if (fd >= 0) ::close(fd);
    FErrorCode = opened == TOpenRead::NotRegular ? ErrNotRegular
                 : opened == TOpenRead::TooLarge ? ErrTooLarge
                                                 : ErrNotFound;
    return;
  }
  std::string section;
  std::string line;
  for (;;) {
    // Counted before the read, so FLine already names the line a read error stops at. Records
    // stored before that line are kept.
    ++FLine;
    TLineRead r = ReadBoundedLine(f, line);
    if (r == TLineRead::TooLong) {
      FErrorCode = ErrLongLine;
      break;
    }
    if (r == TLineRead::Failed) {
      FErrorCode = ErrRead;
      break;
    }
    if (r == TLineRead::End) break;
    // The comment is cut off before any other parsing and quotes mean nothing: "Name=a;b" stores
    // "a".
    size_t semi = line.find(';');
    if (semi != std::string::npos) line.resize(semi);
    line = Trim(line);
    if (line.empty()) continue;
    size_t close = line.find(']');
    // Text after the bracket is ignored: "[Net] x" has its bracket at 4, so substr(1, 3) gives
    // "Net". Without a closing bracket the line is tried as a key line.
    if (line[0] == '[' && close != std::string::npos) {
      section = Cut(UpperCase(line.substr(1, close - 1)));
      continue;
    }
    // The first '=' splits: "A=b=c" gives key "A" and value "b=c". "A=" stores an empty value,
    // which ReadString returns instead of its default.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto rec = std::make_unique<TIniRecord>();
    rec->Section = section;
    rec->Key = Cut(UpperCase(Trim(line.substr(0, eq))));
    rec->Value = Cut(Trim(line.substr(eq + 1)));
    rec->Line = FLine;
    FItems.push_back(std::move(rec));
  }
  std::fclose(f);
}

std::string TIniFile::ErrorText() const {
  switch (FErrorCode) {
    case ErrNotFound:
      return "file '" + FFileName + "' not found";
    case ErrRead:
      return "error reading file '" + FFileName + "'";
    case ErrLongLine:
      return LineTooLongText(FFileName, FLine);
    case ErrNotRegular:
      return NotRegularText(FFileName);
    case ErrTooLarge: return TooLargeText(FFileName);
    // Also reached for ErrNone, so callers test ErrorCode first.
    default:
      return "unrecognize error in file '" + FFileName + "'";
  }
}

const TIniRecord* TIniFile::Find(const std::string& Section, const std::string& Key) const {
  std::string s = UpperCase(Section), k = UpperCase(Key);
  const TIniRecord* first = nullptr;
  for (auto& r : FItems)
    if (r->Section == s && r->Key == k) {
      // Written even though the look-up is const: threads sharing one object need a lock of their
      // own.
      r->Asked = true;
      if (!first) first = r.get();
    }
  return first;
}

// The pointers belong to FItems and are valid only as long as this object.
std::vector<const TIniRecord*> TIniFile::UnknownKeys() const {
  std::vector<const TIniRecord*> unknown;
  for (auto& r : FItems)
    if (!r->Asked) unknown.push_back(r.get());
  return unknown;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  const TIniRecord* r = Find(Section, Key);
  return r ? r->Value : Default;
}

namespace {

// Decimal only: an optional sign and digits, within 32 bits.
bool IniInteger(const std::string& v, int32_t& n) {
  size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  // Rejects "", "+" and "-", which have no digit.
  if (i == v.size()) return false;
  for (size_t j = i; j < v.size(); ++j)
    if (v[j] < '0' || v[j] > '9') return false;
  return TryStrToInt(v, n);
}

}  // namespace

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const {
  const TIniRecord* r = Find(Section, Key);
  int32_t n = 0;
  return r && IniInteger(r->Value, n) ? n : Default;
}

int32_t TIniFile::ReadNumber(const std::string& Section, const std::string& Key, int32_t Default,
                             const std::string& Used) const {
  const TIniRecord* r = Find(Section, Key);
  int32_t n = 0;
  // A missing key takes the default silently; only a value that is present but unusable, such as
  // "80x", is logged.
  if (!r) return Default;
  if (IniInteger(r->Value, n)) return n;
  LogOutOfRange("[" + Section + "]", Key, r->Value,
                (Used.empty() ? "default " + std::to_string(Default) : Used) + " used");
  return Default;
}

std::string TIniFile::KeyPlace(const std::string& Section, const std::string& Key) const {
  const TIniRecord* r = Find(Section, Key);
  if (!r) return "[" + Section + "] " + Key;
  return StrFmt("[%s] %s=%s at line %d file '%s'", Section.c_str(), Key.c_str(), r->Value.c_str(),
                static_cast<int>(r->Line), FFileName.c_str());
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  const TIniRecord* r = Find(Section, Key);
  // Any other value is false: "yes" gives false even when Default is true.
  return r ? r->Value == "1" : Default;
}

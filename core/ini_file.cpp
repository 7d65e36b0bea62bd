/*
 * Reads a whole ini file into memory in the constructor and answers lookups from the records kept
 * there. Section and key names are stored in upper case and lookups convert their arguments
 * likewise, so case matters only in values. A failed open or read is reported through FErrorCode,
 * and records gathered before a read error stay available.
 */
#include "core/ini_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr size_t kMaxText = 255;

std::string Cut(std::string s) {
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

// Removes leading and trailing characters below 33.
std::string TrimLow(const std::string& s) {
  // The casts matter where char is signed: bytes above 127 would be negative there and be trimmed
  // as if they were blanks.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) < 33) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) < 33) --e;
  return s.substr(b, e - b);
}

// Only the Latin letters change; other bytes of the code page stay.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

TIniFile::TIniFile(const std::string& FileName) : FFileName(FileName) {
  FILE* f = std::fopen(FileName.c_str(), "r");
  if (!f) {
    FErrorCode = ErrNotFound;
    return;
  }
  std::string section;
  std::string line;
  bool done = false;
  while (!done) {
    line.clear();
    // An int, so that EOF stays distinct from the byte 255.
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF) {
      if (std::ferror(f)) {
        FErrorCode = ErrRead;
        break;
      }
      // The loop ends only after this line is handled, so a last line without a line feed still
      // counts.
      done = true;
    }
    // A semicolon starts a comment anywhere, even inside a value: "A=1;2" stores "1".
    size_t semi = line.find(';');
    if (semi != std::string::npos) line.resize(semi);
    line = TrimLow(line);
    if (line.empty()) continue;
    size_t close = line.find(']');
    // Text after the bracket is ignored. A line with '[' but no ']' goes on to the key test below.
    if (line[0] == '[' && close != std::string::npos) {
      section = Cut(Upper(line.substr(1, close - 1)));
      continue;
    }
    // Only the first '=' separates: "a=b=c" gives key "A" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto rec = std::make_unique<TIniRecord>();
    rec->Section = section;
    rec->Key = Cut(Upper(TrimLow(line.substr(0, eq))));
    rec->Value = Cut(TrimLow(line.substr(eq + 1)));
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
    default:
      return "unrecognize error in file '" + FFileName + "'";
  }
}

const TIniRecord* TIniFile::Find(const std::string& Section, const std::string& Key) const {
  std::string s = Upper(Section), k = Upper(Key);
  // Of duplicate keys in a section, the first in the file wins.
  for (auto& r : FItems)
    if (r->Section == s && r->Key == k) return r.get();
  return nullptr;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  const TIniRecord* r = Find(Section, Key);
  return r ? r->Value : Default;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const {
  const TIniRecord* r = Find(Section, Key);
  if (!r) return Default;
  const std::string& v = r->Value;
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (i == v.size()) return Default;
  // strtoll alone would read "12ab" as 12; this check makes such a value give Default.
  for (size_t j = i; j < v.size(); ++j)
    if (v[j] < '0' || v[j] > '9') return Default;
  errno = 0;
  long long n = std::strtoll(v.c_str(), nullptr, 10);
  // "2147483648" fits a long long but not the result, so it gives Default as well.
  if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return Default;
  return static_cast<int32_t>(n);
}

// Default applies only to a missing key; a present value other than "1", such as "true", reads as
// false.
bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  const TIniRecord* r = Find(Section, Key);
  return r ? r->Value == "1" : Default;
}

// The daemon's own reader of ini-form configuration files: the whole file is
// read once into memory; look-ups by section and key take the first match.
// It never writes and never raises from its constructor: a missing or
// unreadable file is recorded in ErrorCode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TIniRecord {
  std::string Section;  // upper-cased
  std::string Key;      // upper-cased
  std::string Value;    // case kept
  int32_t Line = 0;     // 1-based line of the file
  // A reader looked the key up (the daemon knows it, whether its value
  // counted or not).
  mutable bool Asked = false;
};

class TIniFile {
 public:
  static constexpr int ErrNone = 0;
  static constexpr int ErrRead = 1;
  static constexpr int ErrNotFound = 2;
  static constexpr int ErrLongLine = 3;  // a line above kMaxLineBytes: reading stopped there
  static constexpr int ErrNotRegular = 4;  // a named pipe, a device or a directory: not read
  static constexpr int ErrTooLarge = 5;    // above kMaxSettingsFileBytes: not read

  explicit TIniFile(const std::string& FileName);
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  // 0 none, 1 read error, 2 file not found, 3 line too long, 4 not a
  // regular file, 5 above the size of a settings file.
  int ErrorCode() const { return FErrorCode; }
  // The message for ErrorCode with the file name filled in.
  std::string ErrorText() const;

  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // The value as a signed 32-bit decimal integer; Default when it is none.
  int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const;
  // ReadInteger for a setting the daemon runs with: a value given that is no
  // number gets Default and the warning line "[SECTION] KEY value is out of
  // range, default <Default> used" (Used in place of "default <Default>").
  int32_t ReadNumber(const std::string& Section, const std::string& Key, int32_t Default,
                     const std::string& Used = "") const;
  // Where a key is written, for a message about its value:
  // "[SECTION] KEY=value at line N file 'F'"; "[SECTION] KEY" when absent.
  std::string KeyPlace(const std::string& Section, const std::string& Key) const;
  // True exactly when the value is "1"; Default only when the key is missing.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

  // Looks the key up without reading it: a key the daemon knows, whose value
  // does not count in this configuration (the time-outs of a database not
  // used).
  void Known(const std::string& Section, const std::string& Key) const { Find(Section, Key); }

  // The key lines in file order.
  const std::vector<std::unique_ptr<TIniRecord>>& Items() const { return FItems; }
  // The key lines no reader looked up so far, in file order: keys the daemon
  // does not know (a slip in a name, a section it does not read).
  std::vector<const TIniRecord*> UnknownKeys() const;

 private:
  // The first record of the key; every record of it counts as looked up
  // (the later ones of a key given twice are known, only not taken).
  const TIniRecord* Find(const std::string& Section, const std::string& Key) const;

  std::string FFileName;
  std::vector<std::unique_ptr<TIniRecord>> FItems;
  int FErrorCode = ErrNone;
  int32_t FLine = 0;  // the line reading stopped at (ErrLongLine)
};

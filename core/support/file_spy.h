// Watches the daemon's configuration files and tells the main loop when one
// has changed and the change has settled: a change is reported by the check
// after the one that saw it, and only when the time did not move in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TFileSpyItem {
 public:
  explicit TFileSpyItem(const std::string& Name);

  // The file's current modification time in nanoseconds since 1970, -1 when
  // it does not exist.
  static int64_t FileTime(const std::string& Name);

  // One check: true when a change seen by the previous check is confirmed.
  bool Check();

  const std::string& Name() const { return FName; }
  int64_t StoredTime() const { return FFileTime; }
  bool Pending() const { return FPending; }

 private:
  int64_t FFileTime;
  std::string FName;
  bool FPending = false;
};

class TFileSpy {
 public:
  // Appends a file with its current time; the same file may be added twice.
  void Add(const std::string& FileName);
  // Checks the files in order and stops at the first that reports a change.
  bool Changed();
  // Forgets every file (before the files are added again at a reload).
  void Clear() { FItems.clear(); }

  const std::vector<std::unique_ptr<TFileSpyItem>>& Items() const { return FItems; }

 private:
  std::vector<std::unique_ptr<TFileSpyItem>> FItems;
};

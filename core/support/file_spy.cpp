/*
 * Detects changed files by polling: a Changed call compares modification times with the stored
 * ones, so a report needs two calls at least.
 */
#include "core/support/file_spy.h"

#include <sys/stat.h>

TFileSpyItem::TFileSpyItem(const std::string& Name) : FFileTime(FileTime(Name)), FName(Name) {}

int64_t TFileSpyItem::FileTime(const std::string& Name) {
  struct stat st;
  if (stat(Name.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool TFileSpyItem::Check() {
  int64_t t = FileTime(FName);
  if (FPending) {
    if (t == FFileTime) {
      FPending = false;
      return true;
    }
    FFileTime = t;  // still changing
    return false;
  }
  // A missing file starts nothing, and its old time stays stored for the comparison once it is
  // back.
  if (t != -1 && t != FFileTime) {
    FFileTime = t;
    FPending = true;
  }
  return false;
}

void TFileSpy::Add(const std::string& FileName) { FItems.push_back(std::make_unique<TFileSpyItem>(FileName)); }

bool TFileSpy::Changed() {
  for (auto& item : FItems)
    if (item->Check()) return true;
  return false;
}

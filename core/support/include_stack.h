// The include stack of the description parser: the description file and the
// files it includes read as one stream of lines. A pushed file is read to its
// end before reading goes back to the file that included it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/support/text_stream.h"

// One open file of the stack.
class TFileItem {
 public:
  // Opens FileName for reading; never raises (a failure is in ErrorText).
  explicit TFileItem(const std::string& AFileName);

  // One line through the stream; LineNumber counts it.
  void ReadLn(std::string& S, size_t MaxLength = kTextLineLength);
  // True when the file is not open or has no line left.
  bool Eof();

  std::string ErrorText;  // the last failure of this file; empty when none
  int32_t LineNumber = 0;
  std::string FileName;
  std::unique_ptr<TTextStream> Stream;  // owned; null when not opened
  bool Opened = false;
  // Not opened though it is there: no regular file, or above the size of a
  // settings file (ErrorText says which).
  bool Refused = false;
};

class TFileStack {
 public:
  explicit TFileStack(int32_t AMaxDepth) : MaxDepth(AMaxDepth) {}

  // Opens FileName on top of the stack. The caller tests ErrorText: a file
  // that cannot be opened, or MaxDepth files already open, leave the stack
  // unchanged with the reason there. An empty file is opened and dropped at
  // once without error.
  void Push(const std::string& FileName);
  // The next line of the top file that still has one; files that were read
  // to their end are dropped first. ErrorText is the file's; with nothing
  // left "Nothing to read" and S unchanged.
  void ReadLn(std::string& S, size_t MaxLength = kTextLineLength);
  // True when no open file has a line left.
  bool Eof();
  // Line number and file name of the line ReadLn returned last (0 and ""
  // with no file).
  int32_t CurrentLine() const;
  std::string CurrentFileName() const;
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Closes every file.
  void Clear() { FItems.clear(); }

  std::string ErrorText;
  bool Refused = false;  // the last Push found the file refused (ErrorText says why)
  int32_t MaxDepth;

 private:
  std::vector<std::unique_ptr<TFileItem>> FItems;  // owned; the last is the top
};

// The stack as the device list holds it (depth 8 for description files).
class TIncludeStack : public TFileStack {
 public:
  using TFileStack::TFileStack;
};

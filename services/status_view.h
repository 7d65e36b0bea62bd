// The operator's console status views (commands dout[n], cs[n], cout with -u
// and -x): one status file, read under its semaphore, printed as text, and by
// default redrawn every 2 s until the operator presses ENTER.
#pragma once

#include <string>

#include "services/status_files.h"

// Modes of ShowStatus.
constexpr int ViewDevices = 0;   // device statistics and device table
constexpr int ViewChannels = 1;  // channel table
constexpr int ViewLink = 2;      // link connection
constexpr int ViewRaw = 3;       // the file's lines as they are

// Where the viewer prints and how it learns of a key press.
class TStatusConsole {
 public:
  virtual ~TStatusConsole() = default;
  virtual void Write(const std::string& Text) = 0;
  // True when input arrives within Ms milliseconds (the input stays unread).
  virtual bool WaitKey(int Ms) = 0;
};

// Standard output and standard input.
class TStdConsole : public TStatusConsole {
 public:
  void Write(const std::string& Text) override;
  bool WaitKey(int Ms) override;
};

// Shows the file FileName (guarded by semaphore Index) in Mode, once when
// OneShot, else every 2 s until input arrives. Each view first looks whether
// a daemon holds the pid file: when none does ("kelva not running..."),
// files a killed daemon left are never shown as current.
void ShowStatus(const std::string& FileName, int Mode, bool OneShot, int Index);
void ShowStatus(const std::string& FileName, int Mode, bool OneShot, int Index, TStatusConsole& Console,
                int WaitMs = StatusReadWaitMs);
// The text of one view.
std::string StatusView(const std::string& FileName, int Mode, bool OneShot, int Index,
                       int WaitMs = StatusReadWaitMs);

// Screen helpers.
// Unless OneShot: clear the screen, "Press ENTER for break. Current date and
// time:" with the local time, and an empty line. Empty when OneShot.
std::string MonitorHeader(bool OneShot);
// Text followed by blanks up to Width; a longer text is kept whole.
std::string PadRight(const std::string& Text, size_t Width);
const char* BoolText(bool B);  // "TRUE" / "FALSE"
const char* DeviceStateName(int State);
// True when standard input becomes readable within Ms milliseconds.
bool WaitKey(int Ms);

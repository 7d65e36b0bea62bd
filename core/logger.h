// The process-wide log: the system log (default), the daemon's own log file,
// or nothing. Any thread may call Log; lines never interleave.
#pragma once

#include <syslog.h>  // LOG_EMERG .. LOG_DEBUG: the priorities 0 .. 7

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

constexpr const char* KELVA_VERSION = "Version 2.90 [linux x86]";

class TSystemLogger {
 public:
  // Mode 0: own log file; 1: system log; 2: no output.
  TSystemLogger(int Mode, const std::string& Ident, const std::string& FileName);
  ~TSystemLogger();
  TSystemLogger(const TSystemLogger&) = delete;
  TSystemLogger& operator=(const TSystemLogger&) = delete;

  void Write(int Priority, const std::string& Msg);
  bool IsOpen() const { return FOpen; }
  int Mode() const { return FMode; }

  // Builds the log-file line (without the line feed) as Write does in mode 0.
  static std::string FileLine(const std::string& Ident, int Pid, double Time, int Priority, const std::string& Msg);

 private:
  std::mutex FLock;
  int FMode;
  std::string FIdent;
  std::string FSyslogIdent;  // must outlive openlog
  FILE* FFile = nullptr;
  bool FOpen = false;
};

// Replaces the global logger and logs "logger started, Version 2.90 [linux x86]".
void StartLogger(int Mode, const std::string& Ident, const std::string& FileName);
// Frees the global logger (at process end).
void StopLogger();
// Writes one message at a priority 0 .. 7; nothing while no logger exists.
void Log(int Priority, const std::string& Msg);
// Hexadecimal dump, 21 bytes per line: "DUMP[n] 01 02 ... ".
void LogHexDump(int Level, const uint8_t* Buf, int Size);

// Test seam: the call that hands a message to the system log. By default it
// is syslog(Priority, Format, Msg); the logger always passes the fixed format
// "%s" so that a "%" inside a message reaches the system log unchanged.
using TSyslogCall = void (*)(int Priority, const char* Format, const char* Msg);
// Installs a replacement; nullptr restores syslog.
void SetSyslogCall(TSyslogCall Call);

// Test seam: while a capture exists, every Log call is also recorded in it
// (whether or not a logger was started).
struct TLogLine {
  int Priority;
  std::string Text;
};

class TLogCapture {
 public:
  TLogCapture();
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  std::vector<TLogLine> Lines() const;
  std::vector<std::string> Texts() const;
  bool Contains(const std::string& text) const;
  bool Contains(int priority, const std::string& text) const;
  size_t Count(const std::string& text) const;
  void Clear();

  void Add(int Priority, const std::string& Msg);

 private:
  mutable std::mutex FLock;
  std::vector<TLogLine> FLines;
};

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

  // Writes one line. In file mode the file is flushed after it unless Flush
  // is false; such a line waits in the file's buffer until the next flushed
  // line, a full buffer or Flush.
  void Write(int Priority, const std::string& Msg, bool Flush = true);
  // Writes out lines left in the file's buffer.
  void Flush();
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
  bool FUnflushed = false;  // lines wait in FFile's buffer
};

// Replaces the global logger and logs "logger started, Version 2.90 [linux x86]".
void StartLogger(int Mode, const std::string& Ident, const std::string& FileName);
// Frees the global logger (at process end).
void StopLogger();
// Writes one message at a priority 0 .. 7; nothing while no logger exists.
void Log(int Priority, const std::string& Msg);
// Writes one message like Log without flushing the log file after it: for
// lines that come at a high rate (the HTTP access lines). The line reaches the
// file with the next Log line, when the file's buffer fills, or at FlushLog;
// whoever writes such lines calls FlushLog at least once a second.
void LogBuffered(int Priority, const std::string& Msg);
// Writes out the lines LogBuffered left in the log file's buffer.
void FlushLog();
// The warning line of a setting whose value is not taken as written:
// "<Who> <Key> <Value> is out of range, <Tail>" (Who names the device or the
// section, Tail what is used: "default 3000 used").
void LogOutOfRange(const std::string& Who, const std::string& Key, const std::string& Value, const std::string& Tail);
// While one exists, the lines its thread writes through Log go nowhere:
// for work done only to see whether it would succeed (the check of a
// changed configuration), whose own steps the log must not show twice.
class TLogMute {
 public:
  TLogMute();
  ~TLogMute();
  TLogMute(const TLogMute&) = delete;
  TLogMute& operator=(const TLogMute&) = delete;

 private:
  bool FWas;
};
// Hexadecimal dump, 21 bytes per line: "DUMP[n] 01 02 ... "; the HideLen
// bytes from HideFrom (a secret) show as "**".
void LogHexDump(int Level, const uint8_t* Buf, int Size, int HideFrom = 0, int HideLen = 0);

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

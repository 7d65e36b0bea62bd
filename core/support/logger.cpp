/*
 * Passes log lines from any thread to the live captures and then to the one global logger, unless
 * the calling thread is muted. The logger formats and writes under its own mutex, to a file or the
 * system log. The pointer to the global logger has no lock, so starting and stopping must not
 * overlap with logging in other threads.
 */
#include "core/support/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"

namespace {
std::unique_ptr<TSystemLogger> gLogger;
std::mutex gCaptureLock;
std::vector<TLogCapture*> gCaptures;

// syslog takes variable arguments, so this wrapper gives it the fixed signature of TSyslogCall.
void RealSyslog(int Priority, const char* Format, const char* Msg) { syslog(Priority, Format, Msg); }
std::atomic<TSyslogCall> gSyslogCall{RealSyslog};

const char* LevelWord(int Priority) {
  static const char* words[8] = {"Emerg: ", "Alert: ", "Critical: ", "Error: ",
                                 "Warning: ", "Notice: ", "Info: ", "Debug: "};
  return (Priority >= 0 && Priority <= 7) ? words[Priority] : "";
}
}  // namespace

TSystemLogger::TSystemLogger(int Mode, const std::string& Ident, const std::string& FileName)
    : FMode(Mode), FIdent(Ident.substr(0, 255)) {
  if (FMode == 0) {
    FFile = std::fopen(FileName.c_str(), "a");
    FOpen = FFile != nullptr;
  } else {
    // Modes without a file have nothing that can fail to open.
    FOpen = true;
  }
}

TSystemLogger::~TSystemLogger() {
  if (FFile) std::fclose(FFile);
  // openlog kept a pointer into FSyslogIdent, so the log is closed before that string is
  // destroyed.
  if (FMode == 1) closelog();
}

std::string TSystemLogger::FileLine(const std::string& Ident, int Pid, double Time, int Priority,
                                    const std::string& Msg) {
  std::string text = std::string(LevelWord(Priority)) + Msg;
  // The limit covers the level word and the message, not the prefix: "Warning: " takes 9 bytes and
  // leaves 246. A full line looks like "srv[812]:05-03-24 14:07:09.042>Error: text".
  if (text.size() > 255) text.resize(255);
  TDateParts p = DecodeDateTime(Time);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02u-%02u-%02u %02u:%02u:%02u.%03u", p.Day, p.Month, p.Year % 100, p.Hour,
                p.Min, p.Sec, p.MSec);
  return Ident + "[" + std::to_string(Pid) + "]:" + stamp + ">" + text;
}

void TSystemLogger::Write(int Priority, const std::string& Msg, bool Flush) {
  std::lock_guard<std::mutex> g(FLock);
  try {
    if (FMode == 0) {
      if (!FFile) return;
      std::string line = FileLine(FIdent, static_cast<int>(getpid()), Now(), Priority, Msg) + "\n";
      std::fwrite(line.data(), 1, line.size(), FFile);
      if (Flush) std::fflush(FFile);
      // A flush also writes out earlier buffered lines, so after one nothing is waiting.
      FUnflushed = !Flush;
    } else if (FMode == 1) {
      // Rebuilt for each line so that a forked child logs its own pid. The assignment may move the
      // text openlog points to, so openlog must follow before the next syslog call.
      FSyslogIdent = FIdent + "[" + std::to_string(getpid()) + "]";
      openlog(FSyslogIdent.c_str(), LOG_NDELAY, LOG_DAEMON);
      std::string text = Msg.substr(0, 254);
      gSyslogCall.load()(Priority, "%s", text.c_str());
    }
  } catch (...) {
    // a failing log line is never reported
  }
}

void TSystemLogger::Flush() {
  std::lock_guard<std::mutex> g(FLock);
  if (FFile && FUnflushed) std::fflush(FFile);
  FUnflushed = false;
}

void SetSyslogCall(TSyslogCall Call) { gSyslogCall.store(Call ? Call : RealSyslog); }

void StartLogger(int Mode, const std::string& Ident, const std::string& FileName) {
  // The new logger is built before the old one is freed. The old one's closelog still comes before
  // the new one's first openlog, which happens only in Write.
  gLogger = std::make_unique<TSystemLogger>(Mode, Ident, FileName);
  Log(LOG_INFO, std::string("logger started, ") + KELVA_VERSION);
}

void StopLogger() { gLogger.reset(); }

namespace {
thread_local bool gMuted = false;

void WriteLog(int Priority, const std::string& Msg, bool Flush) {
  if (gMuted) return;
  {
    // Held during Add, so a capture cannot be destroyed while a line is being stored in it. The
    // order is this lock first, then the capture's own.
    std::lock_guard<std::mutex> g(gCaptureLock);
    for (TLogCapture* c : gCaptures) c->Add(Priority, Msg);
  }
  if (gLogger) gLogger->Write(Priority, Msg, Flush);
}
}  // namespace

// The former state is kept so that mutes nest: an inner one restores true, and only the outermost
// lets lines through again.
TLogMute::TLogMute() : FWas(gMuted) { gMuted = true; }

TLogMute::~TLogMute() { gMuted = FWas; }

void Log(int Priority, const std::string& Msg) { WriteLog(Priority, Msg, true); }

void LogBuffered(int Priority, const std::string& Msg) { WriteLog(Priority, Msg, false); }

void LogOutOfRange(const std::string& Who, const std::string& Key, const std::string& Value, const std::string& Tail) {
  Log(LOG_WARNING, Who + " " + Key + " " + Value + " is out of range, " + Tail);
}

void FlushLog() {
  if (gLogger) gLogger->Flush();
}

void LogHexDump(int Level, const uint8_t* Buf, int Size, int HideFrom, int HideLen) {
  if (Size <= 0 || !Buf) return;
  static const char hex[] = "0123456789ABCDEF";
  std::string line;
  int n = 0;
  for (int i = 0; i < Size; ++i) {
    if (i >= HideFrom && i < HideFrom + HideLen) {
      line += "**";
    } else {
      line += hex[Buf[i] >> 4];
      line += hex[Buf[i] & 0x0F];
    }
    line += ' ';
    // Each byte adds 3 characters: 20 bytes make 60, which is not enough, and the 21st makes 63
    // and ends the line. A dump of 50 bytes gives lines of 21, 21 and 8.
    if (line.size() > 60) {
      Log(Level, "DUMP[" + std::to_string(n) + "] " + line);
      ++n;
      line.clear();
    }
  }
  if (!line.empty()) Log(Level, "DUMP[" + std::to_string(n) + "] " + line);
}

TLogCapture::TLogCapture() {
  std::lock_guard<std::mutex> g(gCaptureLock);
  // Registered by address, so the object must stay in place until its destructor removes it.
  gCaptures.push_back(this);
}

TLogCapture::~TLogCapture() {
  std::lock_guard<std::mutex> g(gCaptureLock);
  gCaptures.erase(std::remove(gCaptures.begin(), gCaptures.end(), this), gCaptures.end());
}

void TLogCapture::Add(int Priority, const std::string& Msg) {
  std::lock_guard<std::mutex> g(FLock);
  FLines.push_back({Priority, Msg});
}

std::vector<TLogLine> TLogCapture::Lines() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLines;
}

std::vector<std::string> TLogCapture::Texts() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<std::string> r;
  for (auto& l : FLines) r.push_back(l.Text);
  return r;
}

// Matches whole texts, not parts of them. Count takes the lock; taking it here as well would
// deadlock, as the mutex is not recursive.
bool TLogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

bool TLogCapture::Contains(int priority, const std::string& text) const {
  std::lock_guard<std::mutex> g(FLock);
  for (auto& l : FLines)
    if (l.Priority == priority && l.Text == text) return true;
  return false;
}

size_t TLogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> g(FLock);
  size_t n = 0;
  for (auto& l : FLines)
    if (l.Text == text) ++n;
  return n;
}

void TLogCapture::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FLines.clear();
}

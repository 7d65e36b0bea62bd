// A text file read line by line and appended to line by line. Lines end with
// LF; CR bytes are dropped when reading and never written. Reading goes
// through the stream's own block buffer: a line costs no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/rtl/exception.h"

// The file could not be opened or created; the message names the file.
class EFileStreamError : public Exception {
 public:
  using Exception::Exception;
};

// A file to read is no regular file (a named pipe, a device, a directory).
class ENotRegularFile : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

// A file to read is above kMaxSettingsFileBytes.
class ETooLargeFile : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

// How opening a file to read went.
enum class TOpenRead {
  Opened,
  NotFound,    // no such file (ENOENT, ENOTDIR)
  NotRegular,  // a named pipe, a device or a directory stands in its place
  TooLarge,    // a settings file above kMaxSettingsFileBytes
  Failed,      // any other failure; errno tells it
};

// No site needs a settings file (main configuration, description, include or
// channel file) above 16 MB; a larger one is refused before it is read, so a
// file named by mistake neither holds the load for minutes nor fills the
// memory.
constexpr int64_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

// Opens a file the daemon reads its settings from (the main configuration,
// description, include and channel files) for reading, never blocking: the
// open does not wait for a writer of a named pipe, and anything but a regular
// file is refused. The descriptor (closed on exec), or -1 with the reason in
// Result.
// A file above kMaxSettingsFileBytes is refused (TooLarge).
int OpenRegularForReading(const std::string& FileName, TOpenRead& Result);
// Opens FileName with Flags (O_CREAT creates it with mode 0644) the same way:
// never blocking, closed on exec, a regular file only; a directory in its
// place is NotRegular too. -1 with the reason in Result and errno.
int OpenRegularFile(const std::string& FileName, int Flags, TOpenRead& Result);
// "file '<FileName>' is not a regular file"
std::string NotRegularText(const std::string& FileName);
// "file '<FileName>' is larger than 16 MB"
std::string TooLargeText(const std::string& FileName);

// No reader keeps more than this of one line (the bytes before its LF, a CR
// included): a longer line ends the reading of its file, so a file without
// line ends (/dev/zero, a binary file named by mistake) never fills the
// memory.
constexpr size_t kMaxLineBytes = 65536;

// A line longer than kMaxLineBytes.
class ELineTooLong : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

// "line <Line> of file '<FileName>' is longer than 65536 bytes"
std::string LineTooLongText(const std::string& FileName, int64_t Line);

// Reads one line of F up to its LF (not stored; CR bytes are kept) into
// Line, holding at most kMaxLineBytes + 1 bytes of it.
enum class TLineRead {
  Line,     // a line (the last one may end without LF)
  End,      // nothing was left
  Failed,   // a read error
  TooLong,  // the line has more than kMaxLineBytes bytes; reading stopped in it
};
TLineRead ReadBoundedLine(std::FILE* F, std::string& Line);

enum class TTextStreamMode {
  Read,       // an existing file, reading only; others may have it open too
  ReadWrite,  // an existing file, reading and appending
  Create,     // a new empty file; an existing file of that name is replaced
};

constexpr size_t kTextLineLength = 255;  // the longest line ReadLn keeps by default
constexpr size_t kNoLineLimit = 0;       // ReadLn keeps the whole line

class TTextStream {
 public:
  // Raises EFileStreamError when the file cannot be opened (or created);
  // ENotRegularFile when an existing file to read is no regular file (the
  // open never blocks on it); ETooLargeFile when a file opened with Read is
  // above kMaxSettingsFileBytes (only settings files are read that way).
  TTextStream(const std::string& FileName, TTextStreamMode Mode);
  ~TTextStream();
  TTextStream(const TTextStream&) = delete;
  TTextStream& operator=(const TTextStream&) = delete;

  // Reads up to and including the next LF (or to the end). CR and LF are not
  // stored; bytes past MaxLength are consumed and dropped (kNoLineLimit keeps
  // them all). At the end S holds what was read, possibly nothing. A read
  // failure raises EFileStreamError; a line of more than kMaxLineBytes bytes
  // raises ELineTooLong as soon as its limit is passed.
  void ReadLn(std::string& S, size_t MaxLength = kTextLineLength);
  // True when the position is at or beyond the size of the file (EOF). The
  // size is asked of the system only when the position reaches the size
  // seen last.
  bool Eof();
  // Moves to the end unless already there and writes S and one LF.
  void WriteLn(const std::string& S);

  int64_t Position();
  int64_t Size();

 private:
  // Reads the next block into the buffer; false at the end of the file.
  bool Fill();

  int FFd = -1;
  std::string FFileName;
  std::unique_ptr<char[]> FBuf;  // read-ahead block, made at the first read
  size_t FBufPos = 0;            // next unread byte in FBuf
  size_t FBufLen = 0;            // bytes in FBuf
  int64_t FBufStart = 0;         // file offset of FBuf[0]
  int64_t FSize = 0;             // the file's size as last seen
};

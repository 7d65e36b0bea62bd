#include "core/support/text_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kReadBlock = 64 * 1024;

// Opens a file without blocking (a named pipe without a writer would hold
// open() for good) and keeps it only when it is a regular file of at most
// MaxBytes (0: any size). errno stays that of the failure.
int OpenRegular(const std::string& FileName, int Flags, TOpenRead& Result, int64_t MaxBytes = 0) {
  int fd = ::open(FileName.c_str(), Flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    Result = errno == ENOENT || errno == ENOTDIR ? TOpenRead::NotFound
             : errno == EISDIR                   ? TOpenRead::NotRegular
                                                 : TOpenRead::Failed;
    return -1;
  }
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode) || (MaxBytes > 0 && st.st_size > MaxBytes)) {
    const int err = errno;
    ::close(fd);
    Result = !known ? TOpenRead::Failed : !S_ISREG(st.st_mode) ? TOpenRead::NotRegular : TOpenRead::TooLarge;
    errno = err;
    return -1;
  }
  // Reads of a regular file never wait; the flag is dropped all the same so
  // the descriptor behaves as an ordinary one.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Result = TOpenRead::Opened;
  return fd;
}

}  // namespace

int OpenRegularForReading(const std::string& FileName, TOpenRead& Result) {
  return OpenRegular(FileName, O_RDONLY, Result, kMaxSettingsFileBytes);
}

int OpenRegularFile(const std::string& FileName, int Flags, TOpenRead& Result) {
  return OpenRegular(FileName, Flags, Result);
}

std::string NotRegularText(const std::string& FileName) { return "file '" + FileName + "' is not a regular file"; }

std::string TooLargeText(const std::string& FileName) { return "file '" + FileName + "' is larger than 16 MB"; }

TTextStream::TTextStream(const std::string& FileName, TTextStreamMode Mode) : FFileName(FileName) {
  if (Mode == TTextStreamMode::Create) {
    FFd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } else {
    TOpenRead result;
    const bool read = Mode == TTextStreamMode::Read;
    FFd = OpenRegular(FileName, read ? O_RDONLY : O_RDWR, result, read ? kMaxSettingsFileBytes : 0);
    if (result == TOpenRead::NotRegular) throw ENotRegularFile(NotRegularText(FileName));
    if (result == TOpenRead::TooLarge) throw ETooLargeFile(TooLargeText(FileName));
  }
  if (FFd < 0) {
    const char* verb = Mode == TTextStreamMode::Create ? "Unable to create file" : "Unable to open file";
    throw EFileStreamError(std::string(verb) + " \"" + FileName + "\": " + std::strerror(errno));
  }
  FSize = Size();
}

TTextStream::~TTextStream() {
  if (FFd >= 0) ::close(FFd);
}

bool TTextStream::Fill() {
  if (!FBuf) FBuf = std::make_unique<char[]>(kReadBlock);
  FBufStart += static_cast<int64_t>(FBufLen);
  FBufPos = FBufLen = 0;
  for (;;) {
    ssize_t n = ::read(FFd, FBuf.get(), kReadBlock);
    if (n > 0) {
      FBufLen = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      // The end as the file is now: Eof asks the system again, as the file
      // may have shrunk or may still grow.
      FSize = FBufStart;
      return false;
    }
    if (errno != EINTR) throw EFileStreamError("Read error on file \"" + FFileName + "\"");
  }
}

std::string LineTooLongText(const std::string& FileName, int64_t Line) {
  return "line " + std::to_string(Line) + " of file '" + FileName + "' is longer than " +
         std::to_string(kMaxLineBytes) + " bytes";
}

TLineRead ReadBoundedLine(std::FILE* F, std::string& Line) {
  Line.clear();
  int c;
  while ((c = std::fgetc(F)) != EOF && c != '\n') {
    if (Line.size() == kMaxLineBytes) return TLineRead::TooLong;
    Line.push_back(static_cast<char>(c));
  }
  if (c == EOF && std::ferror(F)) return TLineRead::Failed;
  return c == EOF && Line.empty() ? TLineRead::End : TLineRead::Line;
}

void TTextStream::ReadLn(std::string& S, size_t MaxLength) {
  S.clear();
  for (size_t bytes = 0;;) {
    if (FBufPos == FBufLen && !Fill()) return;
    const char* start = FBuf.get() + FBufPos;
    const size_t avail = FBufLen - FBufPos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    const size_t take = lf ? static_cast<size_t>(lf - start) : avail;
    for (size_t i = 0; i < take; ++i, ++bytes) {
      if (bytes == kMaxLineBytes)
        throw ELineTooLong("Line longer than " + std::to_string(kMaxLineBytes) + " bytes in file \"" + FFileName + "\"");
      const char c = start[i];
      if (c == '\r') continue;
      if (MaxLength == kNoLineLimit || S.size() < MaxLength) S.push_back(c);
    }
    FBufPos += take;
    if (lf) {
      ++FBufPos;  // the LF itself
      return;
    }
  }
}

int64_t TTextStream::Position() { return FBufStart + static_cast<int64_t>(FBufPos); }

int64_t TTextStream::Size() {
  struct stat st {};
  if (fstat(FFd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool TTextStream::Eof() {
  // The size seen last answers while the position is below it; only at that
  // size is the system asked again (the file may have grown).
  if (Position() < FSize) return false;
  FSize = Size();
  return Position() >= FSize;
}

void TTextStream::WriteLn(const std::string& S) {
  std::string line = S;
  line.push_back('\n');
  off_t end = ::lseek(FFd, 0, SEEK_END);
  bool ok = end >= 0;
  size_t done = 0;
  while (ok && done < line.size()) {
    ssize_t n = ::write(FFd, line.data() + done, line.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      ok = false;
  }
  if (!ok) {
    // Reading goes on from the system's position.
    off_t at = ::lseek(FFd, 0, SEEK_CUR);
    FBufStart = at < 0 ? 0 : static_cast<int64_t>(at);
    FBufPos = FBufLen = 0;
    throw EFileStreamError("Write error on file \"" + FFileName + "\"");
  }
  // Writing moved to the end: what was read ahead is dropped.
  FBufStart = static_cast<int64_t>(end) + static_cast<int64_t>(done);
  FBufPos = FBufLen = 0;
  if (FBufStart > FSize) FSize = FBufStart;
}

/*
 * Reads and appends text lines through a C stdio stream that the object opens in its constructor
 * and closes in its destructor. Reading and writing share the stream's one position: ReadLn
 * advances it, WriteLn moves it to the end, and Eof compares it with the current size.
 * ReadBoundedLine does a similar bounded read on a stream owned by the caller, but reports by
 * result code instead of raising.
 */
#include "core/text_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

TTextStream::TTextStream(const std::string& FileName, TTextStreamMode Mode) : FFileName(FileName) {
  // Only "w+b" creates or empties a file; "rb" and "r+b" fail when it does not exist.
  const char* how = Mode == TTextStreamMode::Read ? "rb" : Mode == TTextStreamMode::ReadWrite ? "r+b" : "w+b";
  FFile = std::fopen(FileName.c_str(), how);
  if (FFile == nullptr) {
    const char* verb = Mode == TTextStreamMode::Create ? "Unable to create file" : "Unable to open file";
    throw EFileStreamError(std::string(verb) + " \"" + FileName + "\": " + std::strerror(errno));
  }
}

TTextStream::~TTextStream() {
  if (FFile != nullptr) std::fclose(FFile);
}

std::string LineTooLongText(const std::string& FileName, int64_t Line) {
  return "line " + std::to_string(Line) + " of file '" + FileName + "' is longer than " +
         std::to_string(kMaxLineBytes) + " bytes";
}

TLineRead ReadBoundedLine(std::FILE* F, std::string& Line) {
  Line.clear();
  int c;
  while ((c = std::fgetc(F)) != EOF && c != '\n') {
    // Tested only once a further byte other than LF has arrived, so a line of exactly
    // kMaxLineBytes is accepted. The byte that breaks the limit is consumed but not stored.
    if (Line.size() == kMaxLineBytes) return TLineRead::TooLong;
    Line.push_back(static_cast<char>(c));
  }
  if (c == EOF && std::ferror(F)) return TLineRead::Failed;
  // An empty line ended by LF is a Line; End needs both the end of the file and no bytes read.
  return c == EOF && Line.empty() ? TLineRead::End : TLineRead::Line;
}

void TTextStream::ReadLn(std::string& S, size_t MaxLength) {
  S.clear();
  // bytes counts what is consumed, including CR and bytes past MaxLength, so the limit holds even
  // when S stays short.
  for (size_t bytes = 0;; ++bytes) {
    int c = std::fgetc(FFile);
    if (c == EOF) {
      if (std::ferror(FFile)) {
        // Without this the error flag would stay set and a later normal end of file would be taken
        // for a read error.
        std::clearerr(FFile);
        throw EFileStreamError("Read error on file \"" + FFileName + "\"");
      }
      std::clearerr(FFile);  // the file may still grow
      return;
    }
    if (c == '\n') return;
    if (bytes == kMaxLineBytes)
      throw ELineTooLong("Line longer than " + std::to_string(kMaxLineBytes) + " bytes in file \"" + FFileName + "\"");
    if (c == '\r') continue;
    if (MaxLength == kNoLineLimit || S.size() < MaxLength) S.push_back(static_cast<char>(c));
  }
}

int64_t TTextStream::Position() { return static_cast<int64_t>(std::ftell(FFile)); }

int64_t TTextStream::Size() {
  // fstat sees only what has reached the descriptor, so buffered output goes out first.
  std::fflush(FFile);
  struct stat st {};
  if (fstat(fileno(FFile), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool TTextStream::Eof() { return Position() >= Size(); }

// Afterwards the position is the end of the file, so lines not yet read are passed over by the
// next ReadLn. The closing flush also allows reading to follow writing on the same stream.
void TTextStream::WriteLn(const std::string& S) {
  // Switching from reading to writing needs a seek; it also moves to the end.
  if (std::fseek(FFile, 0, SEEK_END) != 0 || std::fwrite(S.data(), 1, S.size(), FFile) != S.size() ||
      std::fputc('\n', FFile) == EOF || std::fflush(FFile) != 0) {
    std::clearerr(FFile);
    throw EFileStreamError("Write error on file \"" + FFileName + "\"");
  }
}

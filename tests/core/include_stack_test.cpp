/*
 * Tests reading and writing of text lines at three levels: a single stream, a file item that
 * counts lines, and a stack of files that lets an include be read in the middle of its includer.
 * The stack reports failure through ErrorText, whereas the stream throws. Files are made in a
 * temporary directory for each test.
 */
#include "core/support/include_stack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/support/text_stream.h"
#include "platform/rtl/format.h"
#include "tests/support/temp_dir.h"

namespace {

std::string ReadAll(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> ReadLines(const std::string& Path, size_t MaxLength = kTextLineLength) {
  TTextStream stream(Path, TTextStreamMode::Read);
  std::vector<std::string> lines;
  while (!stream.Eof()) {
    // The old content shows that ReadLn replaces the string, also when the line is empty.
    std::string s = "junk";
    stream.ReadLn(s, MaxLength);
    lines.push_back(s);
  }
  return lines;
}

struct TReadCase {
  const char* Name;
  std::string Content;
  std::vector<std::string> Lines;
};

class TextStreamRead : public ::testing::TestWithParam<TReadCase> {};

TEST_P(TextStreamRead, YieldsTheLines) {
  TTempDir dir;
  EXPECT_EQ(ReadLines(dir.Write("f.txt", GetParam().Content)), GetParam().Lines);
}

// A CR is dropped wherever it stands, so "a\rb" reads as "ab". Of a line above the limit the first
// 255 bytes are kept and the rest is skipped: the next read gives "next", not the remaining 45
// characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextStreamRead,
    ::testing::Values(TReadCase{"EndsWithLF", "a\nb\n", {"a", "b"}}, TReadCase{"LastLineWithoutLF", "a\nb", {"a", "b"}},
                      TReadCase{"CRLFIsEmptyLine", "\r\n", {""}},
                      TReadCase{"CRInsideDropped", "a\rb\r\nc\n", {"ab", "c"}},
                      TReadCase{"EmptyLines", "\n\nx", {"", "", "x"}}, TReadCase{"EmptyFile", "", {}},
                      TReadCase{"LongLineCut", std::string(300, 'x') + "\nnext\n", {std::string(255, 'x'), "next"}},
                      TReadCase{"Windows1251Bytes", "\xC4\xE2\xE5\xF0\xFC\n", {"\xC4\xE2\xE5\xF0\xFC"}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(TextStream, WholeLineWithoutLimit) {
  TTempDir dir;
  std::string p = dir.Write("f.txt", std::string(300, 'y') + "\n");
  EXPECT_EQ(ReadLines(p, kNoLineLimit), std::vector<std::string>{std::string(300, 'y')});
}

TEST(TextStream, LineAbove64KBRaises) {
  TTempDir dir;
  // 65536 bytes before the LF (a CR counts) are read, one more is too many
  std::string p = dir.Write("f.txt", std::string(65535, 'y') + "\r\n" + std::string(65536, 'w') + "\n" +
                                         std::string(65537, 'z') + "\nnext\n");
  TTextStream stream(p, TTextStreamMode::Read);
  std::string s;
  stream.ReadLn(s, kNoLineLimit);
  EXPECT_EQ(s, std::string(65535, 'y'));
  stream.ReadLn(s, kNoLineLimit);
  EXPECT_EQ(s, std::string(65536, 'w'));
  // Removing the length limit does not remove this bound. The first line reaches 65536 only with
  // its CR, the third passes it by one byte.
  EXPECT_THROW(stream.ReadLn(s, kNoLineLimit), ELineTooLong);
}

TEST(TextStream, CreateReplacesAnExistingFile) {
  TTempDir dir;
  std::string p = dir.Write("room.txt", "old line one\nold line two\n");
  {
    TTextStream s(p, TTextStreamMode::Create);
    s.WriteLn("a");
    s.WriteLn("");
  }
  EXPECT_EQ(ReadAll(p), "a\n\n");
}

TEST(TextStream, WriteLnAppendsAfterReading) {
  TTempDir dir;
  std::string p = dir.Write("room.txt", "x\ny\n");
  TTextStream s(p, TTextStreamMode::ReadWrite);
  std::string line;
  s.ReadLn(line);
  EXPECT_EQ(line, "x");
  s.WriteLn("z");
  // The line "y" was never read, but the write moved the position to the end of the file.
  EXPECT_TRUE(s.Eof());
  EXPECT_EQ(ReadAll(p), "x\ny\nz\n");
}

TEST(TextStream, MissingFileRaises) {
  TTempDir dir;
  EXPECT_THROW(TTextStream(dir.File("none"), TTextStreamMode::Read), EFileStreamError);
  // Create makes a file, not the directory above it, so a missing parent raises as well.
  EXPECT_THROW(TTextStream(dir.File("none/x"), TTextStreamMode::Create), EFileStreamError);
}

TEST(FileItem, NotOpened) {
  TTempDir dir;
  TFileItem item(dir.File("none"));
  EXPECT_FALSE(item.Opened);
  EXPECT_EQ(item.ErrorText, "File " + dir.File("none") + " not found");
  EXPECT_TRUE(item.Eof());
  std::string s = "kept";
  item.ReadLn(s);
  EXPECT_EQ(item.ErrorText, "File not opened");
  // A failed read leaves the caller's string alone, so ErrorText has to be checked before the
  // string is used.
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(item.LineNumber, 0);
}

TEST(FileStack, MissingFileLeavesTheStackUnchanged) {
  TTempDir dir;
  TFileStack stack(8);
  stack.Push(dir.Write("a", "1\n"));
  stack.Push(dir.File("none"));
  EXPECT_EQ(stack.ErrorText, "File " + dir.File("none") + " not found");
  // The file pushed earlier stays current, so reading could go on after the error.
  EXPECT_EQ(stack.Count(), 1);
}

TEST(FileStack, DepthIsBounded) {
  TTempDir dir;
  TFileStack stack(8);
  for (int i = 0; i < 8; i++) {
    stack.Push(dir.Write(StrFmt("f%d", i), "line\n"));
    ASSERT_EQ(stack.ErrorText, "");
  }
  // This file exists, so the depth is the sole reason for the refusal, and the eight open files
  // remain.
  stack.Push(dir.Write("f8", "line\n"));
  EXPECT_EQ(stack.ErrorText, "The depth is exceeded");
  EXPECT_EQ(stack.Count(), 8);
}

TEST(FileStack, LineAbove64KBNamesFileAndLine) {
  TTempDir dir;
  std::string p = dir.Write("f.ini", "a\n" + std::string(65536, 'x') + "\n" + std::string(1 << 20, 'y') + "\nb\n");
  TFileStack stack(8);
  stack.Push(p);
  std::string s;
  stack.ReadLn(s);
  EXPECT_EQ(s, "a");
  stack.ReadLn(s);
  // Exactly 65536 bytes are still accepted and then cut to 255; the 2^20 bytes of the next line
  // are an error instead of a cut.
  EXPECT_EQ(s, std::string(255, 'x'));
  EXPECT_EQ(stack.ErrorText, "");
  stack.ReadLn(s);
  EXPECT_EQ(stack.ErrorText, "line 3 of file '" + p + "' is longer than 65536 bytes");
}

TEST(FileStack, EmptyFileIsDroppedWithoutError) {
  TTempDir dir;
  TFileStack stack(8);
  stack.Push(dir.Write("empty", ""));
  EXPECT_EQ(stack.ErrorText, "");
  // With no line to give, the file does not stay on the stack, so Eof holds at once.
  EXPECT_EQ(stack.Count(), 0);
  EXPECT_TRUE(stack.Eof());
}

// A push between two reads puts the new file in front, and the older one later goes on where it
// stopped.
TEST(FileStack, IncludedFileIsReadFirstAndPoppedLazily) {
  TTempDir dir;
  const std::string main = dir.Write("main", "m1\nm2\nm3\n");
  const std::string inc = dir.Write("inc", "i1\ni2");
  TFileStack stack(8);
  stack.Push(main);
  std::string s;
  stack.ReadLn(s);
  stack.ReadLn(s);
  EXPECT_EQ(s, "m2");
  stack.Push(inc);
  ASSERT_EQ(stack.ErrorText, "");

  struct TStep {
    const char* Line;
    int32_t Number;
    std::string File;
  };
  const TStep steps[] = {{"i1", 1, inc}, {"i2", 2, inc}, {"m3", 3, main}};
  for (const TStep& step : steps) {
    EXPECT_FALSE(stack.Eof());
    stack.ReadLn(s);
    EXPECT_EQ(stack.ErrorText, "");
    EXPECT_EQ(s, step.Line);
    EXPECT_EQ(stack.CurrentLine(), step.Number);
    EXPECT_EQ(stack.CurrentFileName(), step.File);
  }
  // The last line's file stays current until the next read.
  EXPECT_TRUE(stack.Eof());
  EXPECT_EQ(stack.CurrentFileName(), main);
  s = "kept";
  stack.ReadLn(s);
  EXPECT_EQ(stack.ErrorText, "Nothing to read");
  EXPECT_EQ(s, "kept");
  // This read dropped the finished file, so no line or name is left to report.
  EXPECT_EQ(stack.CurrentLine(), 0);
  EXPECT_EQ(stack.CurrentFileName(), "");
}

TEST(FileStack, EofLooksPastFinishedFiles) {
  TTempDir dir;
  TFileStack stack(8);
  stack.Push(dir.Write("main", "include\n"));
  std::string s;
  stack.ReadLn(s);
  stack.Push(dir.Write("inc", "i1\n"));
  EXPECT_EQ(stack.Count(), 2);
  // The main file is already at its end beneath, but the included one still has a line.
  EXPECT_FALSE(stack.Eof());
  stack.ReadLn(s);
  EXPECT_EQ(s, "i1");
  // Both files are finished now, and Eof must see through the two of them to say so.
  EXPECT_TRUE(stack.Eof());
}

// Refusing at the push keeps the directory off the stack, so no later read can meet it.
TEST(FileStack, DirectoryIsRefusedAtItsPush) {
  TTempDir dir;
  TFileStack stack(8);
  stack.Push(dir.Path());
  EXPECT_EQ(stack.ErrorText, "file '" + dir.Path() + "' is not a regular file");
  EXPECT_TRUE(stack.Refused);
  EXPECT_EQ(stack.Count(), 0);
}

}  // namespace

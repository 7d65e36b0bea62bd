/*
 * Checks how TIniFile turns a configuration text into records and answers look-ups in them. The
 * fixture writes kConf to a temporary file and opens it anew for each test, so keys that one test
 * looked up are not known in the next. The expected counts and line numbers follow from kConf, so
 * a line added there moves them. The tests after the fixture's own write other files, for open
 * errors and for the two length limits: 255 characters for a key or a value, 65536 bytes for a
 * line.
 */
#include "core/support/ini_file.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

const char* kConf =
    "; kelva main configuration\r\n"
    "TOPKEY=top\n"
    "[options]\n"
    "KelvaCount = 2 ; two lines\n"
    "KELVACOUNT=5\n"
    "UseUdp=true\n"
    "UseArchives=1\n"
    "UseAccess=yes\n"
    "Debug=0\n"
    "junk line without equals\n"
    "  \t \n"
    "Name =  Mixed Case Value  \n"
    "A=b=c\n"
    "[http] trailing text\n"
    "Port=abc\n"
    "DocRoot=\n"
    "Listen=127.0.0.1:8080\n"
    "[HTTP]\n"
    "Port=81\n"
    "Big=2147483648\n"
    "Neg=-2147483648\n"
    "Plus=+12\n"
    "[ init 1 ]\n"
    "DEVICEINI=/etc/kelva/dev1.ini\n"
    "[\n"
    "=no key\n"
    "[Empty]\n"
    "Last=\xC0\xE1\xE2";  // no line feed at the end; Cyrillic value kept

class IniFile : public ::testing::Test {
 protected:
  TTempDir dir;
  // Members are initialised in the order they stand: the directory must exist before the file is
  // written, and the file before TIniFile opens it.
  std::string path = dir.Write("kelva.conf", kConf);
  TIniFile ini{path};
};

TEST_F(IniFile, ReadsWholeFileWithoutError) {
  EXPECT_EQ(ini.ErrorCode(), 0);
  // 9 records up to A, 7 from the two HTTP sections, 2 after [ init 1 ] and 1 in [Empty]. Both
  // lines of a repeated key count; comment, blank, section and junk lines give no record.
  EXPECT_EQ(ini.Items().size(), 19u);
  EXPECT_EQ(ini.Items().front()->Key, "TOPKEY");
  EXPECT_EQ(ini.Items().back()->Value, "\xC0\xE1\xE2");
}

// Every key line a reader looked up is known, the later lines of a key
// given twice too; Known looks a key up without reading it.
TEST_F(IniFile, KeysNoReaderLookedUpAreUnknownInFileOrder) {
  ini.ReadInteger("OPTIONS", "KelvaCount", 1);
  ini.ReadBool("options", "USEUDP", false);
  ini.ReadString("HTTP", "PORT", "");
  ini.Known("Empty", "Last");
  ini.ReadString("HTTP", "NOSUCH", "");  // absent: nothing to know
  std::vector<std::string> unknown;
  for (const TIniRecord* r : ini.UnknownKeys())
    unknown.push_back("[" + r->Section + "]" + r->Key + ":" + std::to_string(r->Line));
  EXPECT_EQ(unknown, (std::vector<std::string>{"[]TOPKEY:2", "[OPTIONS]USEARCHIVES:7", "[OPTIONS]USEACCESS:8",
                                               "[OPTIONS]DEBUG:9", "[OPTIONS]NAME:12", "[OPTIONS]A:13",
                                               "[HTTP]DOCROOT:16", "[HTTP]LISTEN:17", "[HTTP]BIG:20", "[HTTP]NEG:21",
                                               "[HTTP]PLUS:22", "[ INIT 1 ]DEVICEINI:24", "[ INIT 1 ]:26"}));
}

TEST_F(IniFile, StringLookups) {
  struct {
    const char* section;
    const char* key;
    const char* expected;
  } const cases[] = {
      {"OPTIONS", "KELVACOUNT", "2"},  // first key wins, comment removed
      {"options", "kelvacount", "2"},  // look-up is case-blind
      {"OPTIONS", "NAME", "Mixed Case Value"},
      {"OPTIONS", "A", "b=c"},
      {"HTTP", "DOCROOT", ""},  // empty value, not the default
      {"HTTP", "LISTEN", "127.0.0.1:8080"},
      {"", "TOPKEY", "top"},  // before the first section line
      {"OPTIONS", "TOPKEY", "dflt"},
      {" INIT 1 ", "DEVICEINI", "/etc/kelva/dev1.ini"},  // blanks inside brackets kept
      {"INIT 1", "DEVICEINI", "dflt"},
      {"INIT1", "DEVICEINI", "dflt"},
      {" INIT 1 ", "", "no key"},  // "[" alone is no section line; "=x" gives an empty key
      {"EMPTY", "LAST", "\xC0\xE1\xE2"},
      {"OPTIONS", "MISSING", "dflt"},
      {"OPTIONS", "JUNK LINE WITHOUT EQUALS", "dflt"},
  };
  for (auto& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "dflt"), c.expected) << c.section << "/" << c.key;
}

TEST_F(IniFile, IntegerLookups) {
  struct {
    const char* section;
    const char* key;
    int32_t expected;
  } const cases[] = {
      {"OPTIONS", "KELVACOUNT", 2}, {"HTTP", "PORT", -1},  // letters: default; [http] and [HTTP] are one section
      {"HTTP", "BIG", -1},          {"HTTP", "NEG", INT32_MIN},
      {"HTTP", "PLUS", 12},         {"HTTP", "DOCROOT", -1},
      {"OPTIONS", "NAME", -1},      {"OPTIONS", "NOPE", -1},
  };
  for (auto& c : cases) EXPECT_EQ(ini.ReadInteger(c.section, c.key, -1), c.expected) << c.key;
}

// The default serves an absent key alone: DOCROOT is present but empty, and reads false although
// the default is true.
TEST_F(IniFile, BoolIsTrueOnlyForOne) {
  EXPECT_FALSE(ini.ReadBool("OPTIONS", "USEUDP", true));  // "true" reads false, not the default
  EXPECT_TRUE(ini.ReadBool("OPTIONS", "USEARCHIVES", false));
  EXPECT_FALSE(ini.ReadBool("OPTIONS", "USEACCESS", true));
  EXPECT_FALSE(ini.ReadBool("OPTIONS", "DEBUG", true));
  EXPECT_FALSE(ini.ReadBool("HTTP", "DOCROOT", true));
  EXPECT_TRUE(ini.ReadBool("OPTIONS", "MISSING", true));
  EXPECT_FALSE(ini.ReadBool("OPTIONS", "MISSING", false));
}

TEST(IniFileErrors, MissingFileAndReadError) {
  TTempDir dir;
  TIniFile missing(dir.File("none.conf"));
  EXPECT_EQ(missing.ErrorCode(), 2);
  EXPECT_EQ(missing.ErrorText(), "file '" + dir.File("none.conf") + "' not found");
  EXPECT_TRUE(missing.Items().empty());
  EXPECT_EQ(missing.ReadString("A", "B", "d"), "d");

  // A directory is no file to read.
  TIniFile unreadable(dir.Path());
  EXPECT_EQ(unreadable.ErrorCode(), TIniFile::ErrNotRegular);
  EXPECT_EQ(unreadable.ErrorText(), "file '" + dir.Path() + "' is not a regular file");

  TIniFile empty(dir.Write("empty.conf", ""));
  // An empty file is read without error, yet ErrorText still returns its general text. The code,
  // not the text, tells whether a read failed.
  EXPECT_EQ(empty.ErrorCode(), 0);
  EXPECT_EQ(empty.ErrorText(), "unrecognize error in file '" + dir.File("empty.conf") + "'");
}

TEST(IniFileLimits, LongTextsAreCutTo255) {
  TTempDir dir;
  // The line has 300 + 1 + 300 = 601 bytes, far below the line limit, so the key and the value are
  // cut one by one. The key is also stored in capitals.
  std::string key(300, 'k'), value(300, 'v');
  TIniFile ini(dir.Write("long.conf", "[S]\n" + key + "=" + value + "\n"));
  ASSERT_EQ(ini.Items().size(), 1u);
  EXPECT_EQ(ini.Items()[0]->Key, std::string(255, 'K'));
  EXPECT_EQ(ini.Items()[0]->Value, std::string(255, 'v'));
}

TEST(IniFileLimits, LineAbove64KBEndsTheReadNamingFileAndLine) {
  TTempDir dir;
  // "A=" and the value: exactly 65536 bytes before the line feed
  TIniFile fits(dir.Write("fits.conf", "[S]\nA=" + std::string(65534, 'v') + "\nB=1\n"));
  EXPECT_EQ(fits.ErrorCode(), 0);
  EXPECT_EQ(fits.ReadString("S", "A", "").size(), 255u);
  EXPECT_EQ(fits.ReadString("S", "B", ""), "1");

  const std::string name = dir.Write("over.conf", "[S]\nA=1\nB=" + std::string(1 << 20, 'v') + "\nC=1\n");
  TIniFile over(name);
  EXPECT_EQ(over.ErrorCode(), 3);
  EXPECT_EQ(over.ErrorText(), "line 3 of file '" + name + "' is longer than 65536 bytes");
  EXPECT_EQ(over.ReadString("S", "A", ""), "1");  // the lines before it stay
  EXPECT_EQ(over.ReadString("S", "C", "none"), "none");
}

}  // namespace

// The examples of docs/scripts.md run as they are written there: each fenced
// block "pascal example", "cpp example" or "basic example" becomes the
// [CODE] section of the document's example site, loaded by the real parser
// with the real drivers. The line then polls once, the clock is moved by a
// minute, and the line polls again two seconds later; the lines the script
// wrote (priorities up to LOG_NOTICE) must be the ones of the "text log"
// block that follows the example.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "core/description/device_list.h"
#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "tests/support/doc_blocks.h"
#include "tests/support/driver_rig.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl; (nl = Text.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(Text.substr(from, nl - from));
  if (from < Text.size()) out.push_back(Text.substr(from));
  return out;
}

TEST(ScriptReference, EveryExampleRunsAndWritesItsLines) {
  RegisterDriversOnce();
  const std::string doc = ReadSourceDoc("docs/scripts.md");
  ASSERT_FALSE(doc.empty());
  const std::string site = DocBlock(doc, "ini example-site.ini");
  ASSERT_FALSE(site.empty());
  const std::map<std::string, std::string> languages = {
      {"pascal example", "PascalScript"}, {"cpp example", "C++Script"}, {"basic example", "BasicScript"}};
  const std::vector<TDocBlock> blocks = DocBlocks(doc);
  std::map<std::string, int> seen;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto lang = languages.find(blocks[i].Info);
    if (lang == languages.end()) continue;
    ++seen[lang->second];
    SCOPED_TRACE(lang->second + " example:\n" + blocks[i].Text);
    ASSERT_LT(i + 1, blocks.size());
    ASSERT_EQ(blocks[i + 1].Info, "text log") << "every example is followed by the lines it writes";
    TFakeClock clock{45000.5};
    TClockGuard guard{&clock};
    TLogCapture log;
    TTempDir dir;
    const std::string file = dir.Write("site.ini", site + "[CODE:" + lang->second + "]\n" + blocks[i].Text);
    TDeviceList list(file, nullptr, true);
    EXPECT_EQ(list.ErrorText, "");
    if (!list.ErrorText.empty() || list.Script == nullptr) continue;
    list.Poll();
    list.TimeChanged(1.0 / 1440);  // one minute
    clock.Advance(2000);
    list.Poll();
    std::vector<std::string> written;
    for (const TLogLine& l : log.Lines())
      if (l.Priority <= LOG_NOTICE) written.push_back(l.Text);
    EXPECT_EQ(written, SplitLines(blocks[i + 1].Text));
  }
  // each language has its examples
  EXPECT_GE(seen["PascalScript"], 1);
  EXPECT_GE(seen["C++Script"], 1);
  EXPECT_GE(seen["BasicScript"], 1);
}

// The cell text between backticks, or the whole cell trimmed.
std::string CellCode(const std::string& Cell) {
  const size_t a = Cell.find('`'), b = Cell.rfind('`');
  if (a != std::string::npos && b > a) return Cell.substr(a + 1, b - a - 1);
  return Cell;
}

// Every row of the constants table: the name and the value as the script
// writes it.
TEST(ScriptReference, EveryConstantOfTheTableLoadsWithItsValue) {
  RegisterDriversOnce();
  const std::string doc = ReadSourceDoc("docs/scripts.md");
  const size_t from = doc.find("## Constants\n");
  ASSERT_NE(from, std::string::npos);
  const size_t to = doc.find("\n## ", from + 1);
  std::istringstream table(doc.substr(from, to - from));
  std::set<std::string> names;
  std::string checks;
  for (std::string line; std::getline(table, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 4u) << line;
    const std::string name = CellCode(cells[1]), value = CellCode(cells[3]);
    EXPECT_EQ(name.find_first_of(" ,."), std::string::npos) << "one constant per row: " << line;
    names.insert(name);
    checks += "  if not (" + name + " = " + value + ") then Writeln('" + name + " differs');\n";
  }
  // the table lists every constant the script has
  for (const TScriptConstant& c : ScriptConstants()) EXPECT_EQ(names.count(c.Name), 1u) << c.Name;
  for (const char* c : {"OS", "CPU", "VERSION", "nVERSION", "OneSecond", "OneMinute", "OneHour"})
    EXPECT_EQ(names.count(c), 1u) << c;

  TFakeClock clock{45000.5};
  TClockGuard guard{&clock};
  TLogCapture log;
  TTempDir dir;
  const std::string file =
      dir.Write("site.ini", DocBlock(doc, "ini example-site.ini") + "[CODE:PascalScript]\nbegin\n" + checks +
                                "  Writeln('checked');\nend.\n");
  TDeviceList list(file, nullptr, true);
  ASSERT_EQ(list.ErrorText, "");
  std::vector<std::string> written;
  for (const TLogLine& l : log.Lines())
    if (l.Priority <= LOG_NOTICE) written.push_back(l.Text);
  EXPECT_EQ(written, std::vector<std::string>{"checked"});
}

}  // namespace

// The examples of docs/scripts.md run as they are written there: each fenced
// block "pascal example", "cpp example" or "basic example" becomes the
// [CODE] section of the document's example site, loaded by the real parser
// with the real drivers. The line then polls once, the clock is moved by a
// minute, and the line polls again two seconds later; the lines the script
// wrote (priorities up to LOG_NOTICE) must be the ones of the "text log"
// block that follows the example.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

}  // namespace

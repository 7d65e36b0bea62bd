// Every description file the documents show loads as it is written there:
// each fenced ini block of README.md and docs/ that holds a device line
// ('#' and a model key) or a channel line ('>') goes through the real
// description parser with the real drivers, and keeps every line it has.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/channels/channel.h"
#include "core/description/device_list.h"
#include "tests/support/doc_blocks.h"
#include "tests/support/driver_rig.h"
#include "tests/support/temp_dir.h"

namespace {

// The lines of a block as the parser sees their kind: trimmed, comment cut.
std::vector<std::string> DescriptionLines(const std::string& Text) {
  std::vector<std::string> out;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find(';'));
    const size_t from = line.find_first_not_of(" \t");
    if (from == std::string::npos) continue;
    line = line.substr(from, line.find_last_not_of(" \t") + 1 - from);
    out.push_back(line);
  }
  return out;
}

bool IsDeviceLine(const std::string& Line) { return Line.size() > 1 && Line[0] == '#' && Line[1] != ' '; }

TEST(DocDescriptions, EveryDescriptionBlockLoads) {
  RegisterDriversOnce();
  int blocks = 0;
  for (const char* doc :
       {"README.md", "docs/configuration.md", "docs/scripts.md", "docs/drivers.md", "docs/operations.md"}) {
    const std::string text = ReadSourceDoc(doc);
    ASSERT_FALSE(text.empty()) << doc;
    for (const TDocBlock& b : DocBlocks(text)) {
      if (b.Info.rfind("ini", 0) != 0) continue;
      const std::vector<std::string> lines = DescriptionLines(b.Text);
      int devices = 0, channels = 0;
      for (const std::string& l : lines) {
        devices += IsDeviceLine(l);
        channels += l[0] == '>';
      }
      if (devices == 0 && channels == 0) continue;  // a main configuration, a unit file
      ++blocks;
      SCOPED_TRACE(std::string(doc) + " block:\n" + b.Text);
      TTempDir dir;
      TDeviceList list(dir.Write("site.ini", b.Text), nullptr, true);
      EXPECT_EQ(list.ErrorText, "");
      EXPECT_EQ(list.Count(), devices);
      EXPECT_EQ(list.ChannelList->Count(), channels);
    }
  }
  // configuration.md's site, scripts.md's own channel and its example site
  EXPECT_GE(blocks, 3);
}

}  // namespace

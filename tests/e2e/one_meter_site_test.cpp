// The one-meter site of docs/configuration.md, run as its reader would: the
// kelva-sim command line, kelva.conf and site.ini taken from the document
// (on an address of this test's own), the daemon started, and the channel
// view must show the rows the document shows as soon as the meter's first
// poll is done, though nobody looked before and the next poll is a whole
// PERIOD away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>

#include "tests/e2e/daemon_rig.h"

namespace {

class OneMeterSite : public TDaemonSimTest {
 protected:
  // The text of the fenced block whose info string is Info.
  static std::string Block(const std::string& Doc, const std::string& Info) {
    const std::string open = "```" + Info + "\n";
    size_t from = Doc.find(open);
    if (from == std::string::npos) return "";
    from += open.size();
    return Doc.substr(from, Doc.find("```", from) - from);
  }
  // The document's text for this test: its root and its own address.
  std::string Local(std::string S) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"/tmp/kelva-site", "@ROOT@"}, {"127.0.0.1", Ip}})
      for (size_t p = 0; (p = S.find(from, p)) != std::string::npos; p += to.size()) S.replace(p, from.size(), to);
    return S;
  }
  // The size of the line's status file (a stat reads no data: the file's
  // access time, which asks the line for a new file, stays).
  off_t StatusSize() const {
    struct stat st {};
    return stat((Root.Path() + "/var/kelva/dout.xml").c_str(), &st) == 0 ? st.st_size : 0;
  }

  const std::string Ip = OwnLoopbackAddress(47);
};

TEST_F(OneMeterSite, DocumentedExampleShowsItsValuesAfterTheFirstPoll) {
  const std::string doc = ReadFile(std::string(KELVA_SOURCE_DIR) + "/docs/configuration.md");
  const std::string conf = Block(doc, "ini kelva.conf"), site = Block(doc, "ini site.ini"),
                    view = Block(doc, "text cs");
  ASSERT_FALSE(conf.empty() || site.empty() || view.empty()) << "the example's blocks are missing";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(doc, m, std::regex("kelva-sim ([^&\n]+) &\n"))) << "no kelva-sim command line";
  std::vector<std::string> serve;
  std::istringstream words(Local(m[1]));
  for (std::string w; words >> w;) serve.push_back(w);

  ASSERT_TRUE(StartSim(serve));
  ASSERT_TRUE(StartDaemon(Local(conf), Local(site)));
  // The first file says "no data yet" (63 bytes); the one the first poll
  // leaves comes without any reader.
  EXPECT_TRUE(WaitFor([&] { return StatusSize() > 200; }, 20000)) << "the first values were not written\n" << Log();

  TProcessResult cs = RunProgram({KelvadPath(), "-u", "cs"}, Env);
  ASSERT_EQ(cs.ExitCode, 0) << cs.Err;
  // Each row the document shows: address, state and value (the send
  // counter depends on when the dispatch server's login came).
  auto Rows = [](const std::string& Text) {
    std::map<std::string, std::string> rows;
    std::istringstream in(Text);
    for (std::string row; std::getline(in, row);) {
      std::istringstream fields(row);
      std::string address, state, value;
      fields >> address >> state >> value;
      if (std::regex_match(address, std::regex("\\d+\\.\\d+\\.\\d+\\.\\d+"))) rows[address] = state + " " + value;
    }
    return rows;
  };
  const std::map<std::string, std::string> shown = Rows(view);
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_EQ(Rows(cs.Out), shown) << cs.Out;
}

}  // namespace

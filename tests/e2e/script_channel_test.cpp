// A value the thread's script computes reaches the dispatch server: the
// script writes it into a channel of the statistics device whose type has no
// number of the device's own (type 23) and asks for its report; the next pass
// over the device sends it, with the device's state, to kelva-sim's
// simulated dispatch server.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/e2e/daemon_rig.h"

namespace {

class ScriptChannel : public TDaemonSimTest {};

TEST_F(ScriptChannel, ComputedValueInAStatisticsChannelReachesTheServer) {
  ASSERT_TRUE(StartSim({"vq=127.0.0.1:0"}));
  std::smatch m;
  const std::string vq = Where("vq");
  ASSERT_TRUE(std::regex_match(vq, m, std::regex("127\\.0\\.0\\.1:(\\d+)"))) << vq;
  const std::string conf =
      "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[SERVER]\nIP=127.0.0.1\nPORT=" + std::string(m[1]) +
      "\n[CONNECT]\nLOGIN=state\nPASSWORD=state\n[COMMUNICATION]\nHUX=NOUSE\n"
      "[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n";
  const std::string site = R"([DIRECT]
#STAT: ; the line's health
>1.1.9.1:23,0 ; computed by the script
[CODE]
var
  N: Integer;

procedure Compute;
var
  c: TChannel;
begin
  N := N + 1;
  c := ChannelList.Get(1, 1, 9, 1);
  c.Value := 1000 + N;
  c.DataChange := True;
end;

begin
  N := 0;
  SetTimer('Compute', OneSecond);
end.
)";
  ASSERT_TRUE(StartDaemon(conf, site));
  // Two of the script's values (1001, 1002, ... as the little-endian word
  // of the type), each with the device's state Ok: the login and two passes
  // of 1 s, with room for a loaded machine.
  const std::regex record("value 1\\.1\\.9\\.1 type=23 state=0 data=([0-9A-F]{2})([0-9A-F]{2})0000");
  std::set<int> computed;
  EXPECT_TRUE(WaitFor(
      [&] {
        Sim->WaitOutput(std::string(1, '\0'), 20);  // takes what has arrived
        const std::string out = Sim->OutText();
        computed.clear();
        for (auto it = std::sregex_iterator(out.begin(), out.end(), record); it != std::sregex_iterator(); ++it) {
          const int v = std::stoi((*it)[1], nullptr, 16) + 256 * std::stoi((*it)[2], nullptr, 16);
          if (v > 1000) computed.insert(v);
        }
        return computed.size() >= 2;
      },
      30000))
      << Sim->OutText() << Log();
}

}  // namespace

// The real daemon polling the peers kelva-sim serves, for process tests: a
// KELVA_ROOT of its own, kelva-sim with its console, the daemon started on a
// site written by the test, its log and its status page over HTTP. Every
// wait is bounded; TearDown ends what the test started, by pid.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/own_address.h"
#include "tests/support/temp_dir.h"

class TDaemonSimTest : public ::testing::Test {
 protected:
  TDaemonSimTest() {
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock", "/htdocs"})
      std::filesystem::create_directories(Root.Path() + d);
    Env = {{"KELVA_ROOT", Root.Path()}, {"TZ", "UTC"}};
    HttpPort = FreePort();
  }
  void TearDown() override {
    if (Daemon) {
      EXPECT_EQ(Daemon->Stop(SIGTERM, 20000), 0) << Log();
    }
    StopSim();
  }

  // Starts kelva-sim serving Serve (MODEL[/FRONT][=HOST:PORT] each) and
  // waits until every model reported ready.
  ::testing::AssertionResult StartSim(const std::vector<std::string>& Serve) {
    std::vector<std::string> args = {KelvaSimPath()};
    args.insert(args.end(), Serve.begin(), Serve.end());
    Sim = std::make_unique<TProcess>(args, Env, true);
    for (const std::string& s : Serve) {
      std::string model = s.substr(0, s.find_first_of("/="));
      if (!WaitFor([&] { return !Where(model).empty(); }, 30000))
        return ::testing::AssertionFailure() << model << " not ready: " << Sim->OutText();
    }
    return ::testing::AssertionSuccess();
  }
  // Ends kelva-sim with "quit" (bounded).
  void StopSim() {
    if (!Sim) return;
    Sim->Input("quit\n");
    EXPECT_EQ(Sim->Stop(0, 5000), 0);
    Sim.reset();
  }
  // Where kelva-sim serves Model (its "ready MODEL WHERE" line), "" before
  // that line came.
  std::string Where(const std::string& Model) {
    Sim->WaitOutput(std::string(1, '\0'), 20);  // takes what has arrived
    std::smatch m;
    const std::string& out = Sim->OutText();
    return std::regex_search(out, m, std::regex("(^|\n)ready " + Model + " ([^\n]+)\n")) ? std::string(m[2]) : "";
  }
  // How often Text stands in what kelva-sim printed so far.
  size_t Count(const std::string& Text) {
    Sim->WaitOutput(std::string(1, '\0'), 50);  // takes what has arrived
    const std::string& out = Sim->OutText();
    size_t n = 0;
    for (size_t p = 0; (p = out.find(Text, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  // A console command of kelva-sim, answered "ok".
  ::testing::AssertionResult SimCommand(const std::string& Line) {
    size_t before = Count("\nok\n");
    Sim->Input(Line + "\n");
    if (WaitFor([&] { return Count("\nok\n") > before; }, 5000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Line << ": " << Sim->OutText();
  }

  // Writes the main configuration and the description file (the texts'
  // @ROOT@ and @HTTPPORT@ replaced) and starts the daemon in the foreground
  // mode; LaunchDaemon does not wait, StartDaemon waits until it runs.
  void LaunchDaemon(const std::string& Conf, const std::string& Site) {
    ConfPath = Root.Write("etc/kelva/kelva.conf", Fill(Conf));
    Root.Write("etc/kelva/site.ini", Fill(Site));
    Daemon =
        std::make_unique<TProcess>(std::vector<std::string>{KelvadPath(), "-n", "-l", "-f" + ConfPath, "start"}, Env);
  }
  ::testing::AssertionResult StartDaemon(const std::string& Conf, const std::string& Site) {
    LaunchDaemon(Conf, Site);
    if (WaitFor([&] { return Log().find("kelvad daemon started") != std::string::npos; }, 20000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the daemon did not start: " << Log();
  }
  std::string Log() { return ReadFile(Root.Path() + "/var/log/kelva.log"); }
  // How often Text stands in the daemon's log so far.
  size_t Logged(const std::string& Text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find(Text, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  std::string Fill(std::string S) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"@ROOT@", Root.Path()}, {"@HTTPPORT@", std::to_string(HttpPort)}})
      for (size_t p; (p = S.find(from)) != std::string::npos;) S.replace(p, from.size(), to);
    return S;
  }

  // The line's status document (dout.xml) over HTTP, without the headers;
  // "" when there was no answer. Each read makes the line write the file
  // again at its next pass.
  std::string StatusPage() {
    std::string page = HttpGet(HttpPort, "/dout.xml");
    size_t body = page.find("\r\n\r\n");
    return body == std::string::npos ? "" : page.substr(body + 4);
  }
  // The time the line wrote into its status file ("" when none yet).
  std::string StatusTime() {
    std::string page = StatusPage();
    std::smatch m;
    return std::regex_search(page, m, std::regex("<now>([^<]*)</now>")) ? std::string(m[1]) : "";
  }
  // The line makes Passes more passes, each seen as a new status time
  // within a few seconds.
  // PassMs: the longest one pass may take (it comes from the site's periods).
  bool PollingGoesOn(int Passes, int PassMs = 10000) {
    std::string last = StatusTime();
    for (int i = 0; i < Passes; ++i) {
      std::string now;
      if (!WaitFor(
              [&] {
                now = StatusTime();
                return !now.empty() && now != last;
              },
              PassMs))
        return false;
      last = now;
    }
    return true;
  }

  TTempDir Root;
  std::map<std::string, std::string> Env;
  std::unique_ptr<TProcess> Sim;
  std::unique_ptr<TProcess> Daemon;
  std::string ConfPath;
  uint16_t HttpPort = 0;
};

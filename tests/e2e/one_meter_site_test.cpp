// The one-meter site of docs/configuration.md, run as its reader would: the
// document's command lines typed into a shell as they stand (only the site's
// directory, the address and the build directory are this test's own), once
// as a script read by sh and once in an interactive bash on a terminal, and
// its two files written from the document. The channel view must show the
// rows the document shows once the meter's first poll is done, though nobody
// looked before and the next poll is a whole PERIOD away; the document's stop
// lines end the daemon and kelva-sim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <map>
#include <regex>
#include <sstream>

#include "tests/e2e/daemon_rig.h"
#include "tests/support/doc_blocks.h"

namespace {

// A shell the test types into and whose output it reads.
class TShell {
 public:
  virtual ~TShell() = default;
  virtual bool Type(const std::string& Text) = 0;
  // Reads the output until it holds Text after position From, or the time runs out.
  virtual bool WaitOutput(const std::string& Text, size_t From, int Ms) = 0;
  virtual std::string Output() = 0;
  // Ends the shell (bounded); true when it ended by itself after "exit".
  virtual bool Exit(int Ms) = 0;
};

// sh reading the lines from a pipe: how a script runs them.
class TScriptShell : public TShell {
 public:
  explicit TScriptShell(const std::map<std::string, std::string>& Env) : FSh({"/bin/sh"}, Env, true) {}
  bool Type(const std::string& Text) override { return FSh.Input(Text); }
  bool WaitOutput(const std::string& Text, size_t From, int Ms) override {
    return WaitFor(
        [&] {
          FSh.WaitOutput(std::string(1, '\0'), 20);  // takes what has arrived
          return FSh.OutText().find(Text, From) != std::string::npos;
        },
        Ms);
  }
  std::string Output() override {
    FSh.WaitOutput(std::string(1, '\0'), 20);
    return FSh.OutText();
  }
  bool Exit(int Ms) override {
    FSh.Input("exit\n");
    TProcessResult r;
    return FSh.Wait(r, Ms);
  }

 private:
  TProcess FSh;
};

// An interactive bash on a terminal of its own (its controlling terminal),
// with job control: how a person types the lines.
class TTerminalShell : public TShell {
 public:
  explicit TTerminalShell(const std::map<std::string, std::string>& Env) {
    FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0) return;
    char name[128] = {0};
    if (ptsname_r(FMaster, name, sizeof name) != 0) return;
    struct winsize ws = {};
    ws.ws_row = 50;
    ws.ws_col = 250;  // no wrapped lines
    ioctl(FMaster, TIOCSWINSZ, &ws);
    std::map<std::string, std::string> env = Env;
    env["TERM"] = "dumb";
    TExecImage image({"/bin/bash", "--norc", "--noprofile", "-i"}, env);
    FPid = fork();
    if (FPid == 0) {
      setsid();
      int slave = open(name, O_RDWR);  // the session's controlling terminal
      if (slave < 0) _exit(127);
      ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
      if (slave > 2) close(slave);
      image.Exec();
    }
  }
  ~TTerminalShell() override {
    if (FPid > 0 && !FEnded) {
      kill(FPid, SIGKILL);
      int st;
      waitpid(FPid, &st, 0);
    }
    if (FMaster >= 0) close(FMaster);
  }
  bool Type(const std::string& Text) override {
    return FMaster >= 0 && write(FMaster, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
  }
  bool WaitOutput(const std::string& Text, size_t From, int Ms) override {
    return WaitFor(
        [&] {
          Read(20);
          return FOut.find(Text, From) != std::string::npos;
        },
        Ms);
  }
  std::string Output() override {
    Read(20);
    return FOut;
  }
  bool Exit(int Ms) override {
    Type("exit\n");
    return WaitFor(
        [&] {
          Read(20);
          int st;
          if (waitpid(FPid, &st, WNOHANG) != FPid) return false;
          FEnded = true;
          return true;
        },
        Ms);
  }

 private:
  // What the terminal shows, without carriage returns.
  void Read(int Ms) {
    if (FMaster < 0) return;
    struct pollfd p = {FMaster, POLLIN, 0};
    while (poll(&p, 1, Ms) > 0) {
      char buf[4096];
      ssize_t k = read(FMaster, buf, sizeof buf);
      if (k <= 0) return;
      for (ssize_t i = 0; i < k; ++i)
        if (buf[i] != '\r') FOut += buf[i];
      Ms = 0;
    }
  }

  int FMaster = -1;
  pid_t FPid = -1;
  bool FEnded = false;
  std::string FOut;
};

class OneMeterSite : public TDaemonSimTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    // A failed run leaves what the document started: the daemon (by the pid
    // in its pid file) and kelva-sim (the shell's background job).
    if (std::filesystem::exists(Root.Path() + "/var/run/kelvad.pid")) RunProgram({KelvadPath(), "stop"}, Env, 40000);
    if (Shell) Shell->Type("kill $!\n");
    Shell.reset();
    TDaemonSimTest::TearDown();
  }
  // The document's text for this test: its root, its own address and the
  // programs of this build.
  std::string Local(std::string S) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"/tmp/kelva-site", Root.Path()},
                                   {"127.0.0.1", Ip},
                                   {"build/release/", std::string(KELVA_BINARY_DIR) + "/"}})
      for (size_t p = 0; (p = S.find(from, p)) != std::string::npos; p += to.size()) S.replace(p, from.size(), to);
    return S;
  }
  // The size of the line's status file (a stat reads no data: the file's
  // access time, which asks the line for a new file, stays).
  off_t StatusSize() const {
    struct stat st {};
    return stat((Root.Path() + "/var/kelva/dout.xml").c_str(), &st) == 0 ? st.st_size : 0;
  }
  // Each row of a channel view: address -> state and value (the send counter
  // depends on when the dispatch server's login came).
  static std::map<std::string, std::string> Rows(const std::string& Text) {
    std::map<std::string, std::string> rows;
    std::istringstream in(Text);
    for (std::string row; std::getline(in, row);) {
      std::istringstream fields(row);
      std::string address, state, value;
      fields >> address >> state >> value;
      if (std::regex_match(address, std::regex("\\d+\\.\\d+\\.\\d+\\.\\d+"))) rows[address] = state + " " + value;
    }
    return rows;
  }
  // Types one line and a marker after it; the output the line gave.
  std::string Run(const std::string& Line, int Ms = 60000) {
    const std::string mark = "@@" + std::to_string(++Marks) + "@@";
    const size_t from = Shell->Output().size();
    EXPECT_TRUE(Shell->Type(Line + "\necho @@\"" + std::to_string(Marks) + "\"@@\n"));
    EXPECT_TRUE(Shell->WaitOutput(mark + "\n", from, Ms)) << Line << "\n" << Shell->Output().substr(from);
    const std::string out = Shell->Output();
    return out.substr(from, out.find(mark + "\n", from) - from);
  }
  bool Refused(uint16_t Port) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, Ip.c_str(), &a.sin_addr);
    a.sin_port = htons(Port);
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return refused;
  }

  const std::string Ip = OwnLoopbackAddress(47);
  std::unique_ptr<TShell> Shell;
  int Marks = 0;
};

TEST_P(OneMeterSite, DocumentedExampleRunsAsWritten) {
  const std::string doc = ReadFile(std::string(KELVA_SOURCE_DIR) + "/docs/configuration.md");
  const std::string setup = DocBlock(doc, "sh", 0), start = DocBlock(doc, "sh", 1), look = DocBlock(doc, "sh", 2),
                    conf = DocBlock(doc, "ini kelva.conf"), site = DocBlock(doc, "ini site.ini"),
                    view = DocBlock(doc, "text cs");
  ASSERT_FALSE(setup.empty() || start.empty() || look.empty() || conf.empty() || site.empty() || view.empty())
      << "the example's blocks are missing";
  ASSERT_NE(setup.find("kelva-sim"), std::string::npos);
  // The shell starts without the test's root: the document exports it.
  const std::map<std::string, std::string> env = {{"TZ", "UTC"}};
  if (std::string(GetParam()) == "script")
    Shell = std::make_unique<TScriptShell>(env);
  else
    Shell = std::make_unique<TTerminalShell>(env);

  ASSERT_TRUE(Shell->Type(Local(setup)));
  ASSERT_TRUE(Shell->WaitOutput("ready merc230 " + Ip + ":4001\n", 0, 20000)) << Shell->Output();
  Root.Write("etc/kelva/kelva.conf", Local(conf));
  Root.Write("etc/kelva/site.ini", Local(site));

  ASSERT_TRUE(Shell->Type(Local(start)));
  // The first file says "no data yet" (63 bytes); the one the first poll
  // leaves comes without any reader.
  ASSERT_TRUE(WaitFor([&] { return StatusSize() > 200; }, 30000)) << "the first values were not written\n"
                                                                  << Shell->Output() << Log();

  std::vector<std::string> lines;
  std::istringstream in(Local(look));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << look;
  const std::map<std::string, std::string> shown = Rows(view);
  EXPECT_EQ(shown.size(), 3u);
  const std::string cs = Run(lines[0]);
  EXPECT_EQ(Rows(cs), shown) << cs;
  EXPECT_NE(Run(lines[1]).find("MERC   " + Ip + ":4001"), std::string::npos);
  Run(lines[2]);  // curl, where the machine has it
  EXPECT_NE(Run(lines[3]).find("daemon stopped\n"), std::string::npos);
  Run(lines[4]);  // kill $!
  EXPECT_TRUE(WaitFor([&] { return Refused(4001) && Refused(3000); }, 10000)) << "kelva-sim still serves";
  EXPECT_TRUE(Shell->Exit(10000)) << Shell->Output();
  EXPECT_EQ(Shell->Output().find("Stopped"), std::string::npos) << "a job was stopped:\n" << Shell->Output();
  const std::string log = Log();
  EXPECT_EQ(log.find("can't open HTTP document root"), std::string::npos) << log;
  EXPECT_NE(log.find("reading " + Root.Path() + "/etc/kelva/kelva.conf"), std::string::npos) << log;
  EXPECT_NE(log.find("program terminate"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Shells, OneMeterSite, ::testing::Values("script", "terminal"),
                         [](const ::testing::TestParamInfo<const char*>& I) { return std::string(I.param); });

}  // namespace

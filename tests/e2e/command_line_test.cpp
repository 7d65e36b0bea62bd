// The operator's command line on the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the real kelvad binary once per command line and compares its exit code, standard output
// and standard error with exact expected texts. Each test gets its own temporary root, filled with
// empty system directories before the test body and handed to the program as KELVA_ROOT, so pid
// file, log and configuration stay inside it. Tests that need some earlier state write it below
// that root first, then run the program, then look at what it left behind. The runs share nothing
// but that root, so a file left by one run is seen by the next run of the same test.
class CommandLine : public ::testing::Test {
 protected:
  // The names begin with a slash, so joining them to the root path is enough. create_directories
  // also makes missing parents, which is why /var itself is not listed.
  void SetUp() override {
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock"})
      std::filesystem::create_directories(Root.Path() + d);
  }
  // Takes the arguments by value because the program's path is put in front of them. The caller's
  // list stays as it was, so args[0] in a test's failure message is still the first argument and
  // not the path.
  TProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), KelvadPath());
    return RunProgram(args, {{"KELVA_ROOT", Root.Path()}});
  }
  std::string PidFile() const { return Root.Path() + "/var/run/kelvad.pid"; }
  TTempDir Root;
};

// Compared byte for byte, so spaces, spelling and the final newline all count: a change to the
// program's help text has to be made here as well.
const char* const kUsageAfterTitle =
    "Version 2.90 [linux x86]\n"
    "Use: kelvad [COMMAND] [OPTIONS]\n"
    "Commands:\n"
    " start            - start kelva daemon\n"
    " stop             - terminate kelva daemon\n"
    " restart          - stop and start kelva daemon\n"
    " status           - view run status\n"
    " cout             - view connection status\n"
    " dout[n]          - view devices status, n - number of thread (1..8)\n"
    " cs[n]            - view channels status, n - number of thread (1..8)\n"
    "Options:\n"
    " -h               - display this information\n"
    " -v               - show version information\n"
    " -n               - no daemon creating\n"
    " -c               - send configuration of channels to VQ server,\n"
    "                    only for commands start and restart\n"
    " -l               - write log to file (/var/log/kelva.log)\n"
    " -u               - unitary show information of the status (for commands dout, cout and cs)\n"
    " -x               - show information of the status as XML (for commands dout, cout and cs)\n"
    " -fcfg_file_name  - specify an alternative configuration\n"
    "                    file instead of /etc/kelva/kelva.conf,\n"
    "                    which is the default.\n"
    "\n"
    "Don`t place space between switch '-f' and value of his parameter.\n"
    "Examples:\n"
    " kelvad start -f/etc/kelva/kelva.alt.conf\n"
    "Running daemon kelva with /etc/kelva/kelva.alt.conf configuration file\n"
    " kelvad -v\n"
    "Show programm and compiller version and quit\n"
    "\n"
    "Accept signals:\n"
    " SIGTERM - close all used resource and terminate;\n";

// The title line itself is not compared, only that a newline ends it. The npos check matters: npos
// + 1 wraps to 0, so substr would return the whole output.
bool IsUsage(const std::string& out) {
  size_t nl = out.find('\n');
  return nl != std::string::npos && out.substr(nl + 1) == kUsageAfterTitle;
}

// Line numbers run from 1 to 8, so 0 and 9 are the nearest values outside and "x" is no number at
// all. In the last list -h wins over the start that follows it, and the exit code is 1 even where
// help was asked for.
TEST_F(CommandLine, UsageForHelpLoneLetterAndBadLineNumbers) {
  // The messages below read args[0], so a list added here must not be empty.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"x"}, {"dout9"}, {"dout0"}, {"doutx"}, {"cs9"}, {"-n", "-h", "start"}}) {
    TProcessResult r = Run(args);
    EXPECT_EQ(r.ExitCode, 1) << args[0];
    EXPECT_TRUE(IsUsage(r.Out)) << args[0] << ": " << r.Out;
  }
}

TEST_F(CommandLine, Version) {
  TProcessResult r = Run({"-v"});
  EXPECT_EQ(r.ExitCode, 1);
  // Takes the first line with its newline. Without a newline in the output, npos + 1 is 0, the
  // substring is empty and the comparison fails as it should.
  EXPECT_EQ(r.Out.substr(0, r.Out.find('\n') + 1), "KELVAD Version 2.90 [linux x86] (2009/04/02)\n");
  // The search begins at the first newline and must hit one place later, so the text has to open
  // the second line. What follows it is left unchecked, as it depends on the compiler used for the
  // build.
  EXPECT_EQ(r.Out.find("Compiller version ", r.Out.find('\n')), r.Out.find('\n') + 1);
}

// An empty line, an unknown word of several letters and options alone end alike, with a short hint
// in place of the full help that a lone letter brings.
TEST_F(CommandLine, NoCommand) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"unknown"}, {"-n", "-l"}}) {
    TProcessResult r = Run(args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "Command not specified, type 'kelvad -h' for help\n");
  }
}

TEST_F(CommandLine, StatusAndStopWithoutDaemon) {
  TProcessResult r = Run({"status"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "service is stopped\n");
  // "start stop" acts on stop and ends without starting
  r = Run({"start", "stop"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "daemon not running\n");
  // Shows that the "start" in front of "stop" really had no effect.
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
}

// Each kind of stale pid goes through status, which must leave the file, and then through a start,
// which must remove it even though that start fails later. At the end stop meets the pid of the
// ended child.
TEST_F(CommandLine, StalePidFiles) {
  // A child that has ended and been reaped: its pid names no process. The
  // test program's own pid names a live process that is no kelvad (a pid
  // taken again after a crash). A file without a pid names none.
  pid_t gone = fork();
  // _exit skips the exit handlers and output buffers the child inherited from the test program, so
  // nothing is printed or cleaned up twice.
  if (gone == 0) _exit(0);
  int st;
  // Reaping is needed: until then the child remains as a zombie and its pid still counts as an
  // existing process.
  waitpid(gone, &st, 0);
  for (const std::string& pid : {std::to_string(gone), std::to_string(getpid()), std::string("0")}) {
    Root.Write("var/run/kelvad.pid", pid + "\n");
    TProcessResult r = Run({"status"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "service is stopped\n") << pid;
    EXPECT_TRUE(std::filesystem::exists(PidFile()));  // status only looks

    // start removes the stale file and goes on, here to the FATAL road of a
    // missing configuration.
    std::filesystem::remove(Root.Path() + "/var/log/kelva.log");
    // The options stand before the command because they act only on what follows them, and the
    // file name is joined to -f without a space.
    r = Run({"-n", "-l", "-f" + Root.File("missing.conf"), "start"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "FATAL: file '" + Root.File("missing.conf") + "' not found\r\n");
    EXPECT_FALSE(std::filesystem::exists(PidFile()));
    // The log was removed before this start, so the line found here comes from this round and not
    // from an earlier one.
    EXPECT_NE(ReadFile(Root.Path() + "/var/log/kelva.log").find("stale pid file of process " + pid + " removed"),
              std::string::npos)
        << pid;
  }

  const std::string pid = std::to_string(gone);
  // The last start of the loop removed the file, so it has to be written again for stop.
  Root.Write("var/run/kelvad.pid", pid + "\n");
  TProcessResult r = Run({"stop"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "send SIGTERM to daemon at pid " + pid + "\nprocess " + pid +
                       " not found, delete pid file\npid file deleted\n");
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
}

// Without a daemon holding the lock a pid file names none: a text that
// would signal a process group (or every process), or no pid at all, is
// named as stale and deleted, and nothing is signalled.
TEST_F(CommandLine, StopRefusesPidsThatWouldSignalGroups) {
  // To kill(), 0 means the caller's process group and -1 every process it may signal, while 1 is
  // the init process. "abc" holds no number.
  for (const char* text : {"0", "-1", "1", "abc"}) {
    Root.Write("var/run/kelvad.pid", std::string(text) + "\n");
    TProcessResult r = Run({"stop"});
    EXPECT_EQ(r.ExitCode, 0) << text;
    EXPECT_EQ(r.Out, "stale text \"" + std::string(text) + "\" in file '" + PidFile() +
                         "': no daemon holds the lock, delete pid file\npid file deleted\n");
    EXPECT_FALSE(std::filesystem::exists(PidFile())) << text;
  }
}

TEST_F(CommandLine, FatalRoad) {
  // Gives only the path, so the expected messages can name the file before the loop below has
  // written it.
  auto Conf = [&] { return Root.File("kelva.conf"); };
  struct Case {
    std::string conf;  // empty: no file
    std::string fatal;
  };
  // The Root.Write calls run while the table is built, so the description files exist before the
  // first start and need different names. Line numbers in the messages count from 1 in the text
  // beside them. The values are picked to catch loose parsing: 68536 cut to 16 bits would be 3000,
  // a valid port, and 47x begins with a valid number. In the division case (6:10) is the "div" on
  // the sixth line, after two spaces and "n := 1 ".
  const Case cases[] = {
      {"", "FATAL: file '" + Root.Path() + "/missing.conf' not found\r\n"},
      {"[OPTIONS]\nKELVACOUNT=9\n", "FATAL: invalid value of KELVACOUNT:9\r\n"},
      {"[OPTIONS]\nKELVACOUNT=0\n", "FATAL: invalid value of KELVACOUNT:0\r\n"},
      {"[OPTIONS]\nKELVACOUNT=2\n[COMMUNICATION1]\nHUX=nouse\n[INIT1]\nDEVICEINI=" + Root.Write("a.ini", "[DIRECT]\n") +
           "\nCHANNELINI=" + Root.Write("b.ini", "") + "\n[INIT2]\nDEVICEINI=c\n",
       "FATAL: Parameter CHANNELINI not present in section INIT2\r\n"},
      {"[OPTIONS]\nONECONFIG=1\n[COMMUNICATION]\nHUX=nouse\n[INIT]\nDEVICEINI=" +
           Root.Write("c.ini", "[DIRECT]\n#1,NOSUCH:\n") + "\n",
       "FATAL: bad device name 'NOSUCH' at line 2 file '" + Root.File("c.ini") + "'\r\n"},
      {"[INIT]\nCHANNELINI=b\n", "FATAL: Parameter DEVICEINI not present in section INIT\r\n"},
      {"[OPTIONS]\nONECONFIG=1\n[INIT]\nDEVICEINI=a\n[ARCHIVES]\nUSEARCHIVES=1\n",
       "FATAL: Parameter DSN or PQCONN not present in section ARCHIVES\r\n"},
      // ports outside 1..65535 and negative time-outs, named where they are written
      {"[SERVER]\nPORT=68536\n",
       "FATAL: invalid value of PORT:68536 ([SERVER] PORT=68536 at line 2 file '" + Conf() + "')\r\n"},
      {"[SERVER]\nPORT=0\n", "FATAL: invalid value of PORT:0 ([SERVER] PORT=0 at line 2 file '" + Conf() + "')\r\n"},
      {"[HTTP]\nLISTEN=127.0.0.1\nPORT=99999\n",
       "FATAL: invalid value of PORT:99999 ([HTTP] PORT=99999 at line 3 file '" + Conf() + "')\r\n"},
      {"[HTTP]\nLISTEN=127.0.0.1\nPORT=http\n",
       "FATAL: invalid value of PORT:http ([HTTP] PORT=http at line 3 file '" + Conf() + "')\r\n"},
      {"[HTTP]\nLISTEN=127.0.0.1\nPORT=47x\n",
       "FATAL: invalid value of PORT:47x ([HTTP] PORT=47x at line 3 file '" + Conf() + "')\r\n"},
      {"[OPTIONS]\nTCPTIMEOUT=-5\n",
       "FATAL: invalid value of TCPTIMEOUT:-5 ([OPTIONS] TCPTIMEOUT=-5 at line 2 file '" + Conf() + "')\r\n"},
      {"[OPTIONS]\nONECONFIG=1\n[COMMUNICATION]\nUSEUDP=1\n[H323]\nDEFGATEPORT=70000\n[INIT]\nDEVICEINI=a\n",
       "FATAL: invalid value of DEFGATEPORT:70000 ([H323] DEFGATEPORT=70000 at line 6 file '" + Conf() + "')\r\n"},
      {"[OPTIONS]\nONECONFIG=1\n[INIT]\nDEVICEINI=a\n[ACCESS]\nUSEACCESS=1\nPQCONN=x\nRUN_TIMEOUT=-1\n",
       "FATAL: invalid value of RUN_TIMEOUT:-1 ([ACCESS] RUN_TIMEOUT=-1 at line 8 file '" + Conf() + "')\r\n"},
      // a bus port that does not open names its key: the Ethernet box its
      // address
      {"[OPTIONS]\nONECONFIG=1\n[COMMUNICATION]\nHUX=NOUSES\n[INIT]\nDEVICEINI=a\n",
       "FATAL: Can't open NOUSES ([COMMUNICATION] HUX=NOUSES at line 4 file '" + Conf() + "')\r\n"},
      {"[OPTIONS]\nONECONFIG=1\n[COMMUNICATION]\nUSEZAMME=1\nHUX=1\n[INIT]\nDEVICEINI=a\n",
       "FATAL: host  not found ([COMMUNICATION] ZAMMEIP)\r\n"},
      {"[OPTIONS]\nONECONFIG=1\n[COMMUNICATION]\nUSEZAMME=1\nHUX=1\nZAMMEIP=\n[INIT]\nDEVICEINI=a\n",
       "FATAL: host  not found ([COMMUNICATION] ZAMMEIP= at line 6 file '" + Conf() + "')\r\n"},
      // an included file that is not there names the INCLUDE line
      {"[OPTIONS]\nONECONFIG=1\n[COMMUNICATION]\nHUX=nouse\n[INIT]\nDEVICEINI=" +
           Root.Write("inc.ini", "[DIRECT]\n<INCLUDE more.ini>\n") + "\n",
       "FATAL: file '" + Root.File("more.ini") + "' not found at line 2 file '" + Root.File("inc.ini") + "'\r\n"},
      // bounded lines: a line above 64 KB ends the load at once
      {"[OPTIONS]\n; " + std::string(1 << 20, 'x') + "\n",
       "FATAL: line 2 of file '" + Root.File("kelva.conf") + "' is longer than 65536 bytes\r\n"},
      // a description file that includes itself
      {"[OPTIONS]\nONECONFIG=1\n[COMMUNICATION]\nHUX=nouse\n[INIT]\nDEVICEINI=" +
           Root.Write("self.ini", "<INCLUDE self.ini>\n") + "\n",
       "FATAL: The depth is exceeded at line 1 file '" + Root.File("self.ini") + "'\r\n"},
      // a runtime error of the main block names its place
      {"[OPTIONS]\nONECONFIG=1\n[COMMUNICATION]\nHUX=nouse\n[INIT]\nDEVICEINI=" +
           Root.Write("div.ini", "[DIRECT]\n[CODE]\nvar n: Integer;\nbegin\n  n := 0;\n  n := 1 div n;\nend.\n") + "\n",
       "FATAL: script error: " + Root.File("div.ini") + "(6:10) Error: Division by zero\r\n"},
  };
  for (const Case& c : cases) {
    // The same kelva.conf is overwritten for each case, so cases do not build on one another.
    std::string conf = c.conf.empty() ? Root.File("missing.conf") : Root.Write("kelva.conf", c.conf);
    TProcessResult r = Run({"-n", "-f" + conf, "start"});
    EXPECT_EQ(r.ExitCode, 1) << c.fatal;
    // The whole of standard error is compared, so a second message or a different line end fails
    // the case too.
    EXPECT_EQ(r.Err, c.fatal);
    EXPECT_FALSE(std::filesystem::exists(PidFile()));
  }
  // A device or a named pipe in a file's place ends the load at once.
  const std::string fifo = Root.File("pipe.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Neither file may be read to find this out: /dev/zero never ends, and opening a pipe for
  // reading normally waits for a writer.
  for (const std::string& file : {std::string("/dev/zero"), fifo}) {
    TProcessResult r = Run({"-n", "-f" + file, "start"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "FATAL: file '" + file + "' is not a regular file\r\n");
  }
  // A lone -f names an empty file name.
  TProcessResult r = Run({"-f", "start"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "FATAL: file '' not found\r\n");
}

}  // namespace

namespace {

TEST_F(CommandLine, OptionsActOnlyOnWhatFollows) {
  // No daemon: the view says so. "-u dout2" shows line 2 once; "dout2 -u" is
  // the redrawing view (its input, /dev/null, ends it after the first view).
  TProcessResult once = Run({"-u", "dout2"});
  EXPECT_EQ(once.ExitCode, 0);
  EXPECT_EQ(once.Out, "kelva not running...\n");
  TProcessResult loop = Run({"dout2", "-u"});
  EXPECT_EQ(loop.ExitCode, 0);
  // rfind with position 0 tests for a prefix. The escape codes move the cursor home and clear the
  // screen, and the prefix stops before the date, which differs from run to run.
  EXPECT_EQ(loop.Out.rfind("preparing data...\n\x1b[H\x1b[2JPress ENTER for break. Current date and time:", 0), 0u)
      << loop.Out;
  EXPECT_NE(loop.Out.find("kelva not running...\n"), std::string::npos);
}

// The view needs an input that stays open until a key is pressed, which Run does not give it. A
// detached tmux session serves as the terminal: the test reads its screen and types into it.
TEST_F(CommandLine, RedrawingViewEndsOnEnter) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) {
    // On a CI machine a missing tmux is a failure, so the test cannot drop out unnoticed there.
    if (getenv("CI")) FAIL() << "tmux is missing";
    GTEST_SKIP() << "tmux is missing";
  }
  // The pid keeps test programs running at the same time out of each other's sessions.
  std::string session = "kelva-view-" + std::to_string(getpid());
  std::string done = Root.File("done");
  // KELVA_ROOT is set inside the command because a tmux server that already runs has its own
  // environment. The file "done" is made only after the view has returned. The sleep keeps the
  // session open past that moment, and ends it by itself should the test stop early.
  std::string cmd = "tmux new-session -d -s " + session + " -x 120 -y 30 \"env KELVA_ROOT='" + Root.Path() + "' '" +
                    KelvadPath() + "' cout; touch '" + done + "'; sleep 30\"";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Returns the text now on the session's screen, or an empty string if tmux cannot be run, which
  // the waiting loop below takes as "not yet".
  auto screen = [&] {
    std::string out;
    FILE* p = popen(("tmux capture-pane -p -t " + session).c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  };
  EXPECT_TRUE(WaitFor([&] { return screen().find("kelva not running...") != std::string::npos; }, 10000)) << screen();
  EXPECT_NE(screen().find("Press ENTER for break."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(done));  // still redrawing
  ASSERT_EQ(system(("tmux send-keys -t " + session + " Enter").c_str()), 0);
  // The file appears only if Enter ended the view, since the shell runs touch after kelvad has
  // exited.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(done); }, 10000));
  (void)!system(("tmux kill-session -t " + session + " 2>/dev/null").c_str());
}

}  // namespace

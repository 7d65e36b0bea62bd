// kelva-sim: serves simulated peers for the demo and for process tests, so
// the real daemon can run against any of them.
//
//   kelva-sim [--help] [--list] SERVE...
//   SERVE is MODEL[/FRONT][=HOST:PORT]: a model of the table (sim/models.cpp)
//   on its default front or on FRONT (pty, udp, tcp), at HOST:PORT (default
//   127.0.0.1:0, any free port; a pty has no address). For example
//     kelva-sim vq=127.0.0.1:0 bus=127.0.0.2:4001 bus-plain/pty
//   The older spellings --vq HOST:PORT and --bus-udp HOST:PORT stand for
//   vq=HOST:PORT and bus/udp=HOST:PORT. A gateway maps bus port number N to
//   the N-th bus box served over UDP.
//
// It prints "ready MODEL WHERE" for each model it serves, then one line per
// request a model describes (the upstream server: "login", "value", "stat"),
// and reads commands from standard input, one per line: "quit" ends, any
// other line goes to the served models' consoles (the upstream server:
// "control A1.A2.A3.A4 B0 [B1 ...]", "time", "notice", "clock DD-MM-YYYY
// HH:MM:SS" and "clock now"; a bus box: "key
// ADDRESS HEX", a TM key held to the reader of a unit). "fault MODEL KIND
// [PARAM [PARAM2 [TIMES [EVERY [UNIT]]]]]" queues a fault of the simulated-peer base
// for the served MODEL (KIND: one of kFaultNames, which --help lists; a bus
// box also has wrongesc, wrongstruct and status; TIMES -1: every answer from now on;
// EVERY N: only every N-th answer; UNIT: only the answers of the meter or
// slave at that address, behind a converter box over UDP on the box's line;
// "delay MS" holds the answer MS ms after
// its request, however long, on every front (behind a converter box over
// UDP, the answer on the box's line); "delay MS 1" lets later answers
// overtake the delayed one, "delay MS 0" keeps them behind it) and
// "clear MODEL" ends them; both answer "ok". It ends on "quit" or on
// SIGTERM/SIGINT; at the end of its input (started in the background of a
// script, or with its input from /dev/null) it serves on without a console.
// The upstream server answers each login with the host's current time; a
// test that needs another gives it with "clock" before the daemon logs in.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bus/bus_box.h"
#include "sim/gateway_sim.h"
#include "sim/line/nyld_udp_box.h"
#include "sim/models.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

struct TServed {
  const TSimModelInfo* Model = nullptr;
  TSimFrontKind Front = TSimFrontKind::Tcp;
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;
  std::unique_ptr<TSimPeer> Peer;
  std::unique_ptr<TSimFront> Served;
};

bool SplitHostPort(const std::string& s, std::string& host, uint16_t& port) {
  size_t c = s.rfind(':');
  if (c == std::string::npos || c == 0) return false;
  host = s.substr(0, c);
  char* end = nullptr;
  long p = std::strtol(s.c_str() + c + 1, &end, 10);
  if (end == s.c_str() + c + 1 || *end || p < 0 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

bool ParseFront(const std::string& s, TSimFrontKind& k) {
  for (TSimFrontKind f : {TSimFrontKind::Pty, TSimFrontKind::Udp, TSimFrontKind::Tcp})
    if (s == SimFrontName(f)) {
      k = f;
      return true;
    }
  return false;
}

// MODEL[/FRONT][=HOST:PORT]; an error text, or "".
std::string ParseServe(const std::string& arg, TServed& s) {
  std::string spec = arg, where;
  size_t eq = spec.find('=');
  if (eq != std::string::npos) {
    where = spec.substr(eq + 1);
    spec.erase(eq);
  }
  std::string front;
  size_t slash = spec.find('/');
  if (slash != std::string::npos) {
    front = spec.substr(slash + 1);
    spec.erase(slash);
  }
  s.Model = FindSimModel(spec);
  if (!s.Model) return "unknown model " + spec;
  s.Front = s.Model->Front;
  if (!front.empty() && !ParseFront(front, s.Front)) return "unknown front " + front;
  if (!where.empty() && !SplitHostPort(where, s.Host, s.Port)) return "bad address " + where;
  return "";
}

// The fault kinds of the "fault" command, with what --help says of each.
struct TFaultName {
  const char* Name;
  TSimFaultKind Kind;
  const char* Help;
};
const TFaultName kFaultNames[] = {
    {"silence", TSimFaultKind::Silence, "no answer"},
    {"delay", TSimFaultKind::Delay, "the answer PARAM ms late (PARAM2 1: later answers overtake it)"},
    {"truncate", TSimFaultKind::Truncate, "the answer cut to its first PARAM bytes"},
    {"badcheck", TSimFaultKind::BadCheck, "the check byte one off"},
    {"wrongaddress", TSimFaultKind::WrongAddress, "the address byte PARAM (0: one more)"},
    {"wrongsequence", TSimFaultKind::WrongSequence, "the sequence byte PARAM (0: the one before)"},
    {"error", TSimFaultKind::ErrorAnswer, "the protocol's error answer with code PARAM"},
    {"split", TSimFaultKind::Split, "the first PARAM bytes, the rest PARAM2 ms later"},
    {"late", TSimFaultKind::Late, "the answer before first, the right one PARAM ms later"},
    {"extra", TSimFaultKind::Extra, "PARAM bytes EEh more after the answer"},
    {"refuse", TSimFaultKind::Refuse, "the next connection closed at once (TCP fronts)"},
};

void Command(std::vector<TServed>& served, const std::string& line) {
  std::stringstream ss(line);
  std::string word;
  ss >> word;
  if (word.empty()) return;
  if (word == "quit") {
    gStop = true;
    return;
  }
  if (word == "fault" || word == "clear") {
    std::string model, kind;
    ss >> model;
    TServed* target = nullptr;
    for (auto& s : served)
      if (model == s.Model->Name) target = &s;
    if (!target) {
      std::printf("error unknown model %s\n", model.c_str());
      return;
    }
    if (word == "clear") {
      target->Peer->ClearFaults();
      std::printf("ok\n");
      return;
    }
    ss >> kind;
    TSimFault f;
    bool known = false;
    for (const TFaultName& k : kFaultNames)
      if (kind == k.Name) {
        f.Kind = k.Kind;
        known = true;
      }
    // else a fault of the model's own
    if (const int code = known ? -1 : target->Peer->ModelFault(kind); code >= 0) {
      f.Kind = TSimFaultKind::Model;
      f.Code = code;
      known = true;
    }
    if (!known) {
      std::printf("error unknown fault %s\n", kind.c_str());
      return;
    }
    ss >> f.Param >> f.Param2 >> f.Times >> f.Every >> f.Unit;
    if (ss.fail() && !ss.eof()) {
      std::printf("error bad fault %s\n", line.c_str());
      return;
    }
    // a converter box over UDP holds its line's answer, not its own, and
    // the units are its line's
    auto* box = dynamic_cast<TSimNYLDUdpBox*>(target->Peer.get());
    if (box && (f.Kind == TSimFaultKind::Delay || f.Unit >= 0))
      box->Line().Inject(f);
    else
      target->Peer->Inject(f);
    std::printf("ok\n");
    return;
  }
  for (auto& s : served) {
    std::string reply = s.Peer->Command(line);
    if (!reply.empty()) {
      std::printf("%s\n", reply.c_str());
      return;
    }
  }
  std::printf("error unknown command %s\n", word.c_str());
}

// Gateways answer "getpsp N" with the port of the N-th bus box served over UDP.
void MapGatewayPorts(std::vector<TServed>& served) {
  std::vector<uint16_t> busPorts;
  for (auto& s : served)
    if (s.Front == TSimFrontKind::Udp && dynamic_cast<TSimBusBox*>(s.Peer.get()))
      busPorts.push_back(static_cast<TSimUdpFront*>(s.Served.get())->Port());
  for (auto& s : served)
    if (auto* gw = dynamic_cast<TSimGateway*>(s.Peer.get()))
      for (size_t i = 0; i < busPorts.size(); ++i) gw->MapBusPort(static_cast<int32_t>(i + 1), busPorts[i]);
}

const char* const kUsageLine = "usage: kelva-sim [--help] [--list] MODEL[/FRONT][=HOST:PORT]...\n";

void Usage() { std::fputs(kUsageLine, stderr); }

void ListModels() {
  for (const auto& m : SimModels()) std::printf("%-10s %-4s %s\n", m.Name, SimFrontName(m.Front), m.About);
}

// --help: how to call it, its console and the models it serves.
void Help() {
  std::fputs(kUsageLine, stdout);
  std::fputs(
      "Serves simulated peers (instruments, converter and bus boxes, the dispatch\n"
      "server) for kelvad, each MODEL on its default front or on FRONT (pty, udp,\n"
      "tcp), at HOST:PORT (default 127.0.0.1:0, a free port; a pty has no address).\n"
      "  kelva-sim vq=127.0.0.1:0 merc230=127.0.0.1:4001\n"
      "Prints \"ready MODEL WHERE\" for each, then the requests the models describe.\n"
      "Commands on standard input: quit; fault MODEL KIND [PARAM [PARAM2 [TIMES\n"
      "[EVERY [UNIT]]]]] (TIMES -1: every answer from now on; EVERY N: every N-th\n"
      "answer; UNIT: only the answers of the meter or slave at that address;\n"
      "delay MS holds the answer MS ms after its request, 10 s and longer too, on\n"
      "every front, behind a converter box over UDP the answer on its line; delay\n"
      "MS 1: later answers overtake it, delay MS 0: they come behind it); clear\n"
      "MODEL; any other line goes to the models' consoles (a bus box: key\n"
      "ADDRESS HEX, a TM key held to a unit's reader; the dispatch server: control\n"
      "A1.A2.A3.A4 B0 [B1 ...], time, notice, clock DD-MM-YYYY HH:MM:SS, clock now).\n"
      "The dispatch server answers logins with the host's current time unless\n"
      "clock gave it another. At the end of its input it serves on until SIGTERM\n"
      "or SIGINT.\n"
      "Bus boxes: bus-demo and bus-demo-plain hold the demo site's units: control unit\n"
      "(YEM) at bus address 1, lift unit (HEQL) at 2, door unit (JORS) at 3, panel (FUZ)\n"
      "at 4, small input unit (XW, inputs 0 and 2 set) at 5, lift unit with one voice\n"
      "channel (JIX) at 6, voice unit (YAVN, call button held) at 7 and key-fob\n"
      "receiver (HOLVEX, two fobs pressing their buttons every 2 s) at 8; bus-call a\n"
      "control unit at 1 and a voice unit at 7 whose call button is held; bus and\n"
      "bus-plain no unit (only the box itself answers).\n"
      "The Modbus slave (modbus, modbus-ascii) is slave 1: holding and input registers\n"
      "0 .. 99 each hold their own number, discrete inputs 0 .. 15 are set on the even\n"
      "numbers; any other register gets exception 2 (illegal data address).\n"
      "  --help  this text\n"
      "  --list  the models only\n"
      "Fault kinds (fault MODEL KIND ...):\n",
      stdout);
  for (const TFaultName& k : kFaultNames) std::printf("  %-14s %s\n", k.Name, k.Help);
  std::fputs(
      "  a bus box also: wrongesc (the frame not led by ESC), wrongstruct (the\n"
      "  StructID PARAM, 0: 5), status (the status byte PARAM)\n"
      "Models (name, default front, what it plays; the meters' addresses are the keys\n"
      "of their driver, see docs/drivers.md):\n",
      stdout);
  ListModels();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<TServed> served;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--list") {
      ListModels();
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      Help();
      return 0;
    }
    if (arg == "--vq" || arg == "--bus-udp") {
      if (i + 1 >= argc) {
        Usage();
        return 2;
      }
      arg = (arg == "--vq" ? "vq=" : "bus/udp=") + std::string(argv[++i]);
    }
    TServed s;
    std::string error = ParseServe(arg, s);
    if (!error.empty()) {
      std::fprintf(stderr, "kelva-sim: %s\n", error.c_str());
      Usage();
      return 2;
    }
    served.push_back(std::move(s));
  }

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  for (auto& s : served) {
    s.Peer = s.Model->Create();
    try {
      s.Served = StartSimFront(s.Front, *s.Peer, s.Host, s.Port);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelva-sim: %s: %s\n", s.Model->Name, e.what());
      return 1;
    }
    if (!s.Served) {
      std::fprintf(stderr, "kelva-sim: %s: can't make a pseudo-terminal\n", s.Model->Name);
      return 1;
    }
  }
  MapGatewayPorts(served);
  for (auto& s : served) std::printf("ready %s %s\n", s.Model->Name, s.Served->Where().c_str());
  std::fflush(stdout);

  std::string input;
  int console = 0;  // -1 once the input has ended
  while (!gStop) {
    struct pollfd p = {console, POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[512];
      ssize_t k = read(0, buf, sizeof buf);
      if (k <= 0) {
        console = -1;
      } else {
        input.append(buf, static_cast<size_t>(k));
        size_t nl;
        while ((nl = input.find('\n')) != std::string::npos) {
          Command(served, input.substr(0, nl));
          input.erase(0, nl + 1);
        }
      }
    }
    for (auto& s : served)
      for (const auto& r : s.Peer->TakeRequests()) {
        std::string line = s.Peer->Describe(r);
        if (!line.empty()) std::printf("%s\n", line.c_str());
      }
    std::fflush(stdout);
  }
  for (auto& s : served) s.Served->Stop();
  return 0;
}

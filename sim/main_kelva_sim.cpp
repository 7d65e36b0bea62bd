// kelva-sim: serves simulated peers on 127.0.0.1 for the demo and for process
// tests: the upstream dispatch server and the Ethernet bus box.
//
//   kelva-sim [--vq HOST:PORT] [--bus-udp HOST:PORT]
//
// It prints one line per event it sees ("ready", "login", "value", "stat")
// and reads commands from standard input, one per line:
//   control A1.A2.A3.A4 B0 [B1 ...]   send a control record (bytes in hex)
//   time                              send the current time
//   notice                            send a notice
//   quit                              end
// It ends on "quit", at the end of its input, or on SIGTERM/SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "platform/rtl/clock.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/bus_servers.h"
#include "sim/vq_server.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

bool SplitHostPort(const std::string& s, std::string& host, uint16_t& port) {
  size_t c = s.rfind(':');
  if (c == std::string::npos) return false;
  host = s.substr(0, c);
  long p = std::strtol(s.c_str() + c + 1, nullptr, 10);
  if (p < 0 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

bool ParseAddress(const std::string& s, std::array<uint16_t, 4>& a) {
  std::stringstream ss(s);
  std::string part;
  for (int i = 0; i < 4; ++i) {
    if (!std::getline(ss, part, '.')) return false;
    char* end = nullptr;
    long v = std::strtol(part.c_str(), &end, 10);
    if (*end || v < 0 || v > 65535) return false;
    a[static_cast<size_t>(i)] = static_cast<uint16_t>(v);
  }
  return true;
}

void Command(vqsim::TVQSimServer* vq, const std::string& line) {
  std::stringstream ss(line);
  std::string word;
  ss >> word;
  if (word == "quit") {
    gStop = true;
  } else if (!vq) {
    std::printf("error no server\n");
  } else if (word == "control") {
    std::string addr;
    ss >> addr;
    std::array<uint16_t, 4> a{};
    std::array<uint8_t, 17> data{};
    if (!ParseAddress(addr, a)) {
      std::printf("error bad address %s\n", addr.c_str());
      return;
    }
    std::string b;
    for (size_t i = 0; i < data.size() && (ss >> b); ++i) data[i] = static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16));
    std::printf(vq->SendControl(a[0], a[1], a[2], a[3], data) ? "sent control %s\n" : "error control %s\n",
                addr.c_str());
  } else if (word == "time") {
    std::printf(vq->SendTime(Now()) ? "sent time\n" : "error time\n");
  } else if (word == "notice") {
    std::printf(vq->SendNotice() ? "sent notice\n" : "error notice\n");
  } else if (!word.empty()) {
    std::printf("error unknown command %s\n", word.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string vqAddr, busAddr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--vq")
      vqAddr = argv[i + 1];
    else if (opt == "--bus-udp")
      busAddr = argv[i + 1];
    else {
      std::fprintf(stderr, "kelva-sim: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<vqsim::TVQSimServer> vq;
  if (!vqAddr.empty()) {
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(vqAddr, host, port)) {
      std::fprintf(stderr, "kelva-sim: bad address %s\n", vqAddr.c_str());
      return 2;
    }
    vq = std::make_unique<vqsim::TVQSimServer>(0, host, port);
    if (!vq->Listening()) {
      std::fprintf(stderr, "kelva-sim: can't listen on %s\n", vqAddr.c_str());
      return 1;
    }
    std::printf("ready vq %s:%u\n", host.c_str(), vq->Port());
  }
  TSimBusBox box(true);  // the Ethernet box speaks the framed protocol
  std::unique_ptr<TSimBusUdpServer> bus;
  if (!busAddr.empty()) {
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(busAddr, host, port)) {
      std::fprintf(stderr, "kelva-sim: bad address %s\n", busAddr.c_str());
      return 2;
    }
    bus = std::make_unique<TSimBusUdpServer>(box);
    try {
      bus->Start(host, port);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelva-sim: %s\n", e.what());
      return 1;
    }
    std::printf("ready bus %s:%u\n", host.c_str(), bus->Port());
  }
  std::fflush(stdout);

  size_t logins = 0, values = 0, stats = 0;
  std::string input;
  bool inputOpen = true;
  while (!gStop) {
    struct pollfd p = {inputOpen ? 0 : -1, POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n > 0 && (p.revents & (POLLIN | POLLHUP))) {
      char buf[512];
      ssize_t k = read(0, buf, sizeof buf);
      if (k <= 0) {
        inputOpen = false;
        gStop = true;
      } else {
        input.append(buf, static_cast<size_t>(k));
        size_t nl;
        while ((nl = input.find('\n')) != std::string::npos) {
          Command(vq.get(), input.substr(0, nl));
          input.erase(0, nl + 1);
        }
      }
    }
    if (vq) {
      auto l = vq->Logins();
      for (; logins < l.size(); ++logins) std::printf("login %s\n", l[logins].Login.c_str());
      auto v = vq->Values();
      for (; values < v.size(); ++values) {
        const auto& r = v[values];
        std::printf("value %u.%u.%u.%u type=%u state=%u data=", r.A1, r.A2, r.A3, r.A4, r.DType, r.State);
        for (uint8_t b : r.Value) std::printf("%02X", b);
        std::printf("\n");
      }
      auto s = vq->Stats();
      for (; stats < s.size(); ++stats)
        std::printf("stat lines=%u devices=%u %s\n", s[stats].Lines, s[stats].Devices, s[stats].Version.c_str());
      std::fflush(stdout);
    }
  }
  if (bus) bus->Stop();
  return 0;
}

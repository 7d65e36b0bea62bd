/*
 * Gives the database tests a temporary ODBC data source and a loopback TCP proxy that can lose
 * answers on purpose. The data source is a copied section with another port, reached through
 * ODBCINI until the object goes. The proxy relays bytes on one thread that owns every connection
 * pair; the test steers it through shared flags and counters, which the loop reads again on each
 * pass. Destruction wakes that thread and joins it before closing what it used.
 */
#include "tests/db/db_test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/rtl/clock.h"

namespace {

// The caller owns the returned descriptor. On -1 Run keeps the client as a silent connection.
int ConnectLocal(uint16_t Port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

TScopedOdbcSource::TScopedOdbcSource(uint16_t Port, const std::string& Role) : FPrevious(TestEnv("ODBCINI")) {
  std::ifstream in(FPrevious);
  std::string all, line, source;
  bool inSource = false;
  while (std::getline(in, line)) {
    all += line + "\n";
    if (!line.empty() && line[0] == '[') inSource = line == "[kelvatest_" + Role + "]";
    // The section header is left out, since the copy gets its own name; only a line starting with
    // exactly "Port=" is replaced.
    if (inSource && line[0] != '[')
      source += line.rfind("Port=", 0) == 0 ? "Port=" + std::to_string(Port) + "\n" : line + "\n";
  }
  if (source.empty()) ADD_FAILURE() << "no data source kelvatest_" << Role << " in " << FPrevious;
  setenv("ODBCINI", FDir.Write("odbc.ini", all + "\n[" + Name() + "]\n" + source).c_str(), 1);
}

TScopedOdbcSource::~TScopedOdbcSource() { setenv("ODBCINI", FPrevious.c_str(), 1); }

TTestProxy::TTestProxy(uint16_t TargetPort) : FTarget(TargetPort) {
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is still 0 here, so the kernel picks a free one, which getsockname reads back.
  if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 16) != 0) {
    ADD_FAILURE() << "test proxy cannot listen";
    return;
  }
  socklen_t len = sizeof a;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
  if (pipe2(FWake, O_CLOEXEC) != 0) ADD_FAILURE() << "test proxy cannot make a pipe";
  FThread = std::thread([this] { Run(); });
}

TTestProxy::~TTestProxy() {
  if (FWake[1] >= 0) {
    char c = 0;
    (void)!write(FWake[1], &c, 1);
  }
  // Run uses these descriptors until it returns, so the join must come before the closing.
  if (FThread.joinable()) FThread.join();
  for (int fd : {FListen, FWake[0], FWake[1]})
    if (fd >= 0) close(fd);
}

void TTestProxy::StopListening() {
  // Run closes the socket itself, between two polls; on return new connects are refused while
  // accepted pairs live on.
  FStopListening = true;
  while (!FListenClosed.load()) std::this_thread::yield();
}

std::string TTestProxy::ConnStr(const std::string& DbName) const {
  return "host=127.0.0.1 port=" + std::to_string(FPort) + " dbname=" + DbName + " user=postgres";
}

void TTestProxy::Run() {
  struct TPair {
    int Client;
    int Server;        // -1: a silent connection
    int Number;        // 1 for the first connection accepted
    uint64_t GreetAt;  // monotonic ms; 0 when greeted or no greeting
  };
  std::vector<TPair> pairs;
  auto closePair = [](TPair& p) {
    if (p.Client >= 0) close(p.Client);
    if (p.Server >= 0) close(p.Server);
    p.Client = p.Server = -1;
  };
  for (;;) {
    if (FStopListening.load() && FListen >= 0) {
      close(FListen);
      FListen = -1;
      FListenClosed = true;
    }
    std::vector<pollfd> fds;
    fds.push_back({FWake[0], POLLIN, 0});
    fds.push_back({FListen, POLLIN, 0});
    for (const TPair& p : pairs) {
      // A silent connection is watched only to notice when the client leaves.
      fds.push_back({p.Client, static_cast<short>(p.Server >= 0 ? POLLIN : POLLRDHUP), 0});
      // A muted server is not read: requests still reach it, but its answers stay in the socket.
      fds.push_back({p.Server, static_cast<short>(p.Number <= FMuteUpTo.load() ? 0 : POLLIN), 0});
    }
    // The 20 ms limit lets the loop notice a stop of listening or a due greeting without traffic.
    if (poll(fds.data(), fds.size(), 20) < 0) continue;
    if (fds[0].revents) break;
    if (FListen >= 0 && (fds[1].revents & POLLIN)) {
      int c = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int number = ++FAccepted;
        int s = (FTarget == 0 || SilentNew.load()) ? -1 : ConnectLocal(FTarget);
        uint64_t greetAt = (s < 0 && !FGreeting.empty()) ? MonoMs() + static_cast<uint64_t>(FGreetDelayMs) : 0;
        pairs.push_back({c, s, number, greetAt});
      }
    }
    // A pair accepted in this pass has no poll entries yet: with one old pair fds holds 4, and
    // index 1 would need entry 5.
    for (size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      TPair& p = pairs[i];
      const pollfd& fc = fds[2 + 2 * i];
      const pollfd& fs = fds[2 + 2 * i + 1];
      char buf[8192];
      if (p.Server < 0) {
        if (p.GreetAt != 0 && MonoMs() >= p.GreetAt) {
          (void)!write(p.Client, FGreeting.data(), FGreeting.size());
          p.GreetAt = 0;
        }
        if (fc.revents & (POLLRDHUP | POLLHUP | POLLERR)) closePair(p);
        continue;
      }
      if (fc.revents) {
        ssize_t n = read(p.Client, buf, sizeof buf);
        // The request is written before the cut is checked, so the server receives a statement
        // whose answer the client never gets.
        if (n <= 0 || write(p.Server, buf, static_cast<size_t>(n)) != n || p.Number <= FCutUpTo.load()) {
          closePair(p);
          continue;
        }
      }
      if (fs.revents & POLLIN) {
        ssize_t n = read(p.Server, buf, sizeof buf);
        if (n <= 0 || write(p.Client, buf, static_cast<size_t>(n)) != n) closePair(p);
      }
    }
    // Erased only after the loop, because the indexes must match fds.
    std::erase_if(pairs, [](const TPair& p) { return p.Client < 0; });
  }
  for (TPair& p : pairs) closePair(p);
}

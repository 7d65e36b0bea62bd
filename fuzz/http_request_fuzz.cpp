// HTTP requests: the input goes to the running listener on 127.0.0.1 as a
// client's bytes, the client ends its sending and reads until the server
// closes. The document root has a text file and a directory.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

#include "fuzz/harness.h"
#include "platform/net/socket.h"
#include "services/http_server.h"

namespace {

TTCPHttpDaemon* GDaemon = nullptr;

}  // namespace

void FuzzInit() {
  std::string root = FuzzDir() + "/htdocs";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/sub").c_str(), 0755);
  FuzzFile("htdocs/index.html", std::string(300, 'x'));
  FuzzFile("htdocs/sub/a.txt", "a");
  GDaemon = new TTCPHttpDaemon("127.0.0.1", "0", root);
  GDaemon->SetHeadDeadline(2000);
  GDaemon->Start();
  if (GDaemon->BoundPort() == 0) std::abort();
}

void FuzzOne(std::span<const uint8_t> Data) {
  TTcpClient c;
  c.Connect("127.0.0.1", GDaemon->BoundPort(), 5000);
  try {
    if (!Data.empty()) c.SendAll(Data.data(), Data.size(), 5000);
    ::shutdown(c.Handle(), SHUT_WR);
    char buf[8192];
    // the server answers or closes within its head deadline
    while (c.Receive(buf, sizeof buf, 10000) > 0) {
    }
  } catch (const ESocketError&) {
    // the server may close or reset a connection it refuses
  }
}

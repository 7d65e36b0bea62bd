#include "sim/vq_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vqsim {

namespace {

void Word(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] + 256 * p[1]); }

int32_t Long(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void Real(Bytes& b, size_t at, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

double Real(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

// Text of a NUL-terminated field of at most n bytes.
std::string Text(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Record sizes the daemon sends, by type byte; 0 for an unknown type.
size_t ClientRecordSize(uint8_t id) {
  switch (id) {
    case 0x2A: return 72;
    case 0x14: return 41;
    case 0x29: return 317;
    case 0x12: return 1;
    case 0x19: return 10;
    case 0x07: return 53;
    case 0x08: return 55;
    case 0x09: return 57;
    case 0x0A: return 60;
    default: return 0;
  }
}

}  // namespace

Bytes LoginAnswer(int32_t ClientID, double ServerTime, uint8_t VersionHigh, uint8_t VersionLow, uint8_t StructID) {
  Bytes b(25, 0);
  b[0] = StructID;
  auto u = static_cast<uint32_t>(ClientID);
  for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(u >> (8 * i));
  b[5] = 0x5A;  // not read by the daemon
  Real(b, 6, ServerTime);
  b[14] = VersionHigh;
  b[15] = VersionLow;
  for (size_t i = 18; i < 25; ++i) b[i] = 0xA5;  // not read by the daemon
  return b;
}

Bytes Control(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4, const std::array<uint8_t, 17>& Data, uint8_t Junk) {
  Bytes b(39, 0);
  b[0] = 0x15;
  for (size_t i = 1; i <= 12; ++i) b[i] = Junk;
  Word(b, 13, A1);
  Word(b, 15, A2);
  Word(b, 17, A3);
  Word(b, 19, A4);
  b[21] = Junk;
  std::memcpy(&b[22], Data.data(), 17);
  return b;
}

Bytes Time(double ServerTime) {
  Bytes b(15, 0);
  b[0] = 0x16;
  Real(b, 1, ServerTime);
  return b;
}

Bytes Notice() {
  Bytes b(20, 0);
  b[0] = 0x28;
  return b;
}

Bytes CheckAnswer() {
  Bytes b(13, 0);
  b[0] = 0x64;
  return b;
}

Bytes ElementAnswer(bool Exists) {
  Bytes b(13, 0);
  b[0] = 0x19;
  if (!Exists) b[1] = 1;
  return b;
}

std::string TUpload::Describe() const {
  char buf[160];
  if (IsCheck)
    std::snprintf(buf, sizeof buf, "check %u.%u.%u.%u", A1, A2, A3, A4);
  else if (Level == 4)
    std::snprintf(buf, sizeof buf, "node4 %u.%u.%u.%u k%u '%s'", A1, A2, A3, A4, Kind, Name.c_str());
  else if (Level == 3)
    std::snprintf(buf, sizeof buf, "node3 %u.%u.%u '%s'", A1, A2, A3, Name.c_str());
  else if (Level == 2)
    std::snprintf(buf, sizeof buf, "node2 %u.%u '%s'", A1, A2, Name.c_str());
  else
    std::snprintf(buf, sizeof buf, "node1 %u '%s'", A1, Name.c_str());
  return buf;
}

TVQSimServer::TVQSimServer(int RecvBuffer, const std::string& Host, uint16_t Port) {
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (RecvBuffer > 0) setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &RecvBuffer, sizeof RecvBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  if (inet_pton(AF_INET, Host.c_str(), &a.sin_addr) == 1 &&
      bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(FListen, 4) == 0) {
    socklen_t len = sizeof a;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
}

TVQSimServer::~TVQSimServer() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  std::lock_guard<std::mutex> g(FLock);
  CloseConn();
  close(FListen);
}

void TVQSimServer::SetClientID(int32_t Id) {
  std::lock_guard<std::mutex> g(FLock);
  FClientID = Id;
}
void TVQSimServer::SetServerTime(double T) {
  std::lock_guard<std::mutex> g(FLock);
  FServerTime = T;
}
void TVQSimServer::SetVersion(uint8_t High, uint8_t Low) {
  std::lock_guard<std::mutex> g(FLock);
  FVerHigh = High;
  FVerLow = Low;
}
void TVQSimServer::SetLoginMode(TLoginMode M) {
  std::lock_guard<std::mutex> g(FLock);
  FLoginMode = M;
}
void TVQSimServer::SetAnswerChecks(bool On) {
  std::lock_guard<std::mutex> g(FLock);
  FAnswerChecks = On;
}
void TVQSimServer::SetReading(bool On) {
  std::lock_guard<std::mutex> g(FLock);
  FReading = On;
}
void TVQSimServer::DropConnection() {
  std::lock_guard<std::mutex> g(FLock);
  CloseConn();
}
void TVQSimServer::AddKnownNode(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4) {
  std::lock_guard<std::mutex> g(FLock);
  FKnown.insert({A1, A2, A3, A4});
}

int TVQSimServer::Connections() {
  std::lock_guard<std::mutex> g(FLock);
  return FConnections;
}
bool TVQSimServer::Connected() {
  std::lock_guard<std::mutex> g(FLock);
  return FConn >= 0;
}
std::vector<TLogin> TVQSimServer::Logins() {
  std::lock_guard<std::mutex> g(FLock);
  return FLogins;
}
std::vector<TValue> TVQSimServer::Values() {
  std::lock_guard<std::mutex> g(FLock);
  return FValues;
}
std::vector<TStat> TVQSimServer::Stats() {
  std::lock_guard<std::mutex> g(FLock);
  return FStats;
}
std::vector<TUpload> TVQSimServer::Uploads() {
  std::lock_guard<std::mutex> g(FLock);
  return FUploads;
}
int TVQSimServer::Checks() {
  std::lock_guard<std::mutex> g(FLock);
  return FChecks;
}
std::vector<std::string> TVQSimServer::Errors() {
  std::lock_guard<std::mutex> g(FLock);
  return FErrors;
}

bool TVQSimServer::Send(const Bytes& B) {
  std::lock_guard<std::mutex> g(FLock);
  if (FConn < 0) return false;
  size_t done = 0;
  while (done < B.size()) {
    ssize_t n = send(FConn, B.data() + done, B.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void TVQSimServer::Reply(const Bytes& B) {
  size_t done = 0;
  while (FConn >= 0 && done < B.size()) {
    ssize_t n = send(FConn, B.data() + done, B.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void TVQSimServer::CloseConn() {
  if (FConn >= 0) close(FConn);
  FConn = -1;
  FIn.clear();
  FLoggedIn = false;
}

void TVQSimServer::Run() {
  Bytes buf(65536);
  while (!FStop) {
    pollfd fds[2];
    int n = 0;
    int conn;
    bool reading;
    {
      std::lock_guard<std::mutex> g(FLock);
      conn = FConn;
      reading = FReading;
    }
    fds[n++] = {FListen, POLLIN, 0};
    if (conn >= 0 && reading) fds[n++] = {conn, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard<std::mutex> g(FLock);
        CloseConn();  // one client at a time: a new connection replaces the old one
        FConn = c;
        ++FConnections;
      }
      continue;
    }
    if (n < 2 || fds[1].revents == 0) continue;
    std::lock_guard<std::mutex> g(FLock);
    if (FConn != conn || !FReading) continue;
    ssize_t r = recv(FConn, buf.data(), buf.size(), 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      CloseConn();
        continue;
    }
    FIn.insert(FIn.end(), buf.begin(), buf.begin() + r);
    Parse();
  }
}

// Handles every complete record and then drops them from the buffer at
// once (a burst of small records costs one move, not one per record).
void TVQSimServer::Parse() {
  size_t at = 0;
  while (FConn >= 0 && at < FIn.size()) {
    const uint8_t* p = FIn.data() + at;
    const uint8_t id = p[0];
    const size_t size = ClientRecordSize(id);
    if (size == 0) {
      FErrors.push_back("unknown record type " + std::to_string(id));
      CloseConn();
      return;
    }
    if (FIn.size() - at < size) break;
    if (!FLoggedIn && id != 0x2A) {
      FErrors.push_back("record " + std::to_string(id) + " before login");
    }
    switch (id) {
      case 0x2A: {
        TLogin l;
        l.Byte1 = p[1];
        l.Login = Text(p + 2, 40);
        l.Password = Text(p + 42, 20);
        l.Major = p[62];
        l.Minor = p[63];
        l.ReservedZero = AllZero(p + 64, 8);
        FLogins.push_back(l);
        switch (FLoginMode) {
          case TLoginMode::Accept:
            Reply(LoginAnswer(FClientID, FServerTime, FVerHigh, FVerLow));
            FLoggedIn = true;
            break;
          case TLoginMode::Refuse:
            Reply(LoginAnswer(-1, FServerTime, FVerHigh, FVerLow));
            break;
          case TLoginMode::BadAnswer:
            Reply(LoginAnswer(FClientID, FServerTime, FVerHigh, FVerLow, 0x2C));
            break;
          case TLoginMode::Stall:
            break;
        }
        break;
      }
      case 0x14: {
        TValue v;
        v.ClientID = Long(p + 1);
        v.Time = Real(p + 5);
        v.A1 = Word(p + 13);
        v.A2 = Word(p + 15);
        v.A3 = Word(p + 17);
        v.A4 = Word(p + 19);
        v.DType = p[21];
        v.State = p[22];
        std::memcpy(v.Value.data(), p + 23, 16);
        v.Reserved = Word(p + 39);
        FValues.push_back(v);
        break;
      }
      case 0x29: {
        TStat s;
        s.Lines = Word(p + 1);
        s.Devices = Word(p + 3);
        s.ReservedZero = AllZero(p + 5, 12);
        s.Version = Text(p + 17, 300);
        FStats.push_back(s);
        break;
      }
      case 0x12:
        ++FChecks;
        if (FAnswerChecks) Reply(CheckAnswer());
        break;
      case 0x19: {
        TUpload u;
        u.IsCheck = true;
        u.A1 = Word(p + 1);
        u.A2 = Word(p + 3);
        u.A3 = Word(p + 5);
        u.A4 = Word(p + 7);
        FUploads.push_back(u);
        Reply(ElementAnswer(FKnown.count({u.A1, u.A2, u.A3, u.A4}) > 0));
        break;
      }
      default: {  // 0x07 .. 0x0A: a node of level 1 .. 4
        TUpload u;
        u.Level = id - 0x06;
        uint16_t w[4] = {0, 0, 0, 0};
        for (int i = 0; i < u.Level; ++i) w[i] = Word(p + 1 + 2 * i);
        u.A1 = w[0];
        u.A2 = w[1];
        u.A3 = w[2];
        u.A4 = w[3];
        size_t nameAt = 1 + 2 * static_cast<size_t>(u.Level);
        if (u.Level == 4) u.Kind = p[nameAt++];
        u.Name = Text(p + nameAt, 50);
        FUploads.push_back(u);
        FKnown.insert({u.A1, u.A2, u.A3, u.A4});
        Reply(ElementAnswer(true));
        break;
      }
    }
    at += size;
  }
  if (FConn >= 0) FIn.erase(FIn.begin(), FIn.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace vqsim

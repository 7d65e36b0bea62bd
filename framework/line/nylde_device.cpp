/*
 * Runs two separate paths to one box: a TCP socket for the line's bytes and a UDP exchange of
 * configuration frames. The UDP methods share ConfigAnswer: Discover fills it, and later frames
 * take their hardware address, frame layout and carried-over flag bits from it, so it has to be
 * filled before a frame is built. Socket exceptions from the platform layer are rethrown as
 * ENYLDESocketError with their code kept.
 */
#include "framework/line/nylde_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/wire/checksums.h"
#include "framework/line/nyl_transport.h"
#include "platform/rtl/format.h"

namespace {

const char kFind[] = "CORVAL_FIND_1";  // sent with its closing zero byte

// Called while the check byte's place still holds 0, so the finished frame sums to 0 modulo 256. A
// sum of 06h gives FAh; a sum of 0 gives 100h, which the cast turns into 0.
uint8_t Balance(const std::vector<uint8_t>& Frame) {
  return static_cast<uint8_t>(0x100 - Sum8(Frame.data(), static_cast<uint16_t>(Frame.size())));
}

}  // namespace

TNYLDEDevice::TNYLDEDevice(const std::string& AHost, const std::string& APort)
    : Host(AHost.substr(0, 80)), Port(APort.substr(0, 40)) {}

TNYLDEDevice::~TNYLDEDevice() {
  FConfig.reset();
  FSocket.Close();
}

void TNYLDEDevice::RaiseSocketError(const std::string& Msg, int Code) {
  throw ENYLDESocketError(StrFmt("%s %d:%s", Msg.c_str(), Code, std::strerror(Code)), Code);
}

void TNYLDEDevice::OpenConfigSocket(bool On) {
  if (On == HasConfigSocket()) return;
  if (!On) {
    // IsConfigured turns false with this, so after a reopening the box is asked again before its
    // control output is switched.
    std::memset(ConfigAnswer, 0, sizeof ConfigAnswer);
    FConfig.reset();
    return;
  }
  auto s = NewUdpSocket();
  try {
    s->Connect(ConfigHost.empty() ? Host : ConfigHost, ConfigPort);
  } catch (const ESocketError& e) {
    RaiseSocketError(e.Message(), e.Code());
  }
  // Stored after Connect has succeeded: a failed open leaves HasConfigSocket false, and opening
  // can be tried again.
  FConfig = std::move(s);
}

uint16_t TNYLDEDevice::GetFirmwareVersion() const {
  return static_cast<uint16_t>(ConfigAnswer[129] | (ConfigAnswer[130] << 8));
}

void TNYLDEDevice::CheckDiscoveryAnswer(const uint8_t* Answer) {
  if (Answer[0] != 'I') throw ENYLDEError("bad signature at nnld-e answer");
  if (Answer[1] != 'Z') throw ENYLDEError("bad nyld-e configuration");
}

void TNYLDEDevice::SendConfig(const std::vector<uint8_t>& Frame) {
  try {
    // An answer that came after its request had timed out would otherwise be read as the answer to
    // this one.
    FConfig->Drain();
    FConfig->Send(Frame.data(), Frame.size());
  } catch (const ESocketError& e) {
    RaiseSocketError(e.Message(), e.Code());
  }
}

void TNYLDEDevice::ReceiveConfigAnswer() {
  // The spare byte lets an oversized datagram show as more than 132 bytes and fail the size check,
  // instead of passing cut off.
  uint8_t buf[ConfigAnswerSize + 1];
  int n;
  try {
    n = FConfig->Receive(buf, sizeof buf, AnswerMs);
  } catch (const ESocketError& e) {
    RaiseSocketError(e.Message(), e.Code());
  }
  if (n < 0) RaiseSocketError("configuration answer", ETIMEDOUT);
  if (n != ConfigAnswerSize) throw ENYLDEError("bad nyld-e answer size " + std::to_string(n));
  CheckDiscoveryAnswer(buf);
  // Copied after the checks, so a refused answer leaves the previous configuration in place.
  std::memcpy(ConfigAnswer, buf, ConfigAnswerSize);
}

void TNYLDEDevice::Discover() {
  if (!FConfig) throw ENYLDEError("no configuration channel");
  SendConfig(std::vector<uint8_t>(kFind, kFind + sizeof kFind));
  ReceiveConfigAnswer();
}

std::vector<uint8_t> TNYLDEDevice::ConfigFrame(uint8_t Cmd, uint16_t Target, const std::vector<uint8_t>& Data) const {
  std::vector<uint8_t> f(11 + Data.size());
  f[0] = Cmd;
  std::copy(ConfigAnswer + 6, ConfigAnswer + 12, f.begin() + 1);
  f[7] = static_cast<uint8_t>(Target & 0xFF);
  f[8] = static_cast<uint8_t>(Target >> 8);
  f[9] = static_cast<uint8_t>(Data.size());
  std::copy(Data.begin(), Data.end(), f.begin() + 11);
  f[10] = Balance(f);
  return f;
}

std::vector<uint8_t> TNYLDEDevice::ModeFrame(uint16_t Divisor, uint8_t Flags) const {
  std::vector<uint8_t> data = {static_cast<uint8_t>(Divisor & 0xFF), static_cast<uint8_t>(Divisor >> 8), Flags};
  // Firmware 0100h gets the short frame: divisor 650 with flags 0 becomes 57h 20h 00h 03h FAh 8Ah
  // 02h 00h.
  if (GetFirmwareVersion() != 0x0100) return ConfigFrame('W', 0x0020, data);
  std::vector<uint8_t> f = {'W', 0x20, 0x00, 0x03, 0x00};
  f.insert(f.end(), data.begin(), data.end());
  f[4] = Balance(f);
  return f;
}

bool TNYLDEDevice::SetMode(uint8_t Mode, uint8_t /*Bits*/, uint8_t Stop) {
  if (!FConfig) return false;
  // Read afresh because both the carried-over flag bits and the comparison below rest on what the
  // box holds now.
  Discover();
  // A speed of 9600 gives 651 - 1 = 650 (028Ah).
  uint16_t divisor = static_cast<uint16_t>(6250000 / NYLSpeed(Mode) - 1);
  // Mask 71h keeps bits 0 and 4 .. 6 as the box has them and clears bits 1, 2, 3 and 7, which are
  // set anew from Mode and Stop.
  uint8_t flags = ConfigAnswer[35] & 0x71;
  if (Mode & 0x20) flags |= 0x80;
  if (Stop > 1) flags |= 0x02;
  flags = static_cast<uint8_t>(flags + (NYLParity(Mode) << 2));
  uint16_t current = static_cast<uint16_t>(ConfigAnswer[33] | (ConfigAnswer[34] << 8));
  if (divisor == current && flags == ConfigAnswer[35]) return false;
  SendConfig(ModeFrame(divisor, flags));
  ReceiveConfigAnswer();
  return true;
}

void TNYLDEDevice::SetControlLines(bool On) {
  if (!FConfig) return;
  if (!IsConfigured()) Discover();
  SendConfig(ConfigFrame('T', 0x0000, {static_cast<uint8_t>(On ? 0x00 : 0x01)}));
  uint8_t buf[8];
  int n;
  try {
    n = FConfig->Receive(buf, sizeof buf, AnswerMs);
  } catch (const ESocketError& e) {
    RaiseSocketError(e.Message(), e.Code());
  }
  if (n < 0) RaiseSocketError("control answer", ETIMEDOUT);
  if (n < 3 || buf[1] != 'O' || buf[2] != 'K') throw ENYLDEError("bad nylde answer");
}

void TNYLDEDevice::Connect() {
  const std::string where = StrFmt("can't connect to %s:%s", Host.c_str(), Port.c_str());
  if (OnCheckTerminated && OnCheckTerminated(0)) RaiseSocketError(where, CodeStopped);
  FSocket.Close();
  Connected = false;
  uint16_t port = static_cast<uint16_t>(std::atoi(Port.c_str()));
  if (!NonBlockingConnect) {
    try {
      FSocket.Connect(Host, port, -1);
    } catch (const ESocketError& e) {
      RaiseSocketError(e.Message(), e.Code());
    }
    Connected = true;
    return;
  }
  TSockAddr to;
  try {
    to = ResolveAddress(Host, port);
  } catch (const ESocketError& e) {
    RaiseSocketError(e.Message(), e.Code());
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseSocketError("unexpected error at create socket", errno);
  TTcpClient guard(fd);  // closes the socket on every failure below
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = to.Addr;
  sa.sin_port = htons(to.Port);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!up) {
    // A connection that is up at once is up; anything but "in progress" fails.
    if (errno != EINPROGRESS) RaiseSocketError("unexpected error at create socket", errno);
    int32_t elapsed = 0;
    for (;;) {
      // Asked before each wait, so a stop is noticed after about one ConnectStepMs at the latest.
      if (OnCheckTerminated && OnCheckTerminated(elapsed)) RaiseSocketError(where, CodeStopped);
      int w = WaitWritable ? WaitWritable(fd, ConnectStepMs) : WaitFd(fd, true, ConnectStepMs);
      // Counts steps rather than clock time, an interrupted wait included. With the default limit
      // of 5000 the sixth wait, reaching 6000, is the last.
      elapsed += ConnectStepMs;
      if (w < 0 && errno != EINTR) RaiseSocketError(where, errno);
      if (w > 0) {
        up = true;
        break;
      }
      if (elapsed > ConnectTimeout) break;
    }
    if (!up) RaiseSocketError(where, CodeTimedOut);
    // Writable also means the connect failed: the socket's own error tells.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) RaiseSocketError(where, soerr);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Ownership moves from guard to FSocket, so guard no longer closes the descriptor on return.
  FSocket.Adopt(guard.Release());
  Connected = true;
}

void TNYLDEDevice::Disconnect() {
  FSocket.Close();
  Connected = false;
}

/*
 * Drives a serial device and a pseudo-terminal pair through non-blocking descriptors, with -1
 * standing for closed. A line is opened first and configured afterwards; the calls that need the
 * device refuse a closed one. Transfers try the system call at once and turn to WaitFd when there
 * is no room or, for the pair, before reading. Most failures of the line pass through Fail, which
 * keeps the system's text for LastError, while the pair reports only success or failure.
 */
#include "platform/serial/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/net/socket.h"
#include "platform/rtl/clock.h"
#include "platform/serial/serial_speed.h"

namespace {

struct TSpeedEntry {
  int Baud;
  speed_t Code;
};

const TSpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedCode(int Baud, speed_t& Code) {
  for (const auto& e : kSpeeds)
    if (e.Baud == Baud) {
      Code = e.Code;
      return true;
    }
  return false;
}

}  // namespace

bool IsStandardSpeed(int Baud) {
  speed_t c;
  return SpeedCode(Baud, c);
}

TSerialLine::~TSerialLine() { Close(); }

// Must run straight after the failing call, before anything else can change errno. It returns
// false so that callers can fail in one statement.
bool TSerialLine::Fail(const char* What) {
  FLastError = std::string(What) + ": " + std::strerror(errno);
  return false;
}

bool TSerialLine::Open(const std::string& Path) {
  Close();
  // O_NONBLOCK also keeps the open itself from waiting for a carrier signal, and O_CLOEXEC keeps
  // the descriptor out of programs started later.
  FHandle = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (FHandle < 0) return Fail(Path.c_str());
  ioctl(FHandle, TIOCEXCL);  // not every device knows it; the line is used anyway
  FLastError.clear();
  return true;
}

void TSerialLine::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

bool TSerialLine::Configure(const TSerialParams& P) {
  if (FHandle < 0) return false;
  termios t{};
  if (tcgetattr(FHandle, &t) != 0) return Fail("tcgetattr");
  // raw: no translation, no flow control or break handling, no output
  // processing, no echo, no canonical mode, no signals
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // The size bits form one field and must be cleared before a new size is merged in: CS7 over a
  // leftover CS8 would still read as CS8.
  t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  // CLOCAL ignores the carrier line, so a cable without modem signals works; CREAD turns the
  // receiver on.
  t.c_cflag |= CREAD | CLOCAL;
  switch (P.DataBits) {
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: t.c_cflag |= CS5; break;
  }
  if (P.StopBits != 1) t.c_cflag |= CSTOPB;
  switch (P.Parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    // With CMSPAR the parity bit is constant, and PARODD chooses its value: set for mark, clear
    // for space.
    case 'M': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (P.HardwareFlow) t.c_cflag |= CRTSCTS;
  if (P.ParityMark) t.c_iflag |= PARMRK;
  if (P.InputCheck) t.c_iflag |= INPCK;
  speed_t code;
  bool standard = SpeedCode(P.Baud, code);
  if (standard) {
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
  }
  if (tcsetattr(FHandle, TCSANOW, &t) != 0) return Fail("tcsetattr");
  // A rate outside the table, such as 250000, is set last because tcsetattr writes the speeds
  // stored in t and would undo it. If this step fails, the other settings are already in force.
  if (!standard && !SetArbitrarySpeed(FHandle, P.Baud)) return Fail("line speed");
  return true;
}

int TSerialLine::GetSpeed() const { return FHandle >= 0 ? GetLineSpeed(FHandle) : 0; }

bool TSerialLine::Flush() { return FHandle >= 0 && tcflush(FHandle, TCIOFLUSH) == 0; }

int TSerialLine::BytesAvailable() const {
  int n = 0;
  if (FHandle < 0 || ioctl(FHandle, FIONREAD, &n) != 0) return 0;
  return n;
}

bool TSerialLine::WaitReadable(int TimeoutMs) const { return FHandle >= 0 && WaitFd(FHandle, false, TimeoutMs) > 0; }

bool TSerialLine::WriteAll(const uint8_t* Buf, size_t Len, int TimeoutMs) {
  if (FHandle < 0) return false;
  // One deadline covers the whole buffer, so partial writes do not restart the wait. A negative
  // timeout counts as 0, which still allows a first attempt.
  uint64_t deadline = MonoMs() + static_cast<uint64_t>(TimeoutMs < 0 ? 0 : TimeoutMs);
  while (Len > 0) {
    ssize_t n = ::write(FHandle, Buf, Len);
    if (n > 0) {
      Buf += n;
      Len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail("write");
    uint64_t now = MonoMs();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return Fail("write");
    }
    // A wait that merely times out is no failure here: the loop tries one more write and then
    // meets the deadline test. After a failure part of the buffer may already be sent.
    if (WaitFd(FHandle, true, static_cast<int>(deadline - now)) < 0) return Fail("write");
  }
  return true;
}

int TSerialLine::ReadSome(uint8_t* Buf, size_t Max) {
  if (FHandle < 0) return -1;
  for (;;) {
    ssize_t n = ::read(FHandle, Buf, Max);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // An empty queue is the normal case on a non-blocking descriptor, so it gives 0 and leaves
    // LastError alone.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Fail("read");
    return -1;
  }
}

bool TSerialLine::SendBreak(int DurationMs) {
  if (FHandle < 0) return false;
  if (ioctl(FHandle, TIOCSBRK) != 0) return Fail("break");
  // The calling thread sleeps while the break condition is held on the line.
  Clock().SleepMs(DurationMs);
  if (ioctl(FHandle, TIOCCBRK) != 0) return Fail("break");
  return true;
}

bool TSerialLine::GetModemLines(int& Bits) const {
  return FHandle >= 0 && ioctl(FHandle, TIOCMGET, &Bits) == 0;
}

bool TSerialLine::SetModemLine(int Bit, bool On) {
  if (FHandle < 0) return false;
  // TIOCMBIS and TIOCMBIC touch only the lines named in Bit; the others keep their state.
  if (ioctl(FHandle, On ? TIOCMBIS : TIOCMBIC, &Bit) != 0) return Fail("modem lines");
  return true;
}

// ---- pseudo-terminal ----

TPty::~TPty() { Close(); }

bool TPty::Open(bool HoldSlave) {
  Close();
  FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (FMaster < 0) return false;
  char name[128];
  if (grantpt(FMaster) != 0 || unlockpt(FMaster) != 0 || ptsname_r(FMaster, name, sizeof name) != 0) {
    Close();
    return false;
  }
  FSlavePath = name;
  termios t{};
  if (tcgetattr(FMaster, &t) == 0) {
    // Without raw mode the terminal layer could echo bytes back to the master or translate line
    // ends.
    cfmakeraw(&t);
    tcsetattr(FMaster, TCSANOW, &t);
  }
  if (HoldSlave) {
    FSlave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (FSlave < 0) {
      Close();
      return false;
    }
  }
  return true;
}

void TPty::Close() {
  if (FSlave >= 0) ::close(FSlave);
  if (FMaster >= 0) ::close(FMaster);
  FSlave = FMaster = -1;
}

bool TPty::Write(const uint8_t* Buf, size_t Len) {
  while (Len > 0 && FMaster >= 0) {
    ssize_t n = ::write(FMaster, Buf, Len);
    if (n > 0) {
      Buf += n;
      Len -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // The limit applies to each wait, not to the whole buffer, so a long transfer that keeps
      // moving may take more than a second.
      if (WaitFd(FMaster, true, 1000) <= 0) return false;
    } else {
      return false;
    }
  }
  return Len == 0;
}

int TPty::Read(uint8_t* Buf, size_t Max, int TimeoutMs) {
  if (FMaster < 0 || WaitFd(FMaster, false, TimeoutMs) <= 0) return -1;
  ssize_t n = ::read(FMaster, Buf, Max);
  // End of file and errors count as nothing read, so a result is either a positive count or -1.
  return n > 0 ? static_cast<int>(n) : -1;
}

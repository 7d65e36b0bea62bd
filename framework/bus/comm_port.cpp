/*
 * Owns one local serial device from open to close and delivers its bytes in counted reads. Open
 * checks the lock file, opens and flushes the line, applies the stored parameters and then writes
 * its own lock; Close undoes this and also runs from the destructor. FOpened gates reading,
 * writing and configuring, while FError keeps the last code for GetError. With parity marking,
 * Read goes through ReadByte, which decodes the driver's FFh sequences; without it, Read copies
 * whole blocks.
 */
#include "framework/bus/comm_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/support/logger.h"
#include "platform/rtl/paths.h"

namespace {

// The speeds the bus line may run at; any other asks for 19200.
int32_t TableSpeed(int32_t Baud) {
  static const int32_t kTable[] = {50,   75,   110,  134,  150,   200,   300,   600,
                                   1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  for (int32_t b : kTable)
    if (b == Baud) return b;
  // Only the line falls back: for a request of 56000 it runs at 19200 while Baud() still returns
  // 56000.
  return 19200;
}

// The pid held by a lock file (ASCII decimal, blanks allowed), 0 when none.
int32_t ReadLockPid(const std::string& Path) {
  int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {0};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  int64_t pid = 0;
  int i = 0;
  while (i < n && buf[i] == ' ') ++i;
  int digits = 0;
  // Ten digits hold any 32-bit pid and keep the 64-bit sum from overflowing. Parsing stops at the
  // first other character, so "      1234\n" gives 1234.
  while (i < n && buf[i] >= '0' && buf[i] <= '9' && digits < 10) {
    pid = pid * 10 + (buf[i] - '0');
    ++i;
    ++digits;
  }
  return pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid) : 0;
}

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists but may not be
// signalled, so it counts as alive.
bool ProcessAlive(int32_t Pid) { return ::kill(Pid, 0) == 0 || errno == EPERM; }

}  // namespace

TCommPort::TCommPort(const std::string& Name, int32_t Baud, bool ParityMark)
    : FName(Name.substr(0, 255)), FBaud(Baud), FParityMark(ParityMark) {
  Open();
}

TCommPort::~TCommPort() { Close(); }

std::string TCommPort::LockFileName() const {
  size_t p = FName.find_last_of("/\\");
  // Only the last path component counts: /dev/ttyS0 gives LCK..ttyS0, and two paths ending in the
  // same name share one lock.
  std::string base = p == std::string::npos ? FName : FName.substr(p + 1);
  return SystemPath("/var/lock") + "/LCK.." + base;
}

bool TCommPort::TakeLock() {
  // A lock of another process that still runs keeps the line to that process;
  // a stale lock or our own is overwritten after the open.
  int32_t pid = ReadLockPid(LockFileName());
  if (pid > 0 && pid != static_cast<int32_t>(getpid()) && ProcessAlive(pid)) {
    FLockOwner = pid;
    return false;
  }
  return true;
}

void TCommPort::Open() {
  if (FOpened) return;
  // Cleared so that ErrorText does not name a lock owner from an earlier attempt.
  FLockOwner = 0;
  if (FName == "nouse" || FName == "NOUSE") {
    FError = -8;
    return;
  }
  if (!TakeLock()) {
    FError = -2;
    return;
  }
  if (!FLine.Open(FName)) {
    FError = -4;
    return;
  }
  FLine.Flush();
  FError = 0;
  FOpened = true;
  // Needs FOpened set already; otherwise SetParams would only store the values and leave the line
  // unconfigured.
  SetParams(FBaud, FDataBits, FStopBits, FParity);
  WriteLock();
}

void TCommPort::WriteLock() {
  int fd = ::open(LockFileName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {  // a lock file that cannot be written is skipped; the line is used anyway
    char text[16];
    // The pid is right-aligned in ten columns, so text is 11 characters long and fits the buffer;
    // ReadLockPid skips the leading blanks.
    int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    ssize_t w = ::write(fd, text, static_cast<size_t>(n));
    (void)w;
    ::close(fd);
  }
}

void TCommPort::RewriteLock() {
  if (FOpened) WriteLock();
}

void TCommPort::Close() {
  if (!FOpened) return;
  // Ends the terminal's exclusive mode so that other processes can open it; this needs the handle,
  // so it comes before FLine.Close.
  ioctl(FLine.Handle(), TIOCNXCL);
  FLine.Close();
  // The lock is removed only after the device is closed, so another process does not see the line
  // as free while it is still held here.
  std::string lock = LockFileName();
  ::unlink(lock.c_str());
  Log(LOG_INFO, "Delete = " + lock);
  FOpened = false;
}

void TCommPort::SetParams(int32_t Baud, uint8_t DataBits, uint8_t StopBits, uint8_t Parity) {
  FBaud = Baud;
  FDataBits = DataBits;
  FStopBits = StopBits;
  FParity = Parity;
  // Values set while closed are kept and applied by the next Open.
  if (!FOpened) return;
  TSerialParams p;
  p.Baud = TableSpeed(Baud);
  p.DataBits = DataBits;
  p.StopBits = StopBits;
  p.Parity = Parity == 0 ? 'N' : Parity == 1 ? 'O' : 'E';
  p.ParityMark = FParityMark;
  p.InputCheck = true;
  FLine.Configure(p);
}

void TCommPort::Flush() {
  if (FOpened) FLine.Flush();
}

bool TCommPort::Write(const uint8_t* Buf, int Count) {
  // Nothing to send counts as success on an open line.
  if (!FOpened || Count <= 0) return FOpened;
  if (FLine.WriteAll(Buf, static_cast<size_t>(Count), 1000)) return true;
  Log(LOG_ERR, "Write(): " + FName + ": " + FLine.LastError());
  return false;
}

bool TCommPort::WaitByte(int TimeoutMs) { return FLine.WaitReadable(TimeoutMs); }

bool TCommPort::ReadByte(uint8_t& B) {
  // Does not wait for a first byte; only the rest of an FFh sequence is waited for.
  if (!FOpened || FLine.BytesAvailable() <= 0) return false;
  uint8_t b;
  if (FLine.ReadSome(&b, 1) != 1) return false;
  if (FParityMark && b == 0xFF) {
    // FFh FFh: a literal FFh; FFh 00h x: character x arrived damaged
    uint8_t second = 0xFF;
    // FFh 00h 41h gives 41h with code -5, and FFh FFh gives one FFh. When nothing follows within
    // the gap, second keeps its initial value and the lone FFh is delivered as data.
    if (WaitByte(FByteGap) && FLine.ReadSome(&second, 1) == 1 && second == 0x00) {
      uint8_t third = 0;
      if (WaitByte(FByteGap)) FLine.ReadSome(&third, 1);
      B = third;
      FError = -5;
      return true;
    }
    B = second;
    FError = 0;
    return true;
  }
  B = b;
  FError = 0;
  return true;
}

bool TCommPort::Read(uint8_t* Buf, int Count) {
  if (!FOpened) return false;
  int got = 0;
  if (!FParityMark) {
    while (got < Count) {
      // The limit restarts with each chunk, so it bounds the silence between bytes and not the
      // whole read: 8 bytes at 25 ms may take up to about 200 ms.
      if (!WaitByte(FByteGap)) return false;
      int avail = FLine.BytesAvailable();
      if (avail <= 0) return false;
      int n = FLine.ReadSome(Buf + got, static_cast<size_t>(std::min(avail, Count - got)));
      if (n <= 0) return false;
      got += n;
    }
    FError = 0;
    return true;
  }
  // ReadByte sets FError anew for each byte, so a good byte after a damaged one would hide the
  // damage. The flag keeps it, and Read then returns true with code -5, which the caller must
  // check.
  bool marked = false;
  while (got < Count) {
    if (!WaitByte(FByteGap)) return false;
    int before = got;
    uint8_t b;
    while (got < Count && ReadByte(b)) {
      Buf[got++] = b;
      if (FError == -5) marked = true;
    }
    if (got == before) return false;  // readable but nothing to read: the line is gone
  }
  FError = marked ? -5 : 0;
  return true;
}

bool TCommPort::Configure(const TSerialParams& P) { return FOpened && FLine.Configure(P); }

bool TCommPort::SetModemLine(int Bit, bool On) { return FOpened && FLine.SetModemLine(Bit, On); }

int TCommPort::BytesAvailable() const { return FOpened ? FLine.BytesAvailable() : 0; }

// While closed the stored code is not reported; ErrorText then uses FLockOwner to tell a locked
// line from one that could not be opened.
int TCommPort::GetError() const { return FOpened ? FError : -8; }

std::string TCommPort::ErrorText() const {
  switch (GetError()) {
    case -1: return "Bad port number";
    case -2: return "Port been opened";
    case -3: return "Error reciving";
    case -4: return "Port not found";
    case -5: return "Framing error";
    case -6: return "Overrun errror";
    case -7: return "Parity error";
    case -8:
      if (FLockOwner > 0) return "Can't open " + FName + " (locked by process " + std::to_string(FLockOwner) + ")";
      return "Can't open " + FName;
    default: return "";
  }
}

// The serial line under a bus port that reaches its ZAM box over a local
// serial device: opened at once in raw mode at a fixed speed, marked as taken
// with a UUCP lock file "LCK..<device>" in the lock directory, written whole,
// and read with a 25 ms wait between bytes. In parity-marking mode the line
// driver's marks of damaged characters become the error code -5.
#pragma once

#include <cstdint>
#include <string>

#include "platform/serial/serial_line.h"

class TCommPort {
 public:
  // The longest wait for the next byte of an answer.
  static constexpr int ByteGapMs = 25;

  // Stores the arguments (8 data bits, 1 stop bit, no parity) and opens the
  // line. Never raises; the creator reads GetError.
  TCommPort(const std::string& Name, int32_t Baud, bool ParityMark);
  ~TCommPort();
  TCommPort(const TCommPort&) = delete;
  TCommPort& operator=(const TCommPort&) = delete;

  void Open();
  // Closes the device and deletes the lock file ("Delete = <path>", priority 6).
  void Close();
  void SetParams(int32_t Baud, uint8_t DataBits, uint8_t StopBits, uint8_t Parity);
  // Discards pending input and unsent output.
  void Flush();
  // Writes the whole buffer (waiting for room in the output queue when it is
  // full). False, with a log line at priority 3, when that was not possible.
  bool Write(const uint8_t* Buf, int Count);
  // True when exactly Count bytes came, each within 25 ms of the previous one.
  bool Read(uint8_t* Buf, int Count);
  // One byte when one is waiting (parity-marking sequences decoded).
  bool ReadByte(uint8_t& B);
  int BytesAvailable() const;
  // Serial instruments: the line's settings as given; a modem output; a
  // bounded wait for input.
  bool Configure(const TSerialParams& P);
  bool SetModemLine(int Bit, bool On);
  bool WaitReadable(int TimeoutMs) const { return FOpened && FLine.WaitReadable(TimeoutMs); }
  // The error code: the last one while open, -8 while closed.
  int GetError() const;
  void ClearError() { FError = 0; }
  // The text of GetError().
  std::string ErrorText() const;

  // Test seam: framing tests over a pty on a loaded machine widen the wait.
  void SetByteGap(int Ms) { FByteGap = Ms; }

  const std::string& Name() const { return FName; }
  bool Opened() const { return FOpened; }
  int32_t Baud() const { return FBaud; }
  bool ParityMark() const { return FParityMark; }
  // The lock file's path for this device.
  std::string LockFileName() const;
  // Writes the lock file again with the calling process's pid (after the
  // daemon forked away from the process that opened the line).
  void RewriteLock();
  // The underlying line (for the speed read-back and tests).
  const TSerialLine& Line() const { return FLine; }

 private:
  bool TakeLock();
  void WriteLock();
  bool WaitByte(int TimeoutMs);

  TSerialLine FLine;
  int32_t FError = 0;
  std::string FName;
  bool FOpened = false;
  uint8_t FDataBits = 8;
  uint8_t FStopBits = 1;
  int32_t FBaud;
  uint8_t FParity = 0;
  bool FParityMark;
  int32_t FLockOwner = 0;
  int FByteGap = ByteGapMs;  // pid of the live process whose lock refused the open
};

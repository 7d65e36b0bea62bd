// A serial line on a terminal device: raw mode, any speed (standard rates and,
// where the driver allows, any other rate), data bits, stop bits, parity with
// optional marking of damaged characters, break and the modem lines. The
// descriptor is non-blocking; every wait is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct TSerialParams {
  int Baud = 9600;
  int DataBits = 8;       // 5 .. 8; any other value gives 5
  int StopBits = 1;       // 1, anything else gives 2
  char Parity = 'N';      // 'N' none, 'O' odd, 'E' even, 'M' mark, 'S' space
  bool ParityMark = false;  // the driver marks damaged characters (FFh 00h x, literal FFh doubled)
  bool InputCheck = false;  // parity checking of received characters
  bool HardwareFlow = false;  // RTS/CTS
};

class TSerialLine {
 public:
  TSerialLine() = default;
  ~TSerialLine();
  TSerialLine(const TSerialLine&) = delete;
  TSerialLine& operator=(const TSerialLine&) = delete;

  // Opens the device read-write, non-blocking, not as the controlling
  // terminal, and takes it exclusively. False with LastError() on failure.
  bool Open(const std::string& Path);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  int Handle() const { return FHandle; }
  // The system's text for the last failure.
  const std::string& LastError() const { return FLastError; }

  // Raw mode with the given settings, applied at once. A rate outside the
  // standard table goes through the driver's arbitrary-rate request.
  bool Configure(const TSerialParams& P);
  // The output speed the device reports, in bits per second (0 when unknown).
  int GetSpeed() const;

  // Discards pending input and unsent output.
  bool Flush();
  // Bytes waiting in the input queue.
  int BytesAvailable() const;
  bool WaitReadable(int TimeoutMs) const;
  // Writes every byte, waiting for room at most TimeoutMs in all. False when
  // the frame could not be written whole.
  bool WriteAll(const uint8_t* Buf, size_t Len, int TimeoutMs);
  // Reads what is there now: count, 0 when nothing is waiting, -1 on failure.
  int ReadSome(uint8_t* Buf, size_t Max);

  bool SendBreak(int DurationMs);
  // Modem lines (TIOCM_DTR, TIOCM_RTS, TIOCM_CTS, TIOCM_DSR, TIOCM_CD, TIOCM_RI).
  bool GetModemLines(int& Bits) const;
  bool SetModemLine(int Bit, bool On);

 private:
  bool Fail(const char* What);
  int FHandle = -1;
  std::string FLastError;
};

// True for the standard rates 50 .. 4000000 the terminal interface names.
bool IsStandardSpeed(int Baud);

// Pseudo-terminal pair for tests and simulators: the master side (raw) is
// the "far end" of a line whose slave path a serial port can open.
class TPty {
 public:
  TPty() = default;
  ~TPty();
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  // Creates the pair; with HoldSlave the slave stays open on our side too, so
  // the master never sees a hang-up while the user closes and reopens it.
  bool Open(bool HoldSlave = true);
  void Close();
  int Master() const { return FMaster; }
  const std::string& SlavePath() const { return FSlavePath; }
  bool Write(const uint8_t* Buf, size_t Len);
  // Waits at most TimeoutMs for input, then reads what is there (-1: nothing).
  int Read(uint8_t* Buf, size_t Max, int TimeoutMs);

 private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FSlavePath;
};

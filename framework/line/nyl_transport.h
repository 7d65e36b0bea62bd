// The serial line of an instrument as its driver sees it, whichever way the
// line is reached: a converter unit on the bus, a converter box over TCP or
// UDP, a local serial port, or an in-process simulated instrument. Every
// operation returns whether it succeeded and never raises.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/support/time_helpers.h"

// The line speed of a mode byte's speed code (its low four bits).
int32_t NYLSpeed(uint8_t Mode);
// The speed code of a line speed in baud (a SPEED parameter), or Default
// when no code runs the line at that speed.
uint8_t NYLSpeedCode(uint32_t Baud, uint8_t Default);
// The parity code of a mode byte (bits 6 and 7): 0 none, 1 odd, 2 even, 3 mark.
inline uint8_t NYLParity(uint8_t Mode) { return static_cast<uint8_t>(Mode >> 6); }

class INYLTransport {
 public:
  virtual ~INYLTransport() = default;

  // The line can be used now (the port is open, the box reachable); the
  // TCP box connects here when it is not connected.
  virtual bool Ready() = 0;
  // Called at the device's first poll (the TCP box connects).
  virtual void Start() {}
  virtual bool Send(const uint8_t* Buf, uint16_t Len) = 0;
  virtual bool SendByte(uint8_t B) = 0;
  // One byte when one is waiting; false at once otherwise.
  virtual bool ReceiveByte(uint8_t& B) = 0;
  // Exactly Len bytes within LimitMs.
  virtual bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) = 0;
  // Bytes received and not read yet.
  virtual bool WaitingData(int32_t& Count) = 0;
  // WaitingData asks nothing of the far end (no exchange with a converter
  // unit on the bus or a box over UDP), so it may be looked at before every
  // request at no cost.
  virtual bool CountIsLocal() const { return true; }
  // How much later than on the serial line itself received bytes may show
  // here (a box gathers them into segments or is asked for them in turns).
  virtual uint32_t DelayMs() const { return 0; }
  // Waits at most Ms for a byte to come in; true when one may be waiting. A
  // transport that cannot wait on its line just lets the time pass.
  virtual bool WaitReadable(uint32_t Ms) {
    SleepMs(static_cast<int32_t>(Ms));
    return true;
  }
  // Discards received and pending bytes.
  virtual bool Purge() = 0;
  // Speed and parity from the mode byte, data bits, stop bits (1: one, else two).
  virtual bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) = 0;
  // Both control outputs (DTR and RTS).
  virtual bool SetControlLines(bool On) = 0;
  // RTS alone; only a local serial port has it.
  virtual bool SetRTS(bool /*On*/) { return false; }
  // False when the line's mode cannot be set now.
  virtual bool CanSetMode() { return true; }
  // Link quality in percent.
  virtual uint8_t Quality() = 0;
  // Where the line is: a device path, "host:port".
  virtual std::string AddressText() const = 0;
  // Failed operations since creation; -1: the device's own count applies.
  virtual int32_t ErrorCount() const { return -1; }

  // The stop request of the polling thread behind the line (the device that
  // owns the line sets it): a receive waits in steps of at most StopStepMs
  // and gives up with false once it is set.
  static constexpr uint32_t StopStepMs = 100;
  void SetStopCheck(std::function<bool()> Check) { FStopCheck = std::move(Check); }
  bool Stopping() const { return FStopCheck && FStopCheck(); }

 private:
  std::function<bool()> FStopCheck;
};

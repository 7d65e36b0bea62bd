// The base of Modbus instruments: a Modbus master over the serial line of
// TNYLDevice (bus converter, converter box or local serial port), framing
// its requests in Modbus RTU (CRC-16, low byte first) or Modbus ASCII
// (':', hexadecimal text with an LRC, CR LF). Registers are named by the
// usual reference: the first digit selects the table ('1' discrete inputs,
// '3' input registers, '4' holding registers), the rest is the register
// number from 1 ("40001" and "400001" both name holding register 0).
//
//   uint8_t buf[8];
//   if (!ReadRegisters(buf, "30001", 4))
//     throw ETCError("no answer", LastError == erNotSent ? ETCError::PathFailed : ETCError::AnswerFailed);
//
// Requests never raise; a failure leaves its reason in LastError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/line/nyl_device.h"

class TModBusDevice : public TNYLDevice {
 public:
  // Values of FrameMode.
  static constexpr int32_t fmASCII = 0, fmRTU = 1;
  // Values of LastError.
  static constexpr uint8_t erNotSent = 1, erNoAnswer = 2, erException = 3;
  // The vendor-specific function of UserRequest.
  static constexpr uint8_t UserFunction = 0x41;
  // The speed code of 9600 baud, the line's speed unless SPEED says otherwise.
  static constexpr uint8_t DefaultSpeedCode = 5;
  // The most registers one read asks for (the byte count is one byte).
  static constexpr uint16_t MaxRegisters = 125;
  // The longest ASCII text of a request or an answer.
  static constexpr int32_t MaxASCIIText = 255;
  // The shortest and the longest RTU frame: address, function and CRC; 256
  // bytes.
  static constexpr size_t kMinRTUFrame = 4, kMaxRTUFrame = 256;

  // APort: the polling thread's bus port (borrowed); nullptr for a device
  // that takes its line from PORT.
  TModBusDevice(TZAMPort* APort, uint8_t Address, uint16_t ID);

  // The line's parameters, then USEASCII (ASCII framing).
  void ReadParameters() override;
  // The keys of a Modbus slave on a serial line of its own: RETRY (attempts,
  // 3 by default), ADDR (the slave, DefaultSlave by default) and SPEED
  // (baud, 9600 by default). Returns the speed code of SPEED
  // (DefaultSpeedCode, without a message, for a speed the line does not
  // know).
  uint8_t ReadSlaveParameters(uint8_t DefaultSlave);

  // The frame of a request of function Fn with Len bytes of Data in the
  // current framing; empty when it cannot be framed.
  std::vector<uint8_t> RequestFrame(uint8_t Fn, const uint8_t* Data, int32_t Len) const;
  // Discards pending input and sends function Fn with Len bytes of Data
  // (may be nullptr when Len is 0) in the current framing.
  bool SendRequest(uint8_t Fn, const uint8_t* Data, int32_t Len);
  // One answer carrying N bytes after the slave address and function code,
  // into Buf: address, function, the N bytes, then the check (RTU: 2 CRC
  // bytes, ASCII: the LRC byte). Buf holds at least N + 4 bytes. The
  // function is looked at for the exception mark (bit 7) only, the address
  // not at all; the answer must have nothing behind it (MoreAfterAnswer).
  bool ReceiveAnswer(uint8_t* Buf, int32_t N);
  // One read of Count registers from Reg with function Fn (2, 3 or 4) into
  // Buf: 2 x Count bytes, big-endian as received; discrete inputs (function
  // 2) come as their bits, 8 to a byte from the lowest bit, in
  // DataBytes(2, Count) bytes. Buf holds 2 x Count bytes in either case.
  bool ReadRegistersOnce(uint8_t* Buf, uint16_t Reg, uint8_t Fn, uint16_t Count);
  // The data bytes of the answer to a read of Count items with function Fn.
  static int32_t DataBytes(uint8_t Fn, uint16_t Count) { return Fn == 2 ? (Count + 7) / 8 : 2 * Count; }
  // ReadRegistersOnce of the reference Spec until it succeeds, RetryCount
  // attempts have been made or the polling thread is being stopped. The
  // answer's slave address, function and byte count are not compared with
  // the request, so an answer names nothing: the read goes out only once no
  // other request's answer is in doubt (ReadSureAnswer, waiting that doubt
  // out), so that what it takes is its own answer, or the late answer of the
  // same request asked before (its attempts are that request unchanged).
  // Another request's answer still in doubt after the wait: false without
  // asking (erNoAnswer).
  bool ReadRegisters(uint8_t* Buf, const std::string& Spec, uint16_t Count);
  // The register and function of a reference; false when its first
  // character names no register table (Reg and Fn are then untouched).
  static bool ParseRegisterSpec(const std::string& Spec, uint16_t& Reg, uint8_t& Fn);
  // Function 41h with Len bytes of Data; the answer carries AnsLen bytes
  // after the header and goes to Answer (AnsLen + 4 bytes).
  bool UserRequestOnce(const uint8_t* Data, uint16_t Len, uint16_t AnsLen, uint8_t* Answer);
  // UserRequestOnce until it succeeds or RetryCount attempts have been made.
  bool UserRequest(const uint8_t* Data, uint16_t Len, uint16_t AnsLen, uint8_t* Answer);
  // How many whole answers in framing Mode the bytes From .. From + Len hold
  // from their start (answers held behind a late one come with it): RTU
  // frames each closed by its CRC, ASCII texts each closed by its LRC and CR
  // LF. The line's answer counter (SetAnswerCounter).
  static size_t WholeAnswers(int32_t Mode, const uint8_t* From, size_t Len);
  // Minus the 8-bit sum of Len bytes.
  static uint8_t ModbusLRC(const uint8_t* Buf, int32_t Len);

  void SetSlaveAddress(uint8_t B) { SlaveAddress = B; }
  void SetFrameMode(int32_t Mode) { FrameMode = Mode; }
  void SetRetryCount(int32_t N) { RetryCount = N; }
  void SetTimeouts(int32_t AFirstWait, int32_t AByteWait) {
    FirstWait = AFirstWait;
    ByteWait = AByteWait;
  }

  uint8_t LastError = 0;
  int32_t FrameMode = fmRTU;
  uint8_t SlaveAddress = 1;
  int32_t RetryCount = 1;
  int32_t FirstWait = 1;  // ms after sending before the answer is read
  int32_t ByteWait = 40;  // ms, the answer-reading time unit

 private:
  bool ReceiveRTU(uint8_t* Buf, int32_t N);
  bool ReceiveASCII(uint8_t* Buf, int32_t N);
  // Bytes came behind a whole answer (MoreAfterAnswer): it is refused.
  bool Behind();
};

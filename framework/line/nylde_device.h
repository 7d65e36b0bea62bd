// The NYLD-E converter box over TCP: a TCP connection that carries one
// serial line's bytes unchanged, connected with a time limit that asks the
// polling thread whether to give up, and an optional configuration channel
// over UDP (port 1030 of the same box) through which the box's
// configuration is read ("CORVAL_FIND_1"), the line's speed and format are
// set ('W') and the line's control output is switched ('T').
//
// Every failure raises: socket failures ENYLDESocketError with a code,
// refused or malformed answers ENYLDEError. The serial-line instrument base
// catches them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/socket.h"
#include "platform/rtl/exception.h"

class ENYLDEError : public Exception {
 public:
  using Exception::Exception;
};

class ENYLDESocketError : public ENYLDEError {
 public:
  ENYLDESocketError(const std::string& Msg, int Code) : ENYLDEError(Msg), FCode(Code) {}
  int Code() const { return FCode; }

 private:
  int FCode;
};

class TNYLDEDevice {
 public:
  static constexpr uint16_t DefaultConfigPort = 1030;
  static constexpr int32_t ConfigAnswerSize = 132;
  static constexpr int32_t AnswerMs = 1500;
  static constexpr int32_t ConnectStepMs = 1000;
  static constexpr int CodeTimedOut = 110, CodeStopped = 103, CodeInProgress = 115;

  TNYLDEDevice(const std::string& Host, const std::string& Port);
  ~TNYLDEDevice();
  TNYLDEDevice(const TNYLDEDevice&) = delete;
  TNYLDEDevice& operator=(const TNYLDEDevice&) = delete;

  // Opens or closes the configuration channel (closing forgets the answer).
  void OpenConfigSocket(bool On);
  bool HasConfigSocket() const { return FConfig != nullptr; }
  // Asks the box for its configuration into ConfigAnswer.
  void Discover();
  // Raises "bad signature at nnld-e answer" or "bad nyld-e configuration".
  static void CheckDiscoveryAnswer(const uint8_t* Answer);
  bool IsConfigured() const { return ConfigAnswer[1] == 'Z'; }
  uint16_t GetFirmwareVersion() const;
  // Sets the line's speed and format; true when a new setting was sent and
  // confirmed, false without a channel or when the box has it already.
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop);
  // Switches the line's control output (nothing without a channel).
  void SetControlLines(bool On);
  void Connect();
  void Disconnect();
  std::string GetAddressText() const { return Host + ":" + Port; }
  [[noreturn]] static void RaiseSocketError(const std::string& Msg, int Code);

  // The 'W' frame for a divisor and flags (firmware 0100h: no hardware address).
  std::vector<uint8_t> ModeFrame(uint16_t Divisor, uint8_t Flags) const;
  // A configuration frame: command, hardware address, target, data, checksum.
  std::vector<uint8_t> ConfigFrame(uint8_t Cmd, uint16_t Target, const std::vector<uint8_t>& Data) const;

  // The line socket (valid while Connected).
  TTcpClient& Socket() { return FSocket; }

  std::string Host;  // at most 80 characters
  std::string Port;  // at most 40 characters
  uint8_t ConfigAnswer[ConfigAnswerSize] = {};
  bool Connected = false;
  bool NonBlockingConnect = false;
  int32_t ConnectTimeout = 5000;
  // Asked during a connect with the time waited so far: true gives up.
  std::function<bool(int32_t Elapsed)> OnCheckTerminated;
  // Where the configuration channel goes: Host unless set, port 1030.
  std::string ConfigHost;
  uint16_t ConfigPort = DefaultConfigPort;
  // One wait of a limited connect for the socket to become writable
  // (1 writable, 0 not yet, -1 failed); tests count the waits.
  std::function<int(int Fd, int32_t Ms)> WaitWritable;

 private:
  void ReceiveConfigAnswer();
  void SendConfig(const std::vector<uint8_t>& Frame);

  TTcpClient FSocket;
  std::unique_ptr<TUdpSocket> FConfig;
};

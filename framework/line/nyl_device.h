// The base of every instrument on a serial line (heat computers, meters,
// regulators, power supplies): one set of line operations for the drivers,
// carried over whichever way the line is reached. A device on the bus talks
// through the NYL converter unit at its address, one bus exchange per line
// byte; a device without a bus port takes its line from its PORT parameter:
// "TCP:host[:port]" (the converter box over TCP, port 4001), "UDP:host[:port]"
// (the box over UDP, port 1030) or the path of a local serial device. Line
// operations never raise: they return false and write a debug line; drivers
// turn false results into their own exchange errors.
//
// A driver in a few lines:
//
//   void TMeter::DoIO() {
//     TNYLDevice::DoIO();
//     try {
//       uint8_t ans[6];
//       if (!Purge() || !SendString("R1\r") || !RECIVEBLOCK(ans, sizeof ans, 1000))
//         throw ETCError("no answer", ETCError::AnswerFailed);
//       // ... the values of ans into the channels
//       SetState(stOk);
//     } catch (const ETCError& e) {
//       HandleTCError(*this, e);
//     }
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/archive/archive_device.h"
#include "framework/line/nyl_transport.h"

class TNYLDEDevice;
class TNYLDUDPDevice;
class TNYLBusConverter;

class TNYLDevice : public TArchiveDevice {
 public:
  // Values of Transport.
  static constexpr int32_t trNone = 0, trSerial = 1, trTCP = 2, trUDP = 3, trInProcess = 4;
  // Commands of the NYL converter unit.
  static constexpr uint8_t cmdReceive = 3, cmdControl = 5, cmdSend = 7, cmdWaiting = 8, cmdMode = 10,
                           cmdModeConfirm = 11, cmdReceiveOdd = 12, cmdReceiveEven = 13, cmdSendOdd = 14,
                           cmdSendEven = 15, cmdBits = 17, cmdBitsConfirm = 18, cmdPurge = 61, cmdChannel = 62,
                           cmdSupply = 210;
  // Limits of ReceiveUntil.
  static constexpr int32_t MaxLine = 128, LinePasses = 30;

  // APort: the polling thread's bus port (borrowed); nullptr for a device
  // that takes its line from PORT.
  TNYLDevice(TZAMPort* APort, uint8_t Address, uint16_t ID);
  ~TNYLDevice() override;

  // The bus device base's poll, then: own line: the TCP box connects at the
  // first call; on the bus: the converter's version at the first call and
  // its supply voltage at every call.
  void DoIO() override;
  // The archive parameters, then the line: USEFASTHUX and NOPARITY on the
  // bus; PORT, CONNECTTIMEOUT and NYLDE on an own line.
  void ReadParameters() override;
  uint8_t GetQuality(uint16_t Addr) override;
  std::string GetAddressText() const override;
  int32_t GetErrorCount() override;
  // Converter versions 9 .. 99 and from 110 on run in check mode.
  bool AlwaysCRC() override;
  // One byte on the line.
  virtual bool SendByte(uint8_t B);

  // ---- Line operations ----

  bool SENDBLOCK(const uint8_t* Buf, uint16_t Len);
  bool SendString(const std::string& S);
  // Exactly Len bytes within LimitMs.
  bool RECIVEBLOCK(uint8_t* Buf, uint16_t Len, uint32_t LimitMs);
  // One byte when one is waiting; false at once otherwise.
  bool ReceiveByte(uint8_t& B);
  // Text up to CR (not stored).
  bool ReceiveLine(std::string& S);
  // Text up to Terminator (not stored), at most MaxLine characters within
  // LinePasses passes of 10 ms.
  bool ReceiveUntil(std::string& S, uint8_t Terminator);
  // Waits for the byte B, dropping others.
  bool WaitForByte(uint8_t B, uint32_t LimitMs);
  bool WaitingData(int32_t& Count);
  // Waits until Whole bytes are waiting, at most FirstMs plus the time Sent +
  // Whole characters of 10 bits take on the line at the speed code
  // SpeedCode; the count waiting then, -1 when the line gives no count.
  int32_t WaitForAnswer(uint32_t FirstMs, uint8_t SpeedCode, size_t Sent, size_t Whole);
  // Waits at most Ms for a byte to come in, returning as soon as one does
  // (on a line that cannot wait, the time just passes).
  void WaitLine(uint32_t Ms);
  // Discards what the line has brought. After a request was given up
  // (RequestGivenUp), it first waits until the line has been quiet for the
  // settle time, so that an answer still on its way is dropped with the rest
  // rather than taken for the next request's; a stop request ends the wait.
  bool Purge();
  // The request on the line got no valid answer within its wait: the next
  // Purge lets the line settle for as long as that request was waited for
  // (from its send), at most MaxSettleMs, counted from now while nothing
  // comes; a line that keeps bringing bytes holds it twice that at most. RepeatAttempts calls it after every failed
  // attempt; nothing happens when no request went out since the last Purge.
  void RequestGivenUp();
  static constexpr uint32_t MaxSettleMs = 3000;
  // More bytes have come right behind the answer just read (a second answer
  // behind it): that answer is not to be taken.
  bool MoreAfterAnswer();
  // How many times the line has shown a late answer so far (bytes dropped
  // while settling, found before a request, right behind an answer). A
  // record put together from several answers compares it before and after
  // its reads: when it grew, one of them may be another request's answer.
  uint32_t LateAnswersSeen() const { return FLateSeen; }
  // Mode: speed code in bits 0 .. 3, parity in bits 6 .. 7; Stop 1 gives one
  // stop bit, anything else two.
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop);
  bool SetControlLines(bool On);
  bool SetRTS(bool On);
  // The bus converter's odd/even byte mode (not with NOPARITY).
  bool SetParityMode();
  // The bus converter's line channel; an own line succeeds at once.
  bool SwitchChannel(bool On);
  bool ChannelOn() { return SwitchChannel(true); }
  bool ChannelOff() { return SwitchChannel(false); }
  // The bus converter's raw supply voltage.
  bool ReadVCC(uint8_t& Raw);
  // False only while the line goes through the TCP box and its
  // configuration channel is off.
  bool CanSetMode();
  // The TCP box's connection (other lines: true, nothing).
  bool CheckConnection();
  void CloseConnection();

  // The next block SENDBLOCK sends carries a secret (a password) in Len
  // bytes from From: its dumps and bus exchange lines show them as "**".
  void HideInNextSend(uint16_t From, uint16_t Len);

  // Big-endian unsigned numbers, most significant byte first.
  static double BE2ToFloat(const uint8_t* P);
  static double BE4ToFloat(const uint8_t* P);
  static double BE6ToFloat(const uint8_t* P);
  static uint16_t Swap16(const uint8_t* P);
  static uint32_t Swap32(const uint8_t* P);

  // Replaces the line (tests: an in-process simulated instrument).
  void SetTransport(std::unique_ptr<INYLTransport> Line, int32_t Kind);

  // The device's own line (PORT) stops working (the box refuses or drops the
  // connection, the port does not open or write) or works again: one line at
  // the normal level for each change, naming the device and its PORT, so a
  // site without DEBUG still tells why a device is dark. A line counts as
  // working until it first fails.
  void LineFailed(const std::string& Why);
  void LineWorks();
  bool LineFailing() const { return FLineFailing; }
  INYLTransport* Line() const { return FLine.get(); }

  bool RecvToggle = true;
  bool SendToggle = true;
  bool OddEvenMode = false;
  bool OddEvenChecked = false;
  bool FirstCall = true;
  bool OwnConverter;
  int32_t Transport = trNone;
  TNYLDEDevice* TCPBox = nullptr;    // borrowed from the TCP line
  TNYLDUDPDevice* UDPBox = nullptr;  // borrowed from the UDP line
  int32_t ConnectTimeout = 10000;
  bool UseFastHUXParam = false;
  // The host and port PORT names for a box.
  std::string BoxHost, BoxPort;

 private:
  friend class TNYLBusConverter;
  // Dumps Buf at DEBUG 2 with the secret bytes masked.
  void Dump(const std::string& Title, const uint8_t* Buf, uint16_t Len, int32_t HideFrom, int32_t HideLen) const;
  // Opens the local serial port Path: whether it opened.
  bool OpenSerial(const std::string& Path);
  // Waits until the line has been quiet for FSettleMs (see Purge).
  void Settle();
  // A send succeeded or failed (the request a RequestGivenUp refers to).
  void Sent(bool Ok);

  std::unique_ptr<INYLTransport> FLine;
  TNYLBusConverter* FBus = nullptr;  // FLine on the bus
  int32_t FHideFrom = 0, FHideLen = 0;
  std::string FPortText;  // the PORT parameter as written
  bool FLineFailing = false;
  // A request went out at FSentAt since the last Purge; the quiet time the
  // next Purge waits for (0: none).
  bool FSent = false;
  uint64_t FSentAt = 0, FGivenUpAt = 0;
  uint32_t FSettleMs = 0;
  uint32_t FLateSeen = 0;
};

// The parts of a PORT parameter.
struct TNYLPortSpec {
  int32_t Transport = TNYLDevice::trNone;
  std::string Host, Port;  // boxes
  std::string Path;        // local serial port
  std::string Error;       // why a box's address is refused ("": taken)
};
TNYLPortSpec ParseNYLPort(const std::string& Port);

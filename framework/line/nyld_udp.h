// The NYLD-E converter box worked entirely over UDP (port 1030 unless PORT
// names another): every line operation becomes command datagrams to the box
// and their answers. A data command ('P') carries up to 244 line bytes to
// send and its answer brings back what the box received from the line since
// the previous one; those bytes wait in a 2048-byte local buffer for the
// driver. A reset ('B') empties the box and sets the line mode; 'T' switches
// the control output.
//
// Command frame: code, six FFh bytes, request ID, 16-bit little-endian
// address, n, n data bytes, a check byte making the 8-bit sum 0. Answer
// frame: code, request ID, m, m data bytes, check byte. The network units
// speak the same frame.
//
// Nothing raises out of the object: failures are counted and give false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/socket.h"

class TDataSource;

class TNYLDUDPDevice {
 public:
  static constexpr uint16_t DefaultAnswerTimeout = 1000;
  static constexpr uint16_t BufferSize = 2048;
  static constexpr uint16_t MaxPiece = 244;
  static constexpr uint8_t cmdReset = 'B', cmdData = 'P', cmdControl = 'T';

  // Owner (borrowed, may be nullptr) is the device whose debug log the
  // object writes. Without a socket (the host does not resolve) every
  // command fails.
  TNYLDUDPDevice(const TDataSource* Owner, const std::string& Host, const std::string& Port);
  ~TNYLDUDPDevice();
  TNYLDUDPDevice(const TNYLDUDPDevice&) = delete;
  TNYLDUDPDevice& operator=(const TNYLDUDPDevice&) = delete;

  // One command and its answer; AnswerLen gets the answer's data length and
  // Answer (room for 255 bytes, may be nullptr) its data.
  bool ExecCommand(uint8_t Cmd, uint16_t Adr, const uint8_t* Data, uint8_t Len, uint8_t* Answer, uint8_t& AnswerLen);
  // Reset without data: the box and the local buffer are emptied.
  bool Purge();
  // Reset with the line mode: speed code in Mode's low four bits, parity in
  // bits 6 .. 7, Stop above 1 gives two stop bits.
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop);
  // One data command; the line bytes of its answer go to the buffer.
  bool ExchangeData(const uint8_t* Data, uint8_t Count);
  // Data in pieces of at most 244 bytes (0 bytes: one empty data command).
  bool Send(const uint8_t* Data, uint16_t Count);
  bool SendByte(uint8_t B) { return Send(&B, 1); }
  bool ReceiveByte(uint8_t& B);
  bool ReceiveBlock(uint8_t* Buf, uint16_t Count, uint32_t Timeout);
  bool WaitingData(int32_t& N);
  bool SetControlLines(bool On);
  void TakeFromBuffer(uint16_t N);
  // How long the answer to a command is waited for: AnswerTimeout; where
  // answers of earlier commands were seen to come later than that (each a
  // command given up, whose answer the box sent all the same), as late as
  // they came and a quarter more, at most LateWaits times AnswerTimeout, so
  // that an answer held on its way is taken rather than given up (a command
  // given up fails its operation, and the driver's sequence with it). Back
  // to AnswerTimeout once answers have come within it for LateWaits times
  // AnswerTimeout with none seen late since.
  uint32_t AnswerWaitMs();
  static constexpr uint32_t LateWaits = 10;
  // "a.b.c.d:port", the address the socket is connected to; empty without a
  // socket.
  std::string GetAddressText() const;
  uint8_t GetQuality() const;
  int32_t GetErrorCount() const { return ErrorCount; }
  bool HasSocket() const { return Socket != nullptr; }
  // Why there is no socket ("" when there is one).
  const std::string& SocketError() const { return FSocketError; }

  const TDataSource* Owner;
  std::unique_ptr<TUdpSocket> Socket;
  uint16_t AnswerTimeout = DefaultAnswerTimeout;
  uint8_t WindowExchanges = 0;
  uint8_t WindowFailures = 0;
  int32_t ErrorCount = 0;
  uint8_t RequestID = 0;
  uint16_t PacketNumber = 0;
  uint8_t Buffer[BufferSize] = {};
  uint16_t BufCount = 0;
  bool Synchronized = false;

 private:
  void Log(const std::string& Msg) const;
  void LogDebug(const std::string& Msg) const;
  bool Reset(const uint8_t* Data, uint8_t Len);
  // Empties the kept datagram and what the socket has received.
  void ThrowAway();
  // Exactly Len bytes out of the received datagrams within Ms; raises.
  void Read(uint8_t* Buf, size_t Len, uint32_t Ms);
  // The answer to the command sent at SentAt came At: in time, or later than
  // AnswerTimeout (the box's answers come that late).
  void AnswerCame(uint64_t SentAt, uint64_t At);
  // A datagram that is no answer to the command under way came by At: the
  // answer of an earlier command (Id: its request ID; -1 the control
  // output's "TOK"), come after that command was given up.
  void EarlierAnswer(int Id, uint64_t At);

  std::string FAddress;        // the socket's remote address and port
  std::string FSocketError;    // why there is no socket
  std::vector<uint8_t> FKept;  // the datagram bytes are handed out of
  size_t FKeptAt = 0;
  // When each request ID, and the control output's frame, was sent.
  uint64_t FSentAt[256] = {};
  uint64_t FControlSentAt = 0;
  // Commands given up whose answers have not come (by request ID; the
  // control output's): such an answer, come in a later command's wait, is
  // passed over there.
  bool FGivenUp[256] = {};
  bool FControlGivenUp = false;
  // When the socket was last found with nothing received.
  uint64_t FLookedAt = 0;
  // How late answers came (0: in time); since when they come in time (0:
  // one came late since).
  uint64_t FLateMs = 0, FInTimeSince = 0;
};

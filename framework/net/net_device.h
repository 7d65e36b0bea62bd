// The base of the units that sit directly on the IP network and are spoken
// to by UDP datagrams (the network door controller and the network door
// unit). One UDP socket is aimed at the unit named by PORT (host or
// host:port, port 1030 by default) or, for the host "255.255.255.255", at the
// broadcast target. Every request is the command frame of the converter box
// over UDP with the unit's MAC address and a running identifier; the caller
// states the answer length it expects. Requests go either synchronously
// (ExecCommand, ExecCommandRetry) or asynchronously (ExecCommandAsnc, the
// answers gathered by PollAsnc and taken with TakeAnswer).
//
// Answers are taken only from the unit's address: the configured host and
// port, or in broadcast mode the address that answered the discovery
// (SetUnitAddress); any other datagram is dropped with "receive strange
// packet, purged". Nothing raises out of the exchange operations: failures
// are debug lines, a false result or -1, and are counted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/device/data_source.h"
#include "platform/net/socket.h"

using TMACAddress = std::array<uint8_t, 6>;

// The port a unit listens on when PORT names none.
constexpr uint16_t kNetUnitPort = 1030;

// Where broadcast requests and discoveries go: 255.255.255.255:1030 unless a
// test aimed them elsewhere (on 127.0.0.0/8).
TSockAddr NetBroadcastTarget();
// Sets the broadcast target (process-wide); Reset restores the real one.
void SetNetBroadcastTarget(const TSockAddr& Target);
void ResetNetBroadcastTarget();

// One asynchronous request not yet removed.
struct TRequestItem {
  uint8_t Cmd = 0;
  uint8_t ID = 0;
  uint8_t AnswerLen = 0;
  bool Answered = false;
  std::vector<uint8_t> Data;  // AnswerLen bytes once answered
};

class TRequestList {
 public:
  // List position of the first request with this identifier; -1 when none.
  int32_t IndexOfID(uint8_t ID) const;
  std::vector<std::unique_ptr<TRequestItem>> Items;
};

class TNetDevice : public TDataSource {
 public:
  static constexpr size_t kHeaderSize = 3;     // command, identifier, length
  static constexpr uint8_t kMaxAsyncLen = 67;  // longer asynchronous answers are strange

  explicit TNetDevice(uint16_t ID);
  ~TNetDevice() override;

  // A new socket in place of the old one (unaimed).
  void CreateSocket();
  bool HasSocket() const { return Socket != nullptr; }

  // DEBUG, then PORT: aims the socket.
  void ReadParameters() override;
  // "a.b.c.d:port" of the unit; "unknown" without a socket.
  std::string GetAddressText() const override;

  void SetRetryCount(int32_t N) { Attempts = N; }
  void SetTimeout(int32_t Ms) { Timeout = Ms; }
  void SetMAC(const TMACAddress& AMAC) { MAC = AMAC; }
  // Broadcast mode: from now on answers are taken only from Addr (the
  // address that answered the discovery).
  void SetUnitAddress(const TSockAddr& Addr);

  // One synchronous exchange; Answer (AnswerLen bytes) may be nullptr.
  bool ExecCommand(uint8_t Cmd, uint16_t Adr, const uint8_t* Data, uint8_t Len, uint8_t* Answer, uint8_t AnswerLen);
  // ExecCommand until it succeeds, at most Attempts times (at least once).
  bool ExecCommandRetry(uint8_t Cmd, uint16_t Adr, const uint8_t* Data, uint8_t Len, uint8_t* Answer,
                        uint8_t AnswerLen);
  // Sends without waiting and queues the request: its identifier, or -1.
  int32_t ExecCommandAsnc(uint8_t Cmd, uint16_t Adr, const uint8_t* Data, uint8_t Len, uint8_t AnswerLen);
  // Gathers the answers that have arrived.
  void PollAsnc();
  // -1 unknown identifier, -2 not answered yet, 0 answered (the answer bytes
  // copied to Buf, at most its size). The request stays queued.
  int32_t TakeAnswer(uint8_t ID, std::span<uint8_t> Buf);
  void RemoveRequest(uint8_t ID);

  // The request frame as it goes on the wire.
  static std::vector<uint8_t> BuildFrame(uint8_t Cmd, const TMACAddress& MAC, uint8_t ID, uint16_t Adr,
                                         const uint8_t* Data, uint8_t Len);
  // Where the device's socket is bound (tests).
  TSockAddr LocalAddress() const;

  // ---- fields ----
  bool Broadcast = false;
  std::unique_ptr<TUdpSocket> Socket;
  TRequestList Requests;
  int32_t Timeout = 1000;
  int32_t Attempts = 4;
  TMACAddress MAC = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t Seq = 0;

 protected:
  void CountExchange();
  void CountFailure();

 private:
  // Sends a frame to the unit (or the broadcast target).
  void SendFrame(const std::vector<uint8_t>& Frame);
  // Count bytes of the answer within Timeout, from the kept datagram and the
  // next ones from the unit; raises ESocketError "Connection timed out".
  void ReadBytes(uint8_t* Buf, size_t Count);
  // Receives the next datagram from the unit into the kept one, dropping
  // others; false when none came by Deadline (MonoMs), when the thread is
  // stopping or after kMaxDatagramsPerWait foreign ones.
  bool ReceiveDatagram(uint64_t Deadline);
  static constexpr int kMaxDatagramsPerWait = 256;
  bool FromUnit(const TSockAddr& From) const;
  // Empties the kept datagram and the socket.
  void ThrowAway();
  // Bytes are kept or a datagram is waiting.
  bool DataWaiting();

  bool Aimed = false;
  TSockAddr Target;
  bool UnitKnown = false;
  TSockAddr Unit;
  std::vector<uint8_t> Kept;
  size_t KeptPos = 0;
};

// The bus port: the one object through which a polling thread reaches the
// units on the HUX bus behind one ZAM bus box, over a serial line, over UDP
// straight to the box, or over UDP to a port the gateway program names.
// Plain protocol: 3 request bytes (address, data, command), 2 answer bytes.
// Framed protocol: ESC-led frames with a sequence number and an 8-bit sum,
// plus fast block frames of up to 59 data bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/description/bus_port_factory.h"
#include "core/device/data_source.h"
#include "framework/bus/zam_gateway.h"
#include "framework/bus/zam_line.h"

// Results of a bus exchange (Execute, ExecuteFast); see Execute.
enum TBusResult : int32_t {
  brOk = 0,
  brNoBox = -1,
  brNoAnswer = -2,
  brBadCheck = -3,
  brBadEsc = -4,
  brBadStruct = -5,
  brBadSeq = -6,
  brSendError = -7,
  brErrorAnswer = -9,
};

// The protocol a bus port speaks (its Kind) and the transport it runs on.
enum TBusKind : int32_t { bkPlain = 0, bkFramed = 1 };
enum TBusTransport : int32_t { btSerial = 0, btUDP = 1 };

class TZAMPort : public TResource {
 public:
  // Data bytes of a fast block on the wire.
  static constexpr int MaxFastData = 59;
  // Index of the late-answer counter in Counters().
  static constexpr int LateCounter = 10;
  // A peer that keeps sending stale answers ends the exchange after this many.
  static constexpr int MaxLateAnswers = 32;
  // UDP port of the Ethernet box (ZAM-ME) reached directly.
  static constexpr uint16_t BoxUDPPort = 3000;

  // A port on a serial line: Kind 0 plain (19200 baud, parity marking), 1
  // framed (115200 baud). Never raises; check GetErrorText().
  static std::unique_ptr<TZAMPort> Create(const std::string& Name, int32_t Kind);
  // A port over UDP: Direct, Host and Port are the box's address; otherwise
  // they are the gateway program's control address and Name the bus port
  // name there. Never raises; check GetErrorText().
  static std::unique_ptr<TZAMPort> CreateUDP(const std::string& Name, const std::string& Host, uint16_t Port,
                                             int32_t Kind, bool Direct);
  // A port on a given line (the simulator's in-process line in tests). The
  // line decides the transport: a datagram line counts as UDP.
  static std::unique_ptr<TZAMPort> CreateOnLine(std::unique_ptr<IZAMLine> Line, int32_t Kind, bool Direct = false,
                                                int32_t PortNumber = 0);
  ~TZAMPort() override;
  TZAMPort(const TZAMPort&) = delete;
  TZAMPort& operator=(const TZAMPort&) = delete;

  std::string GetErrorText() const { return FErrorText; }

  // One request; Ans1 and Ans2 are written only when the result is 0.
  // Results: 0 good answer; -1 nothing usable from the box (no answer, failed
  // read or send, unusable port, frame error over UDP); -2 the unit did not
  // answer; -3 check byte wrong; -4 first byte not ESC; -5 wrong StructID;
  // -6 wrong sequence number (a stale answer is always taken as a late
  // answer first, so this stays unused); -9 error answer (ControllerError,
  // code 10h locks the port). Every exchange adds 1 to one counter.
  // SecretData: the data byte is a secret (a password byte); the port's log
  // lines show it, and the check bytes computed over it, as "**".
  // SecretAnswer: the two answer bytes are a secret (a part of a door key);
  // the port's log lines show them, and the answer's check byte, as "**".
  int32_t Execute(uint8_t Addr, uint8_t Data, uint8_t Cmd, bool Fast, uint8_t& Ans1, uint8_t& Ans2,
                  bool SecretData = false, bool SecretAnswer = false);
  // One fast block request with Len data bytes (at most 59 go on the wire).
  // AnsLen receives the answer's length byte whenever an answer frame was
  // read; AnsData (at least 59 bytes) the data only when the result is 0.
  int32_t ExecuteFast(uint8_t Addr, uint8_t Cmd, uint8_t Len, const uint8_t* Data, uint8_t* AnsData, uint8_t& AnsLen);

  // Serial: the line is open; UDP: the socket exists and the box has not
  // reported the port locked.
  bool IsReady() const;
  bool IsFast() const { return FKind == 1; }
  bool IsUDP() const { return FTransport == 1; }
  void ClearCounters() { FCounters.fill(0); }

  int32_t Kind() const { return FKind; }
  int32_t Transport() const { return FTransport; }
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t Ms) { FTimeout = Ms; }
  uint16_t UDPPort() const { return FUDPPort; }
  const std::string& Host() const { return FHost; }
  bool Locked() const { return FLocked; }
  uint8_t Seq() const { return FSeq; }
  int32_t PortNumber() const { return FPortNumber; }
  int32_t ControllerError() const { return FControllerError; }
  // [0] exchanges with result 0, [k] with result -k (k = 1..9), [10] late answers.
  const std::array<int32_t, 11>& Counters() const { return FCounters; }
  IZAMGatewayControl* GatewayControl() const { return FGatewayControl.get(); }
  bool Audio() const { return FAudio; }
  bool Direct() const { return FDirect; }
  // The device whose exchange is under way (borrowed; nullptr: none): while
  // it is set, the wait for the right answer after a late one ends once that
  // device's polling thread is stopping.
  void SetAsking(const TDataSource* Device) { FAsking = Device; }
  // The serial line, or nullptr on a port over UDP or another line.
  TCommPort* Serial() const;
  IZAMLine* Line() const { return FLine.get(); }

 private:
  TZAMPort() = default;
  int32_t DoExecute(uint8_t Addr, uint8_t Data, uint8_t Cmd, bool Fast, uint8_t& Ans1, uint8_t& Ans2, bool SecretData,
                    bool SecretAnswer);
  int32_t DoExecuteFast(uint8_t Addr, uint8_t Cmd, uint8_t Len, const uint8_t* Data, uint8_t* AnsData, uint8_t& AnsLen);
  // Receives datagrams until one carries Seq; the frame's length or a result
  // code (< 0). Frame errors are logged with the operation's name.
  int ReceiveFrame(uint8_t* Ans, int Max, bool Fast, const char* Op);
  // Counts and logs a late answer; true when the exchange should give up
  // (too many of them, or the asking device's thread is stopping).
  bool LateAnswer(int& Late);
  void Count(int32_t Result);

  int32_t FKind = 0;
  int32_t FTransport = 0;
  int32_t FTimeout = 1000;
  uint16_t FUDPPort = 0;
  std::string FHost;
  bool FLocked = false;
  std::unique_ptr<IZAMLine> FLine;
  std::string FErrorText;
  uint8_t FSeq = 0;
  int32_t FPortNumber = 0;
  int32_t FControllerError = 0;
  std::array<int32_t, 11> FCounters{};
  std::unique_ptr<IZAMGatewayControl> FGatewayControl;
  bool FAudio = false;
  bool FDirect = false;
  const TDataSource* FAsking = nullptr;
};

// Owning list of the extra bus ports of a polling thread.
class TZAMPortList;

// The bus port a device uses: with a thread port (Own), index 0 is that port
// and index k the k-th port of the list; without one, index k is the
// (k + 1)-th port of the list. nullptr when there is no such port. Every bus
// or line driver finds its port through here.
TZAMPort* LookupBusPort(TZAMPort* Own, const TZAMPortList* List, int32_t Index);

class TZAMPortList : public IBusPortList {
 public:
  int32_t PortCount() const override { return Count(); }
  void Add(std::unique_ptr<TZAMPort> Port) { FPorts.push_back(std::move(Port)); }
  int Count() const { return static_cast<int>(FPorts.size()); }
  // The port at a 0-based index, nullptr when the index is not below Count().
  TZAMPort* GetPort(int Index) const;

 private:
  std::vector<std::unique_ptr<TZAMPort>> FPorts;
};

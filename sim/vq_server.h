// A simulated VQ server (the upstream dispatch server). It reads and writes
// the upstream records from their description, on its own code, so that
// tests catch the daemon's mistakes. It records every record it receives,
// answers logins, checks, element checks and elements, sends controls, times
// and notices on request, and can refuse a login, give a bad answer, stall,
// ignore checks, stop reading and drop the connection. The model is a
// simulated peer (sim/peer.h); TVQSimServer serves it on its own TCP front.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/fronts.h"
#include "sim/peer.h"

namespace vqsim {

using Bytes = std::vector<uint8_t>;

// Server records, built byte by byte.
Bytes LoginAnswer(int32_t ClientID, double ServerTime, uint8_t VersionHigh, uint8_t VersionLow,
                  uint8_t StructID = 0x2B);
Bytes Control(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4, const std::array<uint8_t, 17>& Data,
              uint8_t Junk = 0);
Bytes Time(double ServerTime);
Bytes Notice();
Bytes CheckAnswer();
Bytes ElementAnswer(bool Exists);

// What the server saw.
struct TLogin {
  uint8_t Byte1 = 0;
  std::string Login, Password;
  uint8_t Major = 0, Minor = 0;
  bool ReservedZero = true;  // bytes 64..71
};
struct TValue {
  int32_t ClientID = 0;
  double Time = 0;
  uint16_t A1 = 0, A2 = 0, A3 = 0, A4 = 0;
  uint8_t DType = 0, State = 0;
  std::array<uint8_t, 16> Value{};
  uint16_t Reserved = 0;  // bytes 39..40
};
struct TStat {
  uint16_t Lines = 0, Devices = 0;
  bool ReservedZero = true;  // bytes 5..16
  std::string Version;
};
// One record of a configuration upload: an element check or an element.
struct TUpload {
  bool IsCheck = false;
  int Level = 0;  // element level 1..4 (0 for a check)
  uint16_t A1 = 0, A2 = 0, A3 = 0, A4 = 0;
  uint8_t Kind = 0;
  std::string Name;  // the name field up to its NUL
  std::string Describe() const;  // "check 1.2.3.0", "node3 1.2.3 '3'", "node4 1.2.3.4 k6 'Temp'"
};

enum class TLoginMode { Accept, Refuse, BadAnswer, Stall };

// The server's protocol, on any front. Records come in whole from the
// stream cutter; an unknown record type ends the connection.
class TVQSimModel : public TSimPeer {
 public:
  // Behaviour.
  void SetClientID(int32_t Id);
  // The time put into login answers and sent by the console's "time": the
  // host's current time (Now()) unless a fixed time is set.
  void SetServerTime(double T);
  void UseCurrentTime();
  void SetVersion(uint8_t High, uint8_t Low);
  void SetLoginMode(TLoginMode M);
  void SetAnswerChecks(bool On);
  void AddKnownNode(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4);

  // Sends to the current connection (TSimPeer::Send); false when there is none or it failed.
  bool SendControl(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4, const std::array<uint8_t, 17>& Data) {
    return Send(Control(A1, A2, A3, A4, Data));
  }
  bool SendTime(double T) { return Send(Time(T)); }
  bool SendNotice() { return Send(Notice()); }

  // Observations.
  std::vector<TLogin> Logins();
  std::vector<TValue> Values();
  std::vector<TStat> Stats();
  std::vector<TUpload> Uploads();
  int Checks();
  std::vector<std::string> Errors();  // protocol errors the server saw

  // The console: "login <name>", "value A1.A2.A3.A4 type=T state=S data=<hex>",
  // "stat lines=L devices=D <version>"; commands "control A1.A2.A3.A4 B0 [B1 ...]"
  // (bytes in hex), "time" (sends the server's time), "notice" and
  // "clock DD-MM-YYYY HH:MM:SS" (a fixed server time from now on) or
  // "clock now" (the host's time again).
  std::string Describe(const TSimBytes& Request) override;
  std::string Command(const std::string& Line) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimAnswer Answer(const TSimBytes& Request) override;
  void OnDisconnect() override { FLoggedIn = false; }

 private:
  bool FLoggedIn = false;
  int32_t FClientID = 1;
  bool FFixedTime = false;
  double FServerTime = 0;
  double ServerTime() const;
  uint8_t FVerHigh = 3, FVerLow = 17;
  TLoginMode FLoginMode = TLoginMode::Accept;
  bool FAnswerChecks = true;
  std::set<std::array<uint16_t, 4>> FKnown;
  std::vector<TLogin> FLogins;
  std::vector<TValue> FValues;
  std::vector<TStat> FStats;
  std::vector<TUpload> FUploads;
  int FChecks = 0;
  std::vector<std::string> FErrors;
};

// The model on a TCP front of its own, one client at a time (a new
// connection replaces the one before).
class TVQSimServer : public TVQSimModel {
 public:
  // Listens on Host:Port (a free port when 0). RecvBuffer > 0 makes the
  // accepted connections' receive buffer that small (so a pause in reading
  // soon fills the client's send path).
  explicit TVQSimServer(int RecvBuffer = 0, const std::string& Host = "127.0.0.1", uint16_t Port = 0);
  ~TVQSimServer() override { FFront.Stop(); }

  uint16_t Port() const { return FListening ? FFront.Port() : 0; }
  // False when the address could not be bound.
  bool Listening() const { return FListening; }
  // Closes the current connection.
  void DropConnection() { FFront.DropConnection(); }

 private:
  TSimTcpFront FFront{*this};
  bool FListening = false;
};

}  // namespace vqsim

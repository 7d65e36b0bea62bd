// A simulated VQ server (the upstream dispatch server) on 127.0.0.1. It reads
// and writes the upstream records from their description, on its own code,
// so that tests catch the daemon's mistakes. It records every record it
// receives, answers logins, checks, element checks and elements, sends
// controls, times and notices on request, and can refuse a login, give a bad
// answer, stall, ignore checks, stop reading and drop the connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

class TVQSimServer {
 public:
  // Listens on Host:Port (a free port when 0). RecvBuffer > 0 makes the
  // accepted connections' receive buffer that small (so a pause in reading
  // soon fills the client's send path).
  explicit TVQSimServer(int RecvBuffer = 0, const std::string& Host = "127.0.0.1", uint16_t Port = 0);
  ~TVQSimServer();
  TVQSimServer(const TVQSimServer&) = delete;
  TVQSimServer& operator=(const TVQSimServer&) = delete;

  uint16_t Port() const { return FPort; }
  // False when the address could not be bound.
  bool Listening() const { return FPort != 0; }

  // Behaviour.
  void SetClientID(int32_t Id);
  void SetServerTime(double T);  // time put into login answers
  void SetVersion(uint8_t High, uint8_t Low);
  void SetLoginMode(TLoginMode M);
  void SetAnswerChecks(bool On);
  void SetReading(bool On);  // off: the server stops reading the connection
  void DropConnection();     // closes the current connection
  void AddKnownNode(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4);

  // Sends to the current connection; false when there is none or it failed.
  bool Send(const Bytes& B);
  bool SendControl(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4, const std::array<uint8_t, 17>& Data) {
    return Send(Control(A1, A2, A3, A4, Data));
  }
  bool SendTime(double T) { return Send(Time(T)); }
  bool SendNotice() { return Send(Notice()); }

  // Observations.
  int Connections();
  bool Connected();
  std::vector<TLogin> Logins();
  std::vector<TValue> Values();
  std::vector<TStat> Stats();
  std::vector<TUpload> Uploads();
  int Checks();
  std::vector<std::string> Errors();  // protocol errors the server saw

 private:
  void Run();
  void CloseConn();  // FLock held
  void Parse();      // FLock held: handles complete records in FIn
  void Reply(const Bytes& B);  // FLock held

  int FListen = -1;
  uint16_t FPort = 0;
  int FConn = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;

  std::mutex FLock;
  Bytes FIn;
  bool FLoggedIn = false;
  int32_t FClientID = 1;
  double FServerTime = 45000.5;
  uint8_t FVerHigh = 3, FVerLow = 17;
  TLoginMode FLoginMode = TLoginMode::Accept;
  bool FAnswerChecks = true;
  bool FReading = true;
  std::set<std::array<uint16_t, 4>> FKnown;
  int FConnections = 0;
  std::vector<TLogin> FLogins;
  std::vector<TValue> FValues;
  std::vector<TStat> FStats;
  std::vector<TUpload> FUploads;
  int FChecks = 0;
  std::vector<std::string> FErrors;
};

}  // namespace vqsim

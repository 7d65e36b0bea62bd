// Simulated lift controller (LK) behind the link of the lift dispatch unit
// HEQL, written from the link's byte protocol. The unit carries one byte each
// way per bus command: 19 resets the link, so that the next byte comes with
// command 20; the bytes then come with 20 and 21 in turn. A byte on the wrong
// command of the two is not taken and gets no acknowledgement (Ans2 bit 0
// clear). Every byte taken is answered in Ans1 with Ans2 bit 0 set:
//   F1h, a register number (answered F1h), 41h (answered with the register);
//   53h, 41h (answered with the status code);
//   F0h, FBh three times: the lift is stopped (the status becomes 6, "manual
//   off", and the unit's BZL signal comes on until the lift is restarted);
//   FCh opens the log: a selector (00h..5Fh byte A[j], 60h the log pointer,
//   80h..DFh byte B[j - 80h]) is answered FCh, and the FCh after it with the
//   selected byte.
// The first byte of an exchange (F1h, 53h, F0h, FCh) is answered 0.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

// Faults of one link byte.
enum class TLinkFault {
  WrongEcho,  // the answer byte is another one
  NoAck,      // the byte is taken and answered, the acknowledgement is lost
  Lost,       // this one request gets no answer; the byte is not taken
  Dead,       // no answer from this byte on until the next reset
};

class TSimLiftController {
 public:
  static constexpr uint8_t ResetCmd = 19, FirstCmd = 20, SecondCmd = 21;
  static constexpr int LogRecords = 96;

  // A request of commands 19 .. 21; false: no answer.
  bool Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2);

  // ---- the controller's data (set while no request is in flight) ----
  std::array<uint8_t, 256> Registers{};
  uint8_t Status = 0;
  std::array<uint8_t, LogRecords> A{}, B{};
  uint8_t Pointer = 0;

  // The N-th link byte from now (1: the next one) meets the fault, once.
  void FaultAt(int N, TLinkFault Kind);

  // What the controller saw: one session per reset, with the command and the
  // byte of every request of 20 or 21 that reached it.
  struct TSession {
    std::vector<uint8_t> Commands;
    std::vector<uint8_t> Bytes;
  };
  std::vector<TSession> Sessions();
  // Completed stops (F0h and three FBh).
  int Stops();
  // The lift stands stopped by the link; Restart lets it go again.
  bool Stopped();
  void Restart();

 private:
  enum class TMode { Idle, RegisterNumber, RegisterValue, StatusValue, Stop, LogSelect, LogValue, Ignore };
  uint8_t Take(uint8_t Byte);

  std::mutex FLock;
  std::vector<TSession> FSessions;
  uint8_t FNextCmd = FirstCmd;
  TMode FMode = TMode::Idle;
  uint8_t FSelected = 0;
  int FStopConfirms = 0;
  int FStops = 0;
  bool FStopped = false;
  bool FDead = false;
  int FFaultIn = 0;  // link bytes until the fault; 0: none
  TLinkFault FFault = TLinkFault::WrongEcho;
};

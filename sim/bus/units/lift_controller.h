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

#include "sim/peer.h"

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

  // Faults of one link byte, entries of the controller's fault queue: Lost
  // (Silence) this one request gets no answer and the byte is not taken;
  // the controller's own (Model): WrongEcho the answer byte is another one,
  // NoAck the byte is taken and answered but the acknowledgement is lost,
  // Dead no answer from this byte on until the next reset.
  static constexpr int FaultWrongEcho = 1, FaultNoAck = 2, FaultDead = 3;
  static inline const TSimFault Lost{TSimFaultKind::Silence};
  static inline const TSimFault WrongEcho{TSimFaultKind::Model, 0, 0, 1, FaultWrongEcho};
  static inline const TSimFault NoAck{TSimFaultKind::Model, 0, 0, 1, FaultNoAck};
  static inline const TSimFault Dead{TSimFaultKind::Model, 0, 0, 1, FaultDead};
  // The N-th link byte from now (1: the next one) meets the fault, once; it
  // replaces the fault queued before.
  void FaultAt(int N, const TSimFault& Fault);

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
  TSimFaultQueue FFaults;  // counted by the link bytes taken on the expected command
};

/*
 * Plays the lift controller's end of the byte link. Answer checks that commands 20 and 21
 * alternate, applies a queued fault and passes each accepted byte to Take, a state machine that
 * returns the answer byte. Command 19 opens a new session and puts the link back to its start.
 * FLock covers all of this, so Take runs with it already held.
 */
#include "sim/bus/units/lift_controller.h"

namespace {
constexpr uint8_t kRead = 0x41, kStatus = 0x53, kLogEnd = 0x60, kBlockB = 0x80, kStop = 0xF0, kRegister = 0xF1,
                  kStopConfirm = 0xFB, kLog = 0xFC;
constexpr int kStopConfirms = 3;
constexpr uint8_t kManualOff = 6;
}  // namespace

void TSimLiftController::FaultAt(int N, const TSimFault& Fault) {
  std::lock_guard<std::mutex> g(FLock);
  // Clearing comes first, so N of 0 or less just cancels the pending fault.
  FFaults.Clear();
  if (N <= 0) return;
  TSimFault f = Fault;
  f.Times = 1;
  // N of 3 lets two bytes pass and strikes the third.
  f.After = N - 1;
  FFaults.Push(f);
}

std::vector<TSimLiftController::TSession> TSimLiftController::Sessions() {
  std::lock_guard<std::mutex> g(FLock);
  return FSessions;
}

int TSimLiftController::Stops() {
  std::lock_guard<std::mutex> g(FLock);
  return FStops;
}

bool TSimLiftController::Stopped() {
  std::lock_guard<std::mutex> g(FLock);
  return FStopped;
}

void TSimLiftController::Restart() {
  std::lock_guard<std::mutex> g(FLock);
  FStopped = false;
}

bool TSimLiftController::Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  std::lock_guard<std::mutex> g(FLock);
  Ans1 = Ans2 = 0;
  if (Cmd == ResetCmd) {
    // The reset renews only the link state; a stopped lift stays stopped and a queued fault stays
    // queued.
    FSessions.emplace_back();
    FNextCmd = FirstCmd;
    FMode = TMode::Idle;
    FStopConfirms = 0;
    FDead = false;
    return true;
  }
  if (Cmd != FirstCmd && Cmd != SecondCmd) return false;
  if (FDead) return false;
  TSimFault f;
  // The command is compared first, so a repeated byte does not use up the fault's count.
  const bool fault = Cmd == FNextCmd && FFaults.Take(f);
  auto is = [&](int Code) { return fault && f.Kind == TSimFaultKind::Model && f.Code == Code; };
  // FNextCmd has not moved yet, so the same byte sent again on the same command is still taken.
  if (fault && f.Kind == TSimFaultKind::Silence) return false;
  if (is(FaultDead)) {
    FDead = true;
    return false;
  }
  if (FSessions.empty()) FSessions.emplace_back();  // bytes before the first reset
  FSessions.back().Commands.push_back(Cmd);
  FSessions.back().Bytes.push_back(Data);
  if (Cmd != FNextCmd) return true;  // a repeated byte: not taken, no acknowledgement
  FNextCmd = Cmd == FirstCmd ? SecondCmd : FirstCmd;
  Ans1 = Take(Data);
  Ans2 = 1;
  // Changed after Take, so the controller has moved on although the sender sees a wrong echo: F1h
  // becomes A4h.
  if (is(FaultWrongEcho)) Ans1 = static_cast<uint8_t>(Ans1 ^ 0x55);
  if (is(FaultNoAck)) Ans2 = 0;
  return true;
}

// The controller's answer to a byte it has taken.
uint8_t TSimLiftController::Take(uint8_t Byte) {
  // Ignore is left only through a reset, so a register, status or stop exchange needs a session of
  // its own, while the log modes alternate and allow many reads in one.
  switch (FMode) {
    case TMode::Idle:
      switch (Byte) {
        case kRegister: FMode = TMode::RegisterNumber; break;
        case kStatus: FMode = TMode::StatusValue; break;
        case kStop:
          FMode = TMode::Stop;
          FStopConfirms = 0;
          break;
        case kLog: FMode = TMode::LogSelect; break;
        default: FMode = TMode::Ignore; break;
      }
      return 0;
    case TMode::RegisterNumber:
      FSelected = Byte;
      FMode = TMode::RegisterValue;
      return kRegister;
    case TMode::RegisterValue: FMode = TMode::Ignore; return Byte == kRead ? Registers[FSelected] : 0;
    case TMode::StatusValue: FMode = TMode::Ignore; return Byte == kRead ? Status : 0;
    case TMode::Stop:
      // Other bytes are passed over without clearing the count.
      if (Byte == kStopConfirm && ++FStopConfirms == kStopConfirms) {
        ++FStops;
        FStopped = true;
        Status = kManualOff;
        FMode = TMode::Ignore;
      }
      return 0;
    case TMode::LogSelect:
      FSelected = Byte;
      FMode = TMode::LogValue;
      return kLog;
    case TMode::LogValue: {
      // Set before the checks, so the next selector can follow whatever this byte was.
      FMode = TMode::LogSelect;
      if (Byte != kLog) return 0;
      if (FSelected < LogRecords) return A[FSelected];
      if (FSelected == kLogEnd) return Pointer;
      // Selector 82h reads B[2]; one outside both blocks and the pointer, such as 70h, reads 0.
      if (FSelected >= kBlockB && FSelected < kBlockB + LogRecords) return B[FSelected - kBlockB];
      return 0;
    }
    case TMode::Ignore: return 0;
  }
  return 0;
}

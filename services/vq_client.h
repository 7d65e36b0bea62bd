// The upstream link: one thread that keeps the daemon connected to the VQ
// server, logs in, takes the server's clock, sends the queued channel values,
// the device statistics and (on request) the channel configuration tree,
// checks the connection and receives controls, new server times and notices.
// On any failure it logs, disconnects, waits 2 s and connects again.
//
// The polling threads reach it only through the IUpstreamLink operations.
// They take the lock for a moment only: records are moved out of the queue
// under the lock and sent outside it, so a server that stops reading never
// holds up polling. A value or statistics record that is queued while the
// link waits for input ends that wait, so it goes out at once; an idle link
// is never woken.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/upstream/upstream.h"
#include "core/upstream/vq_records.h"
#include "platform/net/wake_event.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/thread.h"
#include "services/command_runner.h"
#include "services/vq_transport.h"

// The link's own failures; Code: -5 login refused or bad answer, -6 a send of
// the check request or of the configuration failed, -7 no answer to a check.
class EVQCException : public Exception {
 public:
  EVQCException(const std::string& Msg, int32_t Code) : Exception(Msg), Code(Code) {}
  static EVQCException CreateCode(const std::string& Msg, int32_t Code) { return EVQCException(Msg, Code); }
  int32_t Code;
};

// The link's state as shown in the link status file.
struct TVQClientStatus {
  bool Connected = false;
  bool LoggedIn = false;
  int32_t Checks = 0;
  TDateTime LoginTime = 0;
  int32_t Errors = 0;
  int32_t LastError = 0;
  int32_t Lost = 0;
  int32_t BytesSent = 0;
  int32_t BytesReceived = 0;
  int32_t StructsSent = 0;
};

// One node of the channel tree as the configuration upload sends it.
struct TVQNode {
  uint16_t A1 = 0, A2 = 0, A3 = 0, A4 = 0;
  uint8_t Kind = 0;                                  // low byte of the channel's data type
  std::array<uint8_t, VQ_ELEMENT_NAME_SIZE> Name{};  // the channel's name field as stored
};

// Limits of the queues.
constexpr size_t VQ_DATA_QUEUE_MAX = 16384;
constexpr size_t VQ_CONTROL_QUEUE_MAX = 255;
constexpr int VQ_BATCH_MAX = 8;
constexpr int32_t VQ_CHECK_ANSWER_MS = 30000;
constexpr int32_t VQ_RECONNECT_MS = 2000;
constexpr int32_t VQ_RECEIVE_WAIT_MS = 500;

class TVQClient : public TThread, public IUpstreamLink {
 public:
  // Created suspended for LineCount polling lines (at most 8). Transport:
  // the connection to use (TCP when null).
  explicit TVQClient(int32_t LineCount, std::unique_ptr<IVQTransport> Transport = nullptr);
  ~TVQClient() override;
  TVQClient(const TVQClient&) = delete;
  TVQClient& operator=(const TVQClient&) = delete;

  // Settings; set before Resume.
  std::string Host;
  uint16_t Port = 3000;
  std::string Login;
  std::string Password;
  int32_t Timeout = 7000;
  bool SendConfig = false;
  uint16_t CheckInterval = 8;
  bool SetClock = false;
  std::string HWClockCommand;

  // The longest wait for input in one cycle (tests make it longer).
  int32_t ReceiveWaitMs = VQ_RECEIVE_WAIT_MS;

  // IUpstreamLink lifecycle.
  void ApplySettings(const TVQSettings& S) override;
  void ResumeLink() override { Resume(); }
  // Asks the thread to end, ends its wait for input and waits for it.
  void TerminateLink() override;

  // The runner of the hardware-clock command (borrowed; a shell by
  // default). Set before Resume. The system clock is set through
  // SetSystemClock (core/support/time_helpers.h) and its replaceable setter.
  void SetCommandRunner(ICommandRunner* Runner) { FRunner = Runner; }

  // Thread control is TThread's: Resume starts the thread once; Terminate
  // asks it to end (seen at the end of a cycle or a failure road); WaitFor
  // joins it. A subclass whose StatusNotify uses its own members stops the
  // thread in its own destructor.

  int32_t LineCount() const { return FLineCount; }
  int32_t ClientID() const { return FClientID; }
  uint16_t ServerVersion() const { return FServerVersion; }

  // IUpstreamLink.
  void SetLineChannels(int Line, TChannelList* Channels) override;
  void SetDeviceStat(uint16_t LineCount, uint16_t DeviceCount, const std::string& Version) override;
  bool IsClockSynchronised() override;
  bool TakeClockShift(int LineIndex, double& Shift) override;
  bool TakeRelogFlag(int LineIndex) override;
  void PushData(const TVQData& Rec) override;
  bool PopControl(int LineIndex, TVQControl* Rec) override;

 protected:
  void Execute() override;
  // Called from the link thread after the login, every cycle and failure
  // road, and once more when the thread ends. Nothing here; the daemon's link writes its
  // status file from it.
  virtual void StatusNotify(const TVQClientStatus& Status);
  // A stop request ends the link's wait for input (and its idle wait) at once.
  void TerminateRequested() override;

 private:
  // Without a server address: no link is made; waits until terminated.
  void Idle();
  // The channel nodes of line LineIndex (0-based) in list order, read from
  // the registered channel list.
  void ReadLineNodes(int LineIndex, std::vector<TVQNode>& Nodes);
  // Connects when not connected; false with the failure's text and code.
  bool Connect(std::string& Error, int& Code);
  void DoLogin();
  void UploadConfig();
  void SendNode(const TVQNode& Node);
  void SendParent(uint16_t A1, uint16_t A2, uint16_t A3);
  bool AskNode(uint16_t A1, uint16_t A2, uint16_t A3);
  void Cycle();
  void SendDeviceStat();
  void SendQueuedValues();
  void ReceiveOne();
  void ServerTimeMoved(TDateTime T, bool AtLogin);
  void FailureRoad(const std::string& Msg, int32_t Code);
  void RefreshStatus();
  void Notify();  // StatusNotify outside the cycle; a failure in it is logged
  void SendRaw(const uint8_t* Data, size_t Size);
  // Ends the link's wait for input (FLock held); one signal until the link
  // takes it at the start of its next cycle.
  void WakeLink();
  void TakeWake();

  const int32_t FLineCount;
  // Registered channel lists (borrowed), line i in slot i - 1; read without
  // a lock: fixed before the thread starts.
  TChannelList* FLineChannels[VQ_MAX_LINES] = {};
  std::unique_ptr<IVQTransport> FTransport;
  ICommandRunner* FRunner;

  std::mutex FLock;  // guards everything below up to FStatPending
  std::deque<TVQData> FDataQueue;
  std::deque<TVQControl> FControlQueues[VQ_MAX_LINES];
  bool FClockSynchronised = false;
  double FClockShifts[VQ_MAX_LINES] = {};
  bool FRelogFlags[VQ_MAX_LINES] = {};
  int32_t FLost = 0;
  std::array<uint8_t, VQ_DEVICE_STAT_SIZE> FDeviceStat{};
  bool FStatPending = false;
  bool FWakeSignalled = false;  // FWake is signalled and not yet taken
  TWakeEvent FWake;

  // Link thread only.
  TVQClientStatus FStatus;
  std::atomic<int32_t> FClientID{0};
  std::atomic<uint16_t> FServerVersion{0};
  uint64_t FCheckTick = 0;  // monotonic ms of the last login or check request
  bool FCheckPending = false;
};

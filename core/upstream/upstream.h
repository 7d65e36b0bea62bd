// What the polling engine needs of the upstream link. The link itself lives
// in services/; the polling threads and the entry reach it only through these
// operations, each of which is safe to call from any thread and never waits
// for the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/upstream/vq_records.h"

class TChannelList;

// Most polling lines a link serves.
constexpr int VQ_MAX_LINES = 8;

// The main configuration's link settings with the configuration's defaults
// ([SERVER] IP/PORT, [CONNECT] LOGIN/PASSWORD, [OPTIONS] TCPTIMEOUT,
// CHECKCONNECT, SETSERVERCLOCK, HWCLOCKSET; SendConfig is the -c option).
struct TVQSettings {
  std::string Host;
  uint16_t Port = 3000;
  std::string Login;
  std::string Password;
  int32_t Timeout = 5000;
  uint16_t CheckInterval = 8;
  bool SetClock = true;
  std::string HWClockCommand;
  bool SendConfig = false;
};

class IUpstreamLink {
 public:
  virtual ~IUpstreamLink() = default;

  // Lifecycle, for the entry: settings, channel lists and statistics are
  // handed over before ResumeLink; at shutdown TerminateLink (ask the thread
  // to end and wait for it) comes before the polling lines free their
  // channel lists, and the object is freed after the polling threads ended.
  virtual void ApplySettings(const TVQSettings& S) = 0;
  virtual void ResumeLink() = 0;
  virtual void TerminateLink() = 0;

  // Registers the channel list of polling line Line (1 .. 8); borrowed, it
  // must stay valid until the link thread has ended. Called before the link
  // is started.
  virtual void SetLineChannels(int Line, TChannelList* Channels) = 0;
  // Stores the device statistics record (sent once per process).
  virtual void SetDeviceStat(uint16_t LineCount, uint16_t DeviceCount, const std::string& Version) = 0;

  // True once the system clock has been set from a server time.
  virtual bool IsClockSynchronised() = 0;
  // LineIndex 0 .. 7. Takes the line's pending clock shift (days); true when
  // it is non-zero. Index 8 or more: false and Shift untouched.
  virtual bool TakeClockShift(int LineIndex, double& Shift) = 0;
  // LineIndex 0 .. 7. Takes the line's relogin flag (a login happened since
  // the line last asked). Index 8 or more: false.
  virtual bool TakeRelogFlag(int LineIndex) = 0;
  // Queues one value record for sending; a full queue drops it and counts it lost.
  virtual void PushData(const TVQData& Rec) = 0;
  // LineIndex 0 .. line count - 1. Moves the line's oldest control record
  // into *Rec; false when Rec is null or the line's queue is empty.
  virtual bool PopControl(int LineIndex, TVQControl* Rec) = 0;
};

// The entry creates the link through a factory that the program registers
// (the link lives in a higher layer); tests register fakes. Nothing is
// created while no factory is registered.
using TUpstreamFactory = std::function<std::unique_ptr<IUpstreamLink>(int32_t LineCount)>;
void SetUpstreamFactory(TUpstreamFactory Factory);
std::unique_ptr<IUpstreamLink> CreateUpstreamLink(int32_t LineCount);

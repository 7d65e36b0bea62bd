// What the polling engine needs of the upstream link. The link itself lives
// in services/; the polling threads and the entry reach it only through these
// operations, each of which is safe to call from any thread and never waits
// for the network.
#pragma once

#include <cstdint>
#include <string>

#include "core/vq_records.h"

class TChannelList;

// Most polling lines a link serves.
constexpr int VQ_MAX_LINES = 8;

class IUpstreamLink {
 public:
  virtual ~IUpstreamLink() = default;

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

// Day sources of instruments that keep no archive of their own: each source
// has one record, yesterday's (midnight of the day before the host's date),
// which holds the reading of the last poll. Base is the device class, an
// archive device (usually a meter list):
//
//   class TMyDevice : public TYesterdayArchive<TMeterListDevice<TNYLDevice, TMyMeter>> {
//     bool GetArchiveRecord(int32_t Index, int32_t, TDateTime Time, TARCRecord& Rec) override {
//       return YesterdayRecord(Time, Reading(Index), Rec, [this](const std::string& S) { DebugLog(S); });
//     }
//   };
#pragma once

#include <functional>
#include <string>

#include "framework/archive/archive_device.h"
#include "framework/line/line_toolkit.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"

template <class Base>
class TYesterdayArchive : public Base {
 public:
  using Base::Base;

  // Every source starts (and ends) yesterday.
  bool GetDateTimeFirstRecord(int32_t /*Index*/, int32_t /*Type*/, TDateTime& Start) override {
    Start = DateOf(Now()) - 1;
    return true;
  }
  // The instruments' clocks are not read for the archive: the host's.
  TDateTime GetDeviceClock(int32_t /*Index*/) override { return Now(); }

 protected:
  // The record at Time: Value as field 5 when Time is yesterday's midnight,
  // no field otherwise; Log gets "archive data not found" or "archive record
  // read succefully". True in either case.
  static bool YesterdayRecord(TDateTime Time, double Value, TARCRecord& Rec,
                              const std::function<void(const std::string&)>& Log) {
    if (!SameTime(Time, DateOf(Now()) - 1)) {
      Log("archive data not found");
      return true;
    }
    Rec.Add(TArchiveDevice::MakeArcFieldDouble(5, Value));
    Log("archive record read succefully");
    return true;
  }
};

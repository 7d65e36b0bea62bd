// The test-control schedule of the voice units: up to twelve times of day at
// which the unit's voice channels are tested. Tick is called once per poll
// and tells whether a point came due since the previous tick; a clock set
// back during the day fires nothing, the passing of midnight is followed.
#pragma once

#include <array>
#include <cstdint>

#include "core/device/data_source.h"

class KelvaSchedule {
 public:
  static constexpr uint8_t MaxPoints = 12;

  // PrevTime := the current time of day.
  KelvaSchedule();
  // Stores the time-of-day part of T; false (nothing stored) when full.
  bool Add(TDateTime T);
  // True when a point came due since the previous tick; logs through the
  // device's debug log. PrevTime := the current time of day in every case.
  bool Tick(const TDataSource& Device);
  // The test times of the device's parameters TIME0, TIME1, ... in turn,
  // until a key is missing, a text is not a time of day or the schedule is
  // full; 01:00 when none was given. Every point is logged through the
  // device's debug log; ReportBadTime: so is a text that is not a time.
  void ReadPoints(TDataSource& Device, bool ReportBadTime);

  uint8_t GetCount() const { return Count; }
  TDateTime GetPoint(uint8_t I) const { return I < Count ? Points[I] : 0.0; }

 private:
  std::array<TDateTime, MaxPoints> Points{};
  uint8_t Count = 0;
  TDateTime PrevTime = 0.0;
};

// The line toolkit of the serial-line drivers, with or without a meter list:
// repeated attempts of a request, collecting an answer in rounds, the SPEED
// parameter, and the checks on a meter's clock and its archive times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "core/device/data_source.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "framework/line/nyl_transport.h"
#include "platform/rtl/clock.h"

// ---- Clocks and archives ----

// Whole minutes between two times, on their millisecond values (30.99 is 30).
int64_t WholeMinutesApart(TDateTime A, TDateTime B);
// A meter clock is to be set: SYNTIME on, the host clock was moved (the
// device's time-shifted flag) and Clock is more than Limit whole minutes off
// the host's.
bool ClockNeedsSetting(bool SynTime, const TDataSource& Device, TDateTime Clock, int64_t Limit);
// The first record of an archive read from a meter's clock: a day archive
// starts the day before the clock's date, a month archive on the first of
// the month MonthsBack months before.
TDateTime FirstRecordDayOrMonth(TDateTime Clock, int32_t Type, int32_t MonthsBack);
// Time is the day before the meter clock's date (the only day record a
// meter keeps).
bool IsYesterday(TDateTime Time, TDateTime Clock);
// Two record times within a millisecond.
bool SameTime(TDateTime A, TDateTime B);

// ---- Line helpers ----

// The SPEED parameter among a driver's Allowed speeds.
struct TSpeedParam {
  uint8_t Code = 0;  // the line's speed code in effect
  // The speed the parameter gives as the driver's unsigned SPEED holds it
  // (Default when absent): a negative number is its unsigned 32-bit form, a
  // number beyond 32 bits none (0, and not supported).
  uint32_t Given = 0;
  std::string Text;     // Given in decimal for the driver's lines; a number beyond 32 bits as written
  std::string Written;  // the value as the description file writes it (Default when absent)
  bool Supported = true;
};
// Reads SPEED (Default when absent); any number not among Allowed is not
// supported: the line runs at Fallback, and the warning line of a value not
// taken names the value and Fallback. A value that is no number raises
// EParameterError.
TSpeedParam ReadSpeed(TDataSource& Device, uint32_t Default, std::initializer_list<uint32_t> Allowed,
                      uint32_t Fallback);
// ReadSpeed, and for a speed not supported ErrorText in the device log (the
// debug log with ToDebugLog), the driver's own line.
TSpeedParam SpeedFromParam(TDataSource& Device, uint32_t Default, std::initializer_list<uint32_t> Allowed,
                           uint32_t Fallback, const std::string& ErrorText, bool ToDebugLog = false);

// Takes every byte the line has waiting into Buf until Want bytes are in,
// then waits PauseMs and looks again, for at most Rounds rounds or until the
// thread is stopping (a stop request also ends the wait). Extend, when
// given, may raise Want once bytes are in (a header announcing the length).
// The count taken.
template <class TLineDevice>
size_t CollectRounds(TLineDevice& Device, uint8_t* Buf, size_t Want, int32_t Rounds, int32_t PauseMs,
                     const std::function<size_t(const uint8_t* Buf, size_t Got, size_t Want)>& Extend = {}) {
  size_t got = 0;
  for (int32_t round = 0;;) {
    for (uint8_t b; got < Want && Device.ReceiveByte(b);) {
      Buf[got++] = b;
      if (Extend) Want = Extend(Buf, got, Want);
    }
    if (got >= Want || ++round >= Rounds || Device.SleepUnlessStopped(PauseMs)) return got;
  }
}

// Awaits the answers Device gave up (those not learned quiet) for at most
// LimitMs, until they have shown or passed: each that shows is dropped
// before a request (TNYLDevice::Purge), settles its own and teaches the
// line how late its answers come (TNYLDevice::AnswerWaitMs). For a sequence
// read again from its start after any failure, whose next reading comes a
// poll later: found only then, a late answer teaches nothing (when it came
// is not known), and one held at the same place of every reading would fail
// each of them. A stop request ends the wait within a step.
template <class TLineDevice>
void AwaitGivenUp(TLineDevice& Device, uint64_t LimitMs) {
  const uint64_t until = MonoMs() + LimitMs;
  while (!Device.IsTerminated() && Device.AnswersAwaited() > 0) {
    const uint64_t now = MonoMs();
    if (now >= until || !Device.Purge() || Device.AnswersAwaited() == 0) return;
    Device.WaitLine(static_cast<uint32_t>(std::min<uint64_t>(until - now, INYLTransport::StopStepMs)));
  }
}

// What RepeatAttempts does between two attempts.
struct TRepeatRule {
  // The pause before the next attempt.
  int32_t PauseMs = 0;
  // A stopping thread ends the attempts, the pause too. Without it every
  // attempt is made and the pause is a plain wait.
  bool StopAware = true;
  // Sees every failed attempt, the last one too.
  std::function<void(const ETCError&)> OnFail{};
  // Repeat after this error? Asked only when another attempt may follow
  // (attempts remain and the thread goes on); it may log the failure it
  // repeats. Without it every error is repeated.
  std::function<bool(const ETCError&)> Again{};
};

// Runs Attempt until it returns without an ETCError or Attempts (at least
// one) are used, with Rule between two attempts; the error of the last
// attempt goes on. A failed attempt of a line device gives its request up
// (TNYLDevice::RequestGivenUp), so that the next request, a repeat too,
// goes out on a settled line. The meter list's Repeat runs on it and logs under the
// meter's address.
template <class TDevice, class TFn>
auto RepeatAttempts(TDevice& Device, int64_t Attempts, TFn&& Attempt, const TRepeatRule& Rule = {})
    -> decltype(Attempt()) {
  for (int64_t n = 1;; ++n) {
    try {
      return Attempt();
    } catch (const ETCError& e) {
      // A line device lets its line settle before the next request.
      if constexpr (requires { Device.RequestGivenUp(); }) Device.RequestGivenUp();
      if (Rule.OnFail) Rule.OnFail(e);
      if (n >= Attempts || (Rule.StopAware && Device.IsTerminated()) || (Rule.Again && !Rule.Again(e))) throw;
      if (Rule.PauseMs <= 0) continue;
      if (!Rule.StopAware)
        SleepMs(Rule.PauseMs);
      else if (Device.SleepUnlessStopped(Rule.PauseMs))
        throw;
    }
  }
}

// The meter-list base: instruments that keep a list of meters on one serial
// line. The meters are named by numbered address keys (ADDR0, ADDR1 ... or
// the driver's own stem), one meter is read per poll in the list's order,
// and after the first full round PERIOD (minutes) is spread over the meters.
// Each meter has a state; the channel address holds the meter's index in its
// low byte and the value in its high byte; the information item has one
// character per meter.
//
// A new meter-list driver in four steps:
//
//   1. drivers/<family>/<model>.cpp: the meter record on TMeterState, the
//      class on TMeterListDevice<TNYLDevice, TMyMeter> (or TModBusDevice);
//      ReadParameters reads the list with ReadMeterList and its rule, its
//      time-out, retry and pause keys with GetParamBounded, sets SpeedCode
//      and the information item's name; PollMeter reads one meter
//      with the driver's own framing through Repeat and returns its outcome;
//      meters whose Values are an array of TMeterValue get PrepareChannel,
//      GetDataSize and GetData from the base. The descriptor at the end.
//
//        struct TMyMeter : TMeterState { std::array<TMeterValue, 12> Values{}; };
//        class TMyDevice : public TMeterListDevice<TNYLDevice, TMyMeter> {
//          using TMeterListDevice::TMeterListDevice;
//          void ReadParameters() override {
//            TNYLDevice::ReadParameters();
//            SetMeters(ReadMeterList(*this, kRule));
//            GetParamBounded("RETRY", Retry, 4, kMaxRetries);
//            InformName = "my";
//          }
//          TMeterOutcome PollMeter(TMyMeter& M) override { ... }
//        };
//
//   2. Two lines in the family table (drivers/<family>/<family>_table.cpp):
//      the descriptor's extern declaration and its row in the table.
//   3. tests/drivers/<family>/<model>_test.cpp: a table of cases on
//      TMeterRig<TSimMyMeters> (tests/support/meter_rig.h).
//   4. sim/line/<model>.{h,cpp}: the meters on TSimMeterLine
//      (sim/line/meter_line.h) with the model's kelva-sim row; and the
//      driver's fuzz target is one line in fuzz/CMakeLists.txt.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/data_source.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "framework/archive/archive_records.h"
#include "framework/line/line_toolkit.h"

// ---- The meter list ----

// How a driver's numbered address keys give its meter list.
struct TMeterListRule {
  std::string Stem = "ADDR";  // the keys are Stem + 0, 1 ...
  size_t MaxMeters = 16;
  // The list ends at MaxMeters though the instrument's own rule has no end
  // there: a key beyond it gets a warning line.
  bool SayCut = false;
  // How a key's value becomes an address: a function when it is given (the
  // list then goes on with the address the function returns), else the
  // value modulo Modulo (0: none), then its bits of Mask (the address's
  // width). A value wider than Mask is cut to it with the warning line of
  // the key; the list goes on. A negative number is its unsigned 32-bit
  // form; one beyond 32 bits is no address at all and counts as an absent
  // key.
  std::function<uint32_t(uint32_t Value, size_t N)> Address{};
  uint32_t Modulo = 0;
  uint32_t Mask = 0xFFFFFFFF;
  // A value of 0 is taken and ends the list (true) or ends it untaken.
  bool ZeroTaken = true;
  // The first key is taken even when absent or 0; then a later absent or 0
  // key ends the list untaken. FirstZeroEnds: a first 0 also ends it.
  bool FirstAlwaysTaken = false;
  bool FirstZeroEnds = false;
  // Without keys: one meter at DefaultAddress, or none (the device then
  // takes NoMetersState).
  bool HasDefault = true;
  uint32_t DefaultAddress = 0;
  uint8_t NoMetersState = stFailure;
  // The log lines: NoKeysText without keys, FoundText ("%d": the count)
  // with them; to the debug log or to the device log.
  std::string NoKeysText = "parameter[s] ADDRx not found, use address 0";
  std::string FoundText;
  bool ToDebugLog = false;
};

// The key number Entry is given for the default meter.
constexpr size_t kDefaultMeter = static_cast<size_t>(-1);

// Reads the address keys of Device by Rule; Entry, when given, is called for
// each meter taken (N: the key's number, kDefaultMeter for the default
// meter) to read the meter's other numbered keys. The addresses in order; empty without keys and without default (the
// device's state is then the rule's).
std::vector<uint32_t> ReadMeterList(TDataSource& Device, const TMeterListRule& Rule,
                                    const std::function<void(size_t N, uint32_t Address)>& Entry = {});

// ---- Per meter ----

// What every meter of a list has.
struct TMeterState {
  uint32_t Address = 0;
  uint8_t State = stWaiting;
  TDateTime DeviceTime = 0.0;  // the meter's clock at its last reading
};

// Value states of TMeterValue: valid, the request failed, not valid (or
// never read).
constexpr uint8_t vsValid = 0, vsFailed = 4, vsInvalid = 5;

// One value of a meter as a channel reads it.
struct TMeterValue {
  double Value = 0.0;
  bool Wanted = false;  // a channel asks for it
  uint8_t State = vsInvalid;
};

// How one meter's poll ended.
enum class TMeterOutcome {
  Read,          // the meter answered
  AnswerFailed,  // the meter's answer failed; the line works
  LineFailed,    // the line failed (sending, the converter)
  Kept,          // the driver set the states itself
};

// ---- The device ----

template <class TMeter>
concept MeterWithValues = requires(TMeter M) {
  { M.Values[0] } -> std::convertible_to<TMeterValue&>;
  M.Values.size();
};

// A device on a meter list. TBase is the line's device base (TNYLDevice or
// TModBusDevice), TMeter the driver's meter record on TMeterState.
template <class TBase, class TMeter>
class TMeterListDevice : public TBase {
 public:
  using TBase::TBase;

  // A value the driver does not have (beyond the meter's table) is never
  // ready: it is not shown Ok with a made-up 0. A channel of a type without
  // a value is ready once its meter was read: it carries the meter's state.
  // A device in stError shows its error on every channel.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (this->State == stError && (!Meters.empty() || ReadyOnErrorWithoutMeters)) return true;
    const TMeter* m = MeterOfChannel(Addr);
    return m != nullptr && m->State != NotReadyState && Serves(DType, Addr);
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (this->State == stError) return stError;
    TMeter* m = MeterOfChannel(Addr);
    if (m == nullptr) return OutOfRangeState == kDeviceState ? this->State : OutOfRangeState;
    if (m->State != stOk) return m->State;
    return ValueState(*m, ValueOfChannel(Addr), DType);
  }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TBase::PrepareChannel(DType, Addr);
    if constexpr (MeterWithValues<TMeter>)
      if (TMeterValue* v = ValueOf(Addr)) v->Wanted = true;
  }

  uint16_t GetDataSize(uint8_t DType) override { return RealValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if constexpr (MeterWithValues<TMeter>) {
      if (RealValueSize(DType) == 0) return;
      const TMeterValue* v = ValueOf(Addr);
      PutChannelValue(Buf, DType, v ? v->Value : 0.0);
    }
  }

  // The base's poll, the line mode once, then the current meter; its outcome
  // sets the meter's and the device's states, and the round moves on. A line
  // error (ETCError) leaves the meter where it is and gives the request under
  // way up (its answer may still come). The information item is
  // written even when the poll raised.
  void DoIO() override {
    TBase::DoIO();
    try {
      if (!FModeSet) {
        if (!SetLineMode()) {
          if (!ModeFailText.empty()) throw ETCError(ModeFailText, ETCError::PathFailed);
          this->SetState(stError);
          WriteInform();
          return;
        }
        FModeSet = true;
      }
      if (!Meters.empty()) {
        TMeter& m = Meters[FCurrent];
        MeterDone(m, PollMeter(m));
        NextMeter();
      }
    } catch (const ETCError& e) {
      // the answer of the request under way may still come
      this->RequestGivenUp();
      this->DebugLog(e.GetText());
      this->SetState(stError);
    }
    WriteInform();
  }

  // ---- archives of the meters ----

  bool HasArchive(int32_t Index) override {
    const TMeter* m = MeterOfSource(Index);
    return m != nullptr && m->State == stOk;
  }
  TDateTime GetDeviceClock(int32_t Index) override {
    const TMeter* m = MeterOfSource(Index);
    return m != nullptr ? m->DeviceTime : 0.0;
  }

 protected:
  // Marks the device's state instead of a fixed one (OutOfRangeState).
  static constexpr uint8_t kDeviceState = 0xFF;

  // Reads one meter; ETCError out of it is a line error.
  virtual TMeterOutcome PollMeter(TMeter& M) = 0;
  // Sets the line's mode once: SetMode(SpeedCode, Bits, Stop). False leaves
  // the device in error and the meter list where it is.
  virtual bool SetLineMode() { return this->SetMode(SpeedCode, Bits, StopBits); }
  // The driver serves the channel (DType, Addr) of a listed meter: a type
  // without a value (the meter's state), or, for meters with a table of
  // values, a value index within the table.
  virtual bool Serves(uint8_t DType, uint16_t Addr) {
    if (this->GetDataSize(DType) == 0) return true;
    if constexpr (MeterWithValues<TMeter>) return ValueOfChannel(Addr) < std::tuple_size_v<decltype(TMeter::Values)>;
    return true;
  }
  // The state of a value of a meter in stOk.
  virtual uint8_t ValueState(TMeter& M, size_t Value, uint8_t /*DType*/) {
    if constexpr (MeterWithValues<TMeter>) {
      if (Value < M.Values.size()) return M.Values[Value].State != vsValid ? stWrong : this->State;
    }
    return this->State;
  }
  // The meter's character in the information item.
  virtual char MeterMark(const TMeter& M) const {
    if (M.State == stOk) return '+';
    if (M.State == stFailure) return '-';
    return '?';
  }
  // After every full round, once the period is set.
  virtual void RoundDone() {}

  // Applies the outcome of a meter's poll.
  void MeterDone(TMeter& M, TMeterOutcome Outcome) {
    switch (Outcome) {
      case TMeterOutcome::Read:
        this->SetState(stOk);
        M.State = stOk;
        break;
      case TMeterOutcome::AnswerFailed:
        M.State = stFailure;
        this->SetState(FailDeviceWithOneMeter && Meters.size() == 1 ? stFailure : stOk);
        break;
      case TMeterOutcome::LineFailed:
        this->SetState(stError);
        if (LineFailMarksMeter) M.State = stError;
        break;
      case TMeterOutcome::Kept: break;
    }
  }

  // Takes the meter list (one meter per address).
  void SetMeters(const std::vector<uint32_t>& Addresses) {
    Meters.assign(Addresses.size(), TMeter{});
    for (size_t i = 0; i < Addresses.size(); ++i) {
      Meters[i].Address = static_cast<decltype(Meters[i].Address)>(Addresses[i]);
      Meters[i].State = FirstMeterState;
    }
    FCurrent = 0;
  }

  // Runs Attempt until it returns without an ETCError, Attempts (at least
  // one) are used or the thread is stopping; each failure goes to the debug
  // log under the meter's address (unless LogFailedAttempts is off), after
  // the last the error goes on.
  template <class TFn>
  auto Repeat(int32_t Address, int64_t Attempts, TFn&& Attempt, int32_t PauseMs = 0) -> decltype(Attempt()) {
    return RepeatAttempts(*this, Attempts, std::forward<TFn>(Attempt),
                          {.PauseMs = PauseMs, .OnFail = [&](const ETCError& e) {
                             if (LogFailedAttempts) this->DebugAddr(Address, e.GetText());
                           }});
  }
  // RETRY + 1 attempts, at least one.
  static int64_t AttemptsOf(int32_t Retry) { return Retry < 0 ? 1 : static_cast<int64_t>(Retry) + 1; }
  // The attempts of one request read through a doubt reader (ReadWhole,
  // ReadAnswer): each reading repeats it as Repeat does, and all share its
  // RETRY + 1 attempts and one more, so that a meter that does not answer
  // is asked no more often than on a line without late answers.
  struct TAttemptBudget {
    int64_t Attempts, Left;
    bool Spent() const { return Left <= 0; }
  };
  static TAttemptBudget BudgetOf(int32_t Retry) { return {AttemptsOf(Retry), AttemptsOf(Retry) + 1}; }
  // One reading's repeats of Attempt within Budget (not to be called once
  // it is spent).
  template <class TFn>
  auto RepeatInBudget(int32_t Address, TAttemptBudget& Budget, TFn&& Attempt) -> decltype(Attempt()) {
    return Repeat(Address, std::min(Budget.Left, Budget.Attempts), [&] {
      --Budget.Left;
      return Attempt();
    });
  }

  TMeter* MeterAt(size_t Index) { return Index < Meters.size() ? &Meters[Index] : nullptr; }
  TMeter* MeterOfChannel(uint16_t Addr) { return MeterAt(Addr & 0xFF); }
  static size_t ValueOfChannel(uint16_t Addr) { return Addr >> 8; }
  TMeter* MeterOfSource(int32_t Index) {
    return Index < 0 ? nullptr : MeterAt(static_cast<size_t>(Index) / SourcesPerMeter);
  }
  // Runs one archive read; a failed exchange or any other exception ends it
  // with a debug line and false (the request under way is given up).
  template <class TFn>
  bool GuardArchiveRead(TFn&& Read) {
    try {
      return Read();
    } catch (const EADRTCError& e) {
      this->RequestGivenUp();
      this->DebugAddr(e.Addr, "can't read archive record:" + e.GetText());
    } catch (const std::exception&) {
      this->RequestGivenUp();
      this->DebugLog("can't read archive record: unknown exception");
    }
    return false;
  }

  // The meter number of an archive source (1 ..).
  int32_t HDevNumber(int32_t Index) const { return Index / static_cast<int32_t>(SourcesPerMeter) + 1; }
  size_t CurrentIndex() const { return FCurrent; }
  // The first full round is done: PERIOD is spread over the meters.
  bool FirstRoundDone() const { return FRoundDone; }
  // The line mode is to be set again at the next poll.
  void ResetLineMode() { FModeSet = false; }

  std::vector<TMeter> Meters;
  double CyclePeriod = 10.0;  // PERIOD: minutes for one round over every meter
  uint8_t SpeedCode = 5, Bits = 8, StopBits = 1;
  std::string ModeFailText = "Can't set NYLD mode";  // empty: no line, no exception
  std::string InformName;                            // empty: no information item
  char ErrorMark = '-';                              // each meter's mark while the device is in error
  uint8_t FirstMeterState = stWaiting;
  uint8_t NotReadyState = stWaiting;       // a meter in it has no value ready
  uint8_t OutOfRangeState = kDeviceState;  // the state of a channel of no meter
  bool ReadyOnErrorWithoutMeters = false;
  bool FailDeviceWithOneMeter = false;  // a failed answer of the only meter fails the device
  bool LineFailMarksMeter = false;      // a line failure puts the meter in error too
  size_t SourcesPerMeter = 1;           // archive sources per meter
  bool LogFailedAttempts = true;        // Repeat writes each failed attempt to the debug log

 private:
  TMeterValue* ValueOf(uint16_t Addr) requires MeterWithValues<TMeter> {
    TMeter* m = MeterOfChannel(Addr);
    const size_t v = ValueOfChannel(Addr);
    return m != nullptr && v < m->Values.size() ? &m->Values[v] : nullptr;
  }

  void NextMeter() {
    if (++FCurrent < Meters.size()) return;
    FCurrent = 0;
    FRoundDone = true;
    this->SetPeriod(CyclePeriod / 1440.0 / static_cast<double>(Meters.size()));
    RoundDone();
  }

  void WriteInform() {
    if (Meters.empty() || InformName.empty()) return;
    std::string s;
    for (const TMeter& m : Meters) s += this->State == stError ? ErrorMark : MeterMark(m);
    this->SetInform(InformName, s);
  }

  size_t FCurrent = 0;
  bool FModeSet = false;
  bool FRoundDone = false;
};

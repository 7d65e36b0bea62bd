// A multi-drop line of simulated meters: several meters share one serial
// line, each answering to its own address. The line keeps the meters by
// address; a whole request goes to the meter it is addressed to and only
// that meter answers; a request for an address no meter has, or one that
// fails the protocol's checks, gets no answer. Every meter has its own clock,
// the host's time (the clock seam's Now()) plus the meter's ClockOffset, and
// the line records the data of every clock setting a meter took. The
// instrument base comes first: scripted answers (Expect), echo, the line's
// speed.
//
// A new meter model:
//
//  1. The meter: a struct with its values and at least `Address` (of the
//     line's address type) and `TDateTime ClockOffset` (days ahead of the
//     host's clock). A clock answer a test fixes in advance (say
//     `std::optional<std::array<uint8_t, 7>> ClockBytes`, in the protocol's
//     own layout, so that it can also be a wrong one) is a field of the meter
//     too: the model answers it in place of ClockOf and drops it when the
//     clock is set.
//  2. The line: derive from TSimMeterLine<TMeter, TAddress> (a third argument
//     is a state the line keeps beside each meter and makes anew when the
//     meter is added: an open channel, a selected archive; Session(Meter)
//     reaches it) and override
//       RequestEnd  where a request ends in the byte stream (the framing),
//       AddressOf   the address of a whole request that passes the checks
//                   (length, CRC, sum); none: nobody answers,
//       AnswerFor   the whole answer of the addressed meter (none: silence);
//                   a clock read uses ClockOf(Meter), a clock setting calls
//                   SetMeterClock(Meter, Data, Time),
//     and the fault hooks of the peer base the protocol has (CheckAt,
//     AddressAt, Seal, ErrorAnswer: Addressed(Request) finds the meter).
//     A broadcast, a request for no single address, is taken by an override
//     of Reply before it calls TSimMeterLine::Reply (ForEachMeter visits the
//     meters).
//     The hooks run with the peer's lock held; a model's own getters and
//     setters take Hold().
//  3. kelva-sim: the model's .cpp defines its row, beside the model, with a
//     maker that fills a line with a few meters:
//       extern const TSimModelInfo SimXxxModel = {"xxx", TSimFrontKind::Tcp,
//           MakeXxxLine, "converter box over TCP with Xxx meters 1 and 2"};
//     and sim/models.cpp names it in one line of its list, `Row(SimXxxModel)`
//     (the TCP front plays the converter box over TCP).
//  4. Tests: the model against frames written out by hand from the protocol
//     in tests/sim/, the driver against the model in tests/drivers/.
//
//   struct TSimDemoMeter {
//     uint8_t Address = 1;
//     TDateTime ClockOffset = 0;
//     uint8_t Value = 0;
//   };
//   // Request: address, command, sum; answer: address, command, value, sum.
//   class TSimDemoLine : public TSimMeterLine<TSimDemoMeter, uint8_t> {
//    protected:
//     TSimCut RequestEnd(const TSimBytes& P) override {
//       return P.size() < 3 ? TSimCut::NeedMore() : TSimCut::Request(3);
//     }
//     std::optional<uint8_t> AddressOf(const TSimBytes& R) override {
//       if (R.size() != 3 || uint8_t(R[0] + R[1]) != R[2]) return std::nullopt;
//       return R[0];
//     }
//     TSimBytes AnswerFor(TSimDemoMeter& M, const TSimBytes& R) override {
//       if (R[1] != 1) return {};
//       return {M.Address, R[1], M.Value, uint8_t(M.Address + R[1] + M.Value)};
//     }
//   };
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/instrument.h"

// The state of a meter the line keeps when the model needs none.
struct TSimNoSession {};

template <class TMeter, class TAddress, class TSession = TSimNoSession>
class TSimMeterLine : public TSimInstrument {
 public:
  // Adds a meter at its Address, or replaces the one there; its session and
  // its clock settings start anew. The reference is for setting the meter up
  // before the line is served; later changes go through Edit.
  TMeter& AddMeter(const TMeter& Meter) {
    auto g = Hold();
    return FMeters.insert_or_assign(static_cast<TAddress>(Meter.Address), TEntry{Meter, {}, {}}).first->second.Meter;
  }

  // A copy of the meter at Address as it is now (a default meter when there
  // is none).
  virtual TMeter Meter(TAddress Address) const {
    auto g = Hold();
    const TMeter* m = Find(Address);
    return m == nullptr ? TMeter() : *m;
  }

  // Changes the meter at Address under the line's lock (nothing when there
  // is none).
  void Edit(TAddress Address, const std::function<void(TMeter&)>& Change) {
    auto g = Hold();
    if (TMeter* m = Find(Address)) Change(*m);
  }

  // The clock of the meter at Address now (0 when there is none).
  TDateTime MeterClock(TAddress Address) const {
    auto g = Hold();
    const TMeter* m = Find(Address);
    return m == nullptr ? 0.0 : ClockOf(*m);
  }

  // The data of every clock setting the meter at Address took, valid or
  // not, in order.
  std::vector<TSimBytes> ClockSettings(TAddress Address) const {
    auto g = Hold();
    auto it = FMeters.find(Address);
    return it == FMeters.end() ? std::vector<TSimBytes>{} : it->second.ClockSettings;
  }

 protected:
  // The address a whole request is for, when it passes the protocol's
  // checks; none: no meter answers.
  virtual std::optional<TAddress> AddressOf(const TSimBytes& Request) = 0;
  // The answer of the meter a request is addressed to (none: silence).
  virtual TSimBytes AnswerFor(TMeter& Meter, const TSimBytes& Request) = 0;

  // A scripted answer, else the addressed meter's.
  TSimBytes Reply(const TSimBytes& Request) override {
    if (TSimBytes s = TSimInstrument::Reply(Request); !s.empty()) return s;
    TMeter* m = Addressed(Request);
    return m == nullptr ? TSimBytes{} : AnswerFor(*m, Request);
  }

  // The address a request is for (-1: none passes the checks).
  int64_t UnitOf(const TSimBytes& Request) override {
    const std::optional<TAddress> a = AddressOf(Request);
    return a ? static_cast<int64_t>(*a) : -1;
  }

  // The meter at Address; nullptr when none.
  TMeter* Find(TAddress Address) {
    auto it = FMeters.find(Address);
    return it == FMeters.end() ? nullptr : &it->second.Meter;
  }
  const TMeter* Find(TAddress Address) const {
    auto it = FMeters.find(Address);
    return it == FMeters.end() ? nullptr : &it->second.Meter;
  }
  // The meter a whole, sound request is for; nullptr when none.
  TMeter* Addressed(const TSimBytes& Request) {
    const std::optional<TAddress> a = AddressOf(Request);
    return a ? Find(*a) : nullptr;
  }
  // The session of a meter of the line.
  TSession& Session(const TMeter& Meter) { return FMeters.at(static_cast<TAddress>(Meter.Address)).Session; }
  const TSession& Session(const TMeter& Meter) const {
    return FMeters.at(static_cast<TAddress>(Meter.Address)).Session;
  }
  // Do(Meter) for every meter, in the order of their addresses.
  template <class F>
  void ForEachMeter(F&& Do) {
    for (auto& [address, e] : FMeters) Do(e.Meter);
  }

  // A meter's clock now: the host's time plus its ClockOffset.
  static TDateTime ClockOf(const TMeter& Meter) { return Now() + Meter.ClockOffset; }
  // A clock setting a meter of the line took: Data is recorded; Time, when
  // the data held a valid one, becomes the meter's clock.
  void SetMeterClock(TMeter& Meter, const TSimBytes& Data, std::optional<TDateTime> Time) {
    FMeters.at(static_cast<TAddress>(Meter.Address)).ClockSettings.push_back(Data);
    if (Time) Meter.ClockOffset = *Time - Now();
  }

 private:
  struct TEntry {
    TMeter Meter;
    TSession Session;
    std::vector<TSimBytes> ClockSettings;
  };
  std::map<TAddress, TEntry> FMeters;
};

// The meter rig: the driver rig of the instruments that keep a list of meters
// on one serial line (numbered address keys, one meter per poll, a state per
// meter, an information item). The rig owns the simulated line TLine with
// its meters, puts it on the device's line ([DIRECT] by default, or behind
// the converter unit on the bus when the options say so), gives the
// parameters and DEBUG=1 unless they give DEBUG, and attaches an archive
// database in memory. Meters, faults and more parameters go in before the
// first poll.
//
//   TMeterRig<TSimMercury230> r("MERC", {{"ADDR0", Variant(int32_t{17})}});
//   r.Line.AddMeter(TSimMercuryMeter::ThreePhase(17));
//   r.WantAll(0, 48);
//   r.Rig.Poll();
//   EXPECT_EQ(r.Wire().front(), "11 00 ...");
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/device_types.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/variant.h"
#include "sim/line/instrument.h"
#include "tests/support/driver_rig.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/flaky_line.h"

using TRigParams = std::vector<std::pair<std::string, Variant>>;

// The channel address of value Value of meter Meter.
uint16_t ChannelAddr(int Meter, int Value);

// What the rig does with the line it owns; TMeterRig puts the line in front
// of it so that the line outlives the device.
class TMeterRigBase {
 public:
  TMeterRigBase(TSimInstrument& Line, const std::string& Key, const TRigParams& Params, TDriverRigOptions Options);
  TMeterRigBase(const TMeterRigBase&) = delete;
  TMeterRigBase& operator=(const TMeterRigBase&) = delete;

  // The requests the meters saw since the last call, as hex.
  std::vector<std::string> Wire() { return Rig.LineWire(); }
  // The same as text lines without their CR (meters that speak text).
  std::vector<std::string> WireText() { return Rig.LineText(); }
  // The value of the information item Name ("(none)" without it).
  std::string Info(const std::string& Name) { return Rig.Inform(Name); }
  // The device logged Text (after "KEY[sim] ").
  bool Logged(const std::string& Text) { return Rig.Logged(Text); }
  // The device's lines since the last call, without "KEY[sim] " and without
  // its complaint that it has no PORT; forgets every captured line.
  std::vector<std::string> Debug() { return Rig.TakeDeviceLines(); }
  // Swaps the device's line for a failing one on the same meters ([DIRECT] only).
  template <class L = TFlakyLine>
  L& FailingLine() {
    return Rig.FailingLine<L>();
  }
  // Count values of a meter (0 .. Count - 1) as channels of the type.
  void WantAll(int Meter, int Count, uint8_t DType = dtDouble);
  // The archive database in memory on the device list.
  TFakeArchiveStore& Store() { return Rig.Store(); }
  // The rig's fake clock (15 March 2023, 12:00 at the start).
  TFakeClock& Clock() { return Rig.Bus()->Fake; }

  TDriverRig Rig;
};

template <class TLine>
struct TMeterRigLine {
  template <class... A>
  explicit TMeterRigLine(A&&... Args) : Line(std::forward<A>(Args)...) {}
  TLine Line;
};

// TLine is a simulated instrument (a TSimInstrument); LineArgs go to its
// constructor. Options: [DIRECT] unless they say otherwise.
template <class TLine>
class TMeterRig : public TMeterRigLine<TLine>, public TMeterRigBase {
 public:
  template <class... A>
  explicit TMeterRig(const std::string& Key, const TRigParams& Params = {},
                     TDriverRigOptions Options = {.Port = TRigPort::Direct}, A&&... LineArgs)
      : TMeterRigLine<TLine>(std::forward<A>(LineArgs)...), TMeterRigBase(this->Line, Key, Params, Options) {}
};

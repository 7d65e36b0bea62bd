// Simag-11 heat meters sharing one serial line (9600 baud by default, 8N1).
// A request is a command character, the meter's address in two decimal
// digits (more for addresses from 100) and a parameter name, ended by CR:
//
//   '$' texts: "F" the firmware version, "T" the model; the answer is '!',
//       two characters that carry nothing ("--", never the address) and
//       the text;
//   '@' settings: "1F" and "20" the serial numbers of the primary and the
//       secondary converter, "04" the nominal diameter in metres; the answer
//       is '>' and the setting;
//   '#' values: "0", "1" the counters, "2" the flow per second, "T0", "T1"
//       the temperatures, "P" the pressure (-1: not measured), "8" the
//       energy counter in seconds' units, "9" the clock as whole seconds
//       since 21 February 2003 00:00:00; the answer is '>' and the number.
//
// Every answer ends with CR. A request for an address no meter has, with an
// unknown command or parameter gets no answer. Faults: Truncate, Delay,
// Silence; a meter's answer text can be given as it is (Texts, Settings,
// Values, ClockText).
//
//   TSimSimagLine line;
//   line.AddMeter(TSimSimagMeter::Typical(7));
//   rig.Line(line);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/line/meter_line.h"

struct TSimSimagMeter {
  uint8_t Address = 1;
  double ClockOffset = 0.0;                     // days ahead of the host
  std::map<std::string, std::string> Texts;     // '$' parameters
  std::map<std::string, std::string> Settings;  // '@' parameters
  std::map<std::string, std::string> Values;    // '#' parameters but the clock
  std::optional<std::string> ClockText;         // the clock answer as given

  // A meter with its texts, settings and running values.
  static TSimSimagMeter Typical(uint8_t Address);
};

class TSimSimagLine : public TSimMeterLine<TSimSimagMeter, uint8_t> {
 public:
  // The clock seconds of a time (since 21 February 2003 00:00:00).
  static int64_t ClockSeconds(double Time);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint8_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimSimagMeter& Meter, const TSimBytes& Request) override;
};

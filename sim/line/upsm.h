// An uninterruptible power supply that reports its condition in one status
// line (2400 baud, 8N1). A request is a text command ended by CR; the
// supply answers "Q1" with
//
//   (MMM.M NNN.N PPP.P QQQ RR.R S.SS TT.T b7b6b5b4b3b2b1b0 CR
//
// input voltage, input fault voltage, output voltage, load in percent,
// input frequency, battery voltage, temperature (degrees Celsius) and eight
// status bits, bit 7 first: 7 utility failed (on battery), 6 battery low, 5
// boost or buck active, 4 supply failed, 3 line-interactive type, 2 self
// test running, 1 shutdown active, 0 beeper on. Other commands get no
// answer. Some supplies write ',' as the decimal mark (Comma).
//
// Faults: Truncate, Delay, Split, Silence.
//
//   TSimQ1Ups ups;
//   ups.Values[0] = 231.0;
//   device.SetTransport(std::make_unique<TSimNYLLine>(ups), TNYLDevice::trInProcess);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/line/instrument.h"

class TSimQ1Ups : public TSimInstrument {
 public:
  // A supply on line: 230 V in and out, 15 % load, 50 Hz, a charged battery,
  // 25 degrees, line-interactive with the beeper on.
  TSimQ1Ups() = default;

  // Value Index (0 .. 6) of the status line.
  void SetValue(int Index, double Value);
  void SetStatusBits(uint8_t Bits);
  void SetComma(bool On);
  // The status line as given (without CR), in place of the one built from
  // the values; nullopt goes back to the built one.
  void SetLine(const std::optional<std::string>& Line);
  // The line the supply answers "Q1" with now (without CR).
  std::string StatusLine() const;

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& /*Frame*/) const override { return -1; }

 private:
  // The status line of Values (without CR).
  std::string LineOf(const std::array<double, 7>& Values) const;

  std::array<double, 7> FValues = {230.0, 190.0, 230.0, 15, 50.0, 2.27, 25.0};
  uint8_t FBits = 0x09;
  bool FComma = false;
  std::optional<std::string> FLine;
};

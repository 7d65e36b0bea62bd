// The RUXTI heat meter on a serial line at 1200 baud, 8N1; it answers only at
// that speed (within 2 %) and while DTR and RTS are on. A request is the
// meter's address character, a command letter, a check character and CR;
// "0N" in place of address and letter asks any meter for its address. The
// check character is the 8-bit sum of the characters before it, its low six
// bits, plus 30h. The answer is a character the master does not look at
// ('#', never the request's address or letter), the hexadecimal digits of
// the value (upper case, most significant first) and the check character
// over the characters before it, ended by CR; the answer to "0N" is the
// address character and its check character. Requests
// with a wrong check character, for another address or with an unknown
// letter get no answer.
//
// Letters and their digits: C volume per impulse (4, tenths), A maximum flow
// (4, tenths), T energy per impulse (8), F flow counter (6), L flow (4), R
// and S the energy counters (6), Y power (4), a and b the temperatures T1
// and T2 (4, hundredths).
//
// With tags on (sim/tags.h) the counters, the power and the temperatures
// carry tags, and the settings are 1 l per impulse, maximum flow 360.0 and
// energy per impulse 1000, so that a master's scalings keep the tags; the
// flow keeps its value.
//
// Faults: BadCheck (the check character), Truncate, Delay, Silence.
//
//   TSimRuxti meter;
//   meter.SetField('a', "1D4C");  // T1 75.00
//   device.SetTransport(std::make_unique<TSimNYLLine>(meter), TNYLDevice::trInProcess);
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/line/instrument.h"

class TSimRuxti : public TSimInstrument {
 public:
  // A meter at address '1' with a settings of 1 l per impulse, maximum
  // flow 100.0, energy per impulse 10000 and running values.
  TSimRuxti();

  void SetAddress(char Address);
  // The digits the meter answers Letter with, as given (any text).
  void SetField(char Letter, const std::string& Digits);
  // Letter's value as its count of upper-case hexadecimal digits.
  void SetValue(char Letter, uint32_t Value);
  std::string Field(char Letter) const;
  // Letter's value moves by Step after each of its answers (a running
  // value; its digits wrap).
  void SetStep(char Letter, int32_t Step);

  // The check character of a text.
  static char CheckChar(const std::string& Text);
  // A whole request or answer: the text, its check character and CR.
  static std::string Framed(const std::string& Text);
  // The digits of a letter's value (0: not a letter of the meter).
  static size_t DigitsOf(char Letter);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 2; }

 private:
  // The digits Letter is answered with: Plain, or with tags on (sim/tags.h)
  // its tag.
  std::string Digits(char Letter, const std::string& Plain);

  static constexpr char kUnlooked = '#';
  char FAddress = '1';
  std::map<char, std::string> FFields;
  std::map<char, int32_t> FSteps;
};

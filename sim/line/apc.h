// An APC uninterruptible power supply on its serial line (2400 baud, 8N1)
// speaking the one-letter smart protocol. Every request is one character;
// the answer is a text line ended by CR and one byte no one reads (filled as
// sim/line/unexamined.h says). 'Y' switches the supply to smart mode and is
// answered "SM"; 'R' returns it to simple mode unanswered (its answer is
// one no one needs). Supplies differ there: EndLinesWithCR ends every line
// with the CR alone, AnswerLeave answers 'R' with a text of its own (APC's
// own supplies say "BYE").
// Only in smart mode does the supply answer the other letters: 'L' input
// line voltage, 'N' and 'M' the minimum and maximum line voltage seen, 'O'
// output voltage, 'P' load in percent, 'F' line frequency, 'B' battery
// voltage, 'C' internal temperature, 'f' battery charge in percent, 'j'
// estimated run time in minutes (four digits and ':'), 'Q' the status byte
// in two hexadecimal digits (08h on line, 10h on battery, 20h overload, 40h
// battery low, 80h replace battery). A letter the supply does not know is
// answered "NA"; in simple mode letters other than 'Y' get no answer.
//
// Alerts: when its condition changes the supply sends single characters of
// its own ('!' line failed, '$' line back, '%' battery low, '+' battery back,
// '?' abnormal condition, '=' condition back, '*' turning off, '#' replace
// battery, '&' check the alarm register, '|' a setting changed). Alert puts
// them ahead of the next answer, SendAlert sends them at once.
//
// Faults: Truncate, Delay, Split, Silence.
//
//   TSimAPCUps ups;
//   ups.Set('L', "231.5");
//   device.SetTransport(std::make_unique<TSimNYLLine>(ups), TNYLDevice::trInProcess);
#pragma once

#include <map>
#include <string>

#include "sim/line/instrument.h"

class TSimAPCUps : public TSimInstrument {
 public:
  // A supply on line under a light load with a full battery.
  TSimAPCUps();

  // The answer text of a letter (without its line end).
  void Set(char Letter, const std::string& Text);
  // The letter is no longer known: it is answered "NA".
  void Unset(char Letter);
  // Alert characters that go out ahead of the next answer.
  void Alert(const std::string& Chars);
  // Alert characters sent at once, between requests; false when no line
  // carries them.
  bool SendAlert(const std::string& Chars);
  bool SmartMode() const;
  // Every line ends with its CR alone, nothing behind it.
  void EndLinesWithCR();
  // 'R' is answered with Text (and the line end).
  void AnswerLeave(const std::string& Text);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& /*Pending*/) override { return TSimCut::Request(1); }
  TSimBytes Reply(const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& /*Frame*/) const override { return -1; }

 private:
  // A letter's answer text as given, or with tags on (sim/tags.h) the tag
  // of the letter in place of its digits (not the status byte's).
  std::string TaggedText(char Letter, const std::string& Text);

  std::map<char, std::string> FAnswers;
  std::string FAlerts;
  bool FSmart = false;
  bool FCROnly = false;
  bool FLeaveAnswered = false;
  std::string FLeave;
};

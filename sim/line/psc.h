// PSCh and SEB electricity meters sharing one serial line, speaking their
// text protocol. A request is "#", the meter's address in decimal (at least
// three digits), its five-character password, a command letter, data and
// the 8-bit sum of all characters before it as two upper-case hexadecimal
// digits, ended by CR; the answer is "~", the address text, the command
// letter, the answer data and the sum, ended by CR. A request with "@" in
// place of "#" and the address is a broadcast: every meter with that
// password takes it and none answers.
//
// Commands: S the identifier, R the type code (with more text after it), _S
// and <S the penalty-tariff and one-tariff flags ("O" on, "N" off), E W V U
// X Y O the energy registers as the meter writes them, D the clock
// ("dhhmmssDDMMYY": day of week 0 Sunday .. 6, time, date, year - 2000), by
// broadcast D with "dDDMMYY" sets the date and C with "hhmmss" the time, [
// with a register letter (B F L P) and a month 01 .. 12 the month archive.
// A request with a wrong password or checksum, or for another address, gets
// no answer; nor does a command the meter lacks. Faults: BadCheck (the last
// checksum digit), Truncate, Delay, Silence.
//
//   TSimPSCLine line;
//   line.AddMeter(TSimPSCMeter::Typical(5));
//   rig.Line(line);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/line/meter_line.h"

struct TSimPSCMeter {
  uint16_t Address = 1;
  std::string Password = "59274";
  std::string Uid = "000012345678";
  std::string Type = "H7.03";  // the answer to R
  bool Penalty = false;
  bool OneTariff = false;
  std::map<char, std::string> Registers;  // by command letter
  // Month archive texts by letter and month ("B03").
  std::map<std::string, std::string> Months;
  double ClockOffset = 0.0;              // days ahead of the host
  std::optional<std::string> ClockText;  // the clock answer as given

  static TSimPSCMeter Typical(uint16_t Address);
};

class TSimPSCLine : public TSimMeterLine<TSimPSCMeter, uint16_t> {
 public:
  // The broadcasts taken, as their lines without CR.
  std::vector<std::string> Broadcasts() const;

  // An answer line with its checksum and CR.
  static std::string AnswerLine(const std::string& AddressText, char Cmd, const std::string& Data);

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  std::optional<uint16_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimPSCMeter& Meter, const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 2; }

 private:
  void Broadcast(const std::string& Password, char Cmd, const std::string& Data);
  std::optional<std::string> Data(TSimPSCMeter& M, char Cmd, const std::string& Data);
  // An energy text as answered: Text, or with tags on (sim/tags.h) the tag
  // of Field in the same number of digits.
  std::string TaggedText(const std::string& Text, int Field, uint16_t Address, int64_t Index);

  std::vector<std::string> FBroadcasts;
};

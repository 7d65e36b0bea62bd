// KUVK pump, fan and gas supervision units on one serial line, as the line
// sees them. Every unit has an address, 40 control outputs, a gas byte and
// 256 signal bits. Requests and answers have one frame form:
//
//   68h, L (data bytes), attempt number, 0, unit address, 0, command, 0, 0,
//   L data bytes, CRC (1-Wire CRC-8 of bytes 1 .. 8 + L), 16h
//
// where an answer's bytes 2 .. 8, which a master does not look at, echo
// nothing of the request (the request's XOR 5Ah).
// Command 13h (read outputs, no data) is answered with the 5 output bytes
// (output n: bit n mod 8 of byte n div 8). Command 10h (data exchange, 6
// bytes: the gas byte for the unit, then the 5 wanted output bytes) makes the
// unit take the outputs (unless it holds its own) and keep the gas byte; it
// is answered with 34 bytes: 0, the unit's gas byte, its 32 signal bytes.
// A frame with a bad CRC or end byte, for an address no unit has, with
// another command or a wrong data length gets no answer.
//
// Faults: Silence, BadCheck (the CRC one off), Truncate, Delay, and the
// model's own kLength (the answer's length byte made Param).
//
//   TSimKUVKUnits line;
//   line.AddUnit(5);
//   line.SetSignal(5, 12, true);
//   device.SetTransport(std::make_unique<TSimNYLLine>(line), TNYLDevice::trInProcess);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "sim/line/instrument.h"

class TSimKUVKUnits : public TSimInstrument {
 public:
  static constexpr int kLength = 1;
  static constexpr uint8_t Start = 0x68, End = 0x16, cmdData = 0x10, cmdReadOutputs = 0x13;
  static constexpr size_t OutputBytes = 5, SignalBytes = 32;
  using TOutputs = std::array<uint8_t, OutputBytes>;

  // A unit at Address; everything it has starts at zero. The setters add
  // the unit they name when it is not there yet.
  void AddUnit(uint8_t Address);
  void SetSignal(uint8_t Address, uint16_t Bit, bool On);
  void SetGas(uint8_t Address, uint8_t Gas);
  void SetOutputs(uint8_t Address, const TOutputs& Outputs);
  TOutputs Outputs(uint8_t Address) const;
  // The gas byte of the unit's last data exchange (0 before the first).
  uint8_t GasReceived(uint8_t Address) const;
  // Data exchanges seen by the unit.
  int Exchanges(uint8_t Address) const;
  // Off: the unit holds its outputs (switched on site) whatever a data
  // exchange asks for.
  void SetFollow(uint8_t Address, bool On);

  // The 1-Wire CRC-8 (reflected polynomial 8Ch, from 0) of Len bytes.
  static uint8_t Crc(const uint8_t* Buf, size_t Len);
  // A whole frame of the line: header, data, CRC and end byte.
  static TSimBytes Frame(uint8_t Attempt, uint8_t Address, uint8_t Cmd, const TSimBytes& Data);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& F) const override { return F.size() >= 11 ? static_cast<int>(F.size()) - 2 : -1; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  struct TUnit {
    TOutputs Outputs{};
    uint8_t Gas = 0;
    std::array<uint8_t, SignalBytes> Signals{};
    uint8_t GasIn = 0;
    int Exchanges = 0;
    bool Follow = true;
  };
  TUnit& Unit(uint8_t Address);
  const TUnit& Unit(uint8_t Address) const;

  std::map<uint8_t, TUnit> FUnits;
};

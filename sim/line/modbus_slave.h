// A Modbus slave on a serial line, RTU or ASCII framing: holding registers
// (function 3), input registers (4) and discrete inputs (2), the slave's
// identification (function 11h, when one is set) and the vendor function
// 41h answered with a set text (a model of an instrument answers it from
// its own data through UserReply). Requests for another slave, with a
// bad CRC or LRC, are not answered; a register outside what the slave
// holds gets exception 2, an unknown function exception 1. A master
// compares neither an answer's slave address nor its function (but for the
// exception mark, bit 7) nor a register answer's byte count with the
// request: they echo nothing of it (the address XOR 5Ah, the function's
// low seven bits XOR 40h, the byte count XOR 5Ah).
//
// Faults: ErrorAnswer (the exception answer with code Param), BadCheck (the
// CRC's high byte or the LRC's second digit one off), Truncate, Split and
// Delay (slow bytes), and the model's own fault MissingChar (one character
// from the middle of the answer is lost).
//
//   TSimModbusSlave slave;
//   slave.SetHolding(0, {0x1234, 0x5678});
//   device.SetTransport(std::make_unique<TSimNYLLine>(slave), TNYLDevice::trInProcess);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/line/instrument.h"

class TSimModbusSlave : public TSimInstrument {
  friend class TSimModbusLine;

 public:
  // The code of the Model fault that drops one answer character.
  static constexpr int MissingChar = 1;

  void SetAddress(uint8_t Address);
  void SetASCII(bool On);
  // Registers from Reg on (zero-based).
  void SetHolding(uint16_t Reg, const std::vector<uint16_t>& Values);
  void SetInput(uint16_t Reg, const std::vector<uint16_t>& Values);
  void SetDiscrete(uint16_t Reg, const std::vector<bool>& Values);
  // The data bytes of the answer to function 41h.
  void SetUserAnswer(const TSimBytes& Data);
  // The data of the answer to function 11h (report slave ID); without it
  // the function is refused (exception 1).
  void SetSlaveId(const TSimBytes& Data);

  // The frame of a PDU (address, function, data) in the slave's framing.
  TSimBytes Frame(const TSimBytes& Pdu) const;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int CheckAt(const TSimBytes& Frame) const override;
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;
  // The answer PDU (address, function, data) to a function 41h request PDU
  // of this slave; the set answer by default.
  virtual TSimBytes UserReply(const TSimBytes& Pdu);
  // The size of a whole function 41h request frame in RTU framing; 0 when
  // it has none (one piece of the stream is one request).
  virtual size_t UserRequestSize() const { return 0; }
  // With tags on (sim/tags.h): puts the tags of the value fields wholly
  // among the registers First .. First + Words.size() - 1 of a read
  // (Holding: holding registers, else input registers) in place of their
  // values; a field a read takes only part of keeps its value. None by
  // default.
  virtual void TagRegisters(bool /*Holding*/, uint16_t /*First*/, std::vector<uint16_t>& /*Words*/) {}
  // The exception answer PDU to a request PDU.
  static TSimBytes ExceptionPdu(const TSimBytes& Pdu, uint8_t Code) {
    return {Pdu[0], static_cast<uint8_t>(Pdu[1] | 0x80), Code};
  }
  // An answer PDU's slave address and function made to echo nothing of the
  // request's (the exception mark kept).
  static void Unecho(TSimBytes& Pdu);

 private:
  // The PDU of a request frame; empty when it is damaged.
  TSimBytes Pdu(const TSimBytes& Request) const;
  TSimBytes Exception(const TSimBytes& Pdu, uint8_t Code) const;

  uint8_t FAddress = 1;
  bool FASCII = false;
  std::map<uint16_t, uint16_t> FHolding, FInput;
  std::map<uint16_t, bool> FDiscrete;
  TSimBytes FUser;
  TSimBytes FSlaveId;
  bool FHasSlaveId = false;
};

// Register values of the slaves' maps. A 32-bit number or a single: the
// high word in the first register (each register high byte first on the
// wire).
std::vector<uint16_t> SimWordsHighFirst(uint32_t Value);
std::vector<uint16_t> SimWordsHighFirst(float Value);
// A single or a double whose bytes go on the wire lowest first (the first
// register's high byte is the number's lowest byte).
std::vector<uint16_t> SimWordsLowFirst(float Value);
std::vector<uint16_t> SimWordsLowFirst(double Value);

// Several Modbus slaves on one serial line, each at its own address and all
// in the line's framing: a request goes to the slave it names and only that
// slave answers; a request for an address no slave has, or a damaged one,
// gets no answer. The line records the requests and takes the faults (a
// fault of one unit: of the slave at that address); a slave's own setters
// stay usable while the line is served.
//
//   TSimModbusLine line;
//   line.AddSlave(std::make_unique<TSimModbusSlave>()).SetHolding(0, {7});
class TSimModbusLine : public TSimInstrument {
 public:
  void SetASCII(bool On);
  // Takes Slave on at its address (the one set before, or SetAddress
  // later); its framing becomes the line's. The slave, borrowed.
  TSimModbusSlave& AddSlave(std::unique_ptr<TSimModbusSlave> Slave);
  template <class T>
  T& Add(std::unique_ptr<T> Slave) {
    T& s = *Slave;
    AddSlave(std::move(Slave));
    return s;
  }

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int CheckAt(const TSimBytes& Frame) const override;
  int AddressAt(const TSimBytes& /*Frame*/) const override { return FASCII ? -1 : 0; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;
  // The address of the slave a whole request is for; -1 when none.
  int64_t UnitOf(const TSimBytes& Request) override;

 private:
  // The slave a whole request is for; nullptr when none.
  TSimModbusSlave* Addressed(const TSimBytes& Request) const;

  bool FASCII = false;
  std::vector<std::unique_ptr<TSimModbusSlave>> FSlaves;
};

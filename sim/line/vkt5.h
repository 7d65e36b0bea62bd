// VKT-5 heat computers sharing one serial line (RS485, or one instrument on
// RS232 at address 255; 8N1), each answering to its own one-byte address.
// A request is eight bytes: the address, the function 03h, the register
// and a count (both high byte first), then a CRC-16 (reflected A001h from
// FFFFh, low byte first) over the first six. Requests with a bad CRC and
// requests for an address no instrument has are not answered.
//
// Answers: the address, 03h, the byte count N, N data bytes and the CRC-16
// over all of them; an exception answer is the address, the function with
// bit 7 set, the exception code and the CRC-16.
//
// Registers (all data big-endian; floats IEEE singles; a date five words:
// year, month, day, hour, minute): 0E00h the version (two bytes, the second
// the version, high nibble major); 0F00h the identity (13 characters, three
// bytes, the model); 1400h the archive dates (start, end and, when it has
// one, the last reset; exception 5 when the archive is empty); 0A00h the
// pipe configuration (eight pipes of seven bytes: thermal system, type, five
// zero bytes); 28*s the values of thermal system s (1 .. 8) and
// 8000h + 28*s its totals: a block of T, P, M per pipe of the system, then
// M, W, W1, W2 (exception 0 for a system without pipes); 0300h the
// additional temperatures; 0B00h the clock. Another function gives
// exception 1, another register exception 2.
//
// Faults: ErrorAnswer with Param gives the exception answer with that code;
// BadCheck, WrongAddress, Truncate, Delay, Silence; a meter's Errors give a
// register a fixed exception code and its Sizes cut a register's data (the
// byte count and CRC made to match).
//
//   TSimVKT5Line line;
//   line.AddMeter(TSimVKT5Meter::Standard(5));
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/meter_line.h"

struct TSimVKT5Meter {
  // Pipe types.
  static constexpr uint8_t kSupply = 0, kReturn = 1, kHotWater = 2, kMakeUp = 3, kPower = 4, kColdWater = 5;

  // A pipe's configuration: its thermal system (0: not in use) and type.
  struct TPipe {
    uint8_t System = 0;
    uint8_t Type = 0;
  };
  // The values (or totals) of a thermal system: T, P, M of each block, then
  // the system's M, W, W1, W2.
  struct TSystem {
    std::vector<std::array<float, 3>> Pipes;
    std::array<float, 4> Values{};
  };

  // An instrument with version 1.2, model 3, identity "0000000012345",
  // archive from 1 January 2023 to the host's day, reset 1 June 2022, system
  // 1 with a supply and a return pipe, system 2 with hot water; values for
  // both systems, two additional temperatures.
  static TSimVKT5Meter Standard(uint8_t Address);

  uint8_t Address = 0;
  uint8_t Version = 0x12;
  uint8_t Model = 3;
  std::string Identity = "0000000012345";  // 13 characters
  bool ArchiveEmpty = false;
  TDateTime ArcStart = 0, ArcEnd = 0;
  std::optional<TDateTime> ArcReset;  // none: a 20-byte answer
  std::array<TPipe, 8> Pipes{};
  std::map<int, TSystem> Values, Totals;  // by thermal system 1 .. 8
  std::vector<float> AddTemps;
  TDateTime ClockOffset = 0;                       // the instrument's clock minus the host's, days
  std::optional<std::vector<uint8_t>> ClockBytes;  // a clock answer fixed in advance
  std::map<uint16_t, uint8_t> Errors;              // register -> exception code
  std::map<uint16_t, size_t> Sizes;                // register -> data bytes kept
};

class TSimVKT5Line : public TSimMeterLine<TSimVKT5Meter, uint8_t> {
 public:
  // The whole read request of a register.
  static TSimBytes ReadFrame(uint8_t Address, uint16_t Reg, uint16_t Count = 0);
  // The ten date bytes of T.
  static TSimBytes DateBytes(TDateTime T);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint8_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimVKT5Meter& Meter, const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int AddressAt(const TSimBytes& /*Frame*/) const override { return 0; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;

 private:
  // The data of a register; Code >= 0: the exception answer instead.
  TSimBytes Read(TSimVKT5Meter& M, uint16_t Reg, int& Code);
  static TSimBytes Frame(uint8_t Address, uint8_t Func, const TSimBytes& Body);
};

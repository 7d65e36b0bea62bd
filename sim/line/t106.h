// TEM-106 heat meters on one serial line: one meter at address 0 on RS232,
// or several sharing an RS485 line, each at its own one-byte address.
//
// A request is 55h, the address, the address XOR FFh, 0Fh, the command, the
// number N of data bytes, the N data bytes and a check byte that makes the
// 8-bit sum of the whole frame FFh. The answer is AAh, four bytes a master
// does not look at, the number of data bytes, the data and the same kind of
// check byte; the four bytes echo nothing of the request (its address, its
// complement and its command XOR 5Ah, and C3h). Requests with a bad check
// byte, a wrong complement or for an address that no meter has are not
// answered.
//
// Commands (at most 64 bytes a read; a longer read is not answered):
//   1  main memory: address high, address low, N
//   2  register memory: address, N
//   3  archive memory: N, then the 32-bit address, most significant first
// Main memory (numbers most significant byte first, Singles IEEE): 0 the
// number of heat systems, 1 the six system types, 7 / 13 / 19 the flow
// channel, temperature and pressure sensor masks of each system, 308 six
// upper flow limits (Singles), 332 six upper limits in %, 338 the serial
// number, 512 seven temperatures, 564 seven pressures, 648 twelve flows, 696
// six powers, 750 six pipe diameters (16-bit), 762 six decimal codes, 768 /
// 816 / 864 volumes, masses and energies (six Single fractional parts, then
// six 32-bit integer parts), 1024 thirty-one time counters, 1154 the clock
// (BCD second, minute, hour, day, month, year - 2000; it runs with the
// host's clock plus ClockOffset), 1214 six lower limits in %, 1272 the day
// archive pointer (200000h + the archive address of the record written
// next). Register memory: 32 the six system error bytes.
// Day archive: a ring of 368 records of 384 bytes from archive address
// 51000h, each stamped (hour, day, month, year - 2000, BCD) with the day
// after the one it covers.
//
// Faults: BadCheck, Truncate, Delay, Late, Silence, and the model's own
// BadSignature (AAh replaced), ShortData (one data byte less, the length
// byte too) and LongLength (the length byte says 80).
//
//   TSimTEM106Line line;
//   line.AddMeter(TSimTEM106Meter(0, 123456));
//   rig.Line(line);
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/meter_line.h"

struct TSimTEM106TagItem;

struct TSimTEM106Day {
  static constexpr size_t kSize = 384;

  TDateTime Stamp = 0;  // the date the record carries (the day after the one it covers)
  uint8_t Hour = 0;
  std::array<float, 6> VolumeFrac{}, MassFrac{}, EnergyFrac{};
  std::array<int32_t, 6> VolumeInt{}, MassInt{}, EnergyInt{};
  int32_t CommonTime = 0;                            // seconds
  std::array<std::array<int32_t, 6>, 5> Counters{};  // counters A .. E per system, seconds
  std::array<uint8_t, 6> Codes{};                    // decimal code per flow channel
  std::array<float, 7> Temperatures{};
  std::array<float, 6> Pressures{};
  std::array<float, 6> FlowValues{};
  std::array<uint8_t, 6> Errors{};  // per system
  uint8_t Flag = 0;

  // The 384 bytes as the meter keeps them.
  std::array<uint8_t, kSize> Bytes() const;
};

struct TSimTEM106Meter {
  static constexpr uint32_t kDayBase = 0x51000;
  static constexpr int kDayRecords = 368;
  static constexpr uint32_t kPointerOffset = 0x200000;

  struct TSystem {
    uint8_t Type = 2;
    uint8_t Flows = 0;  // mask of flow channels
    uint8_t Temperatures = 0;
    uint8_t Pressures = 0;
  };

  // A meter with no systems, its day pointer at record 0.
  explicit TSimTEM106Meter(uint8_t AAddress = 0, int32_t Serial = 0);

  void PutBytes(uint16_t At, const std::vector<uint8_t>& Bytes);
  void PutSingle(uint16_t At, float V);
  void PutInt(uint16_t At, int32_t V);
  void PutShort(uint16_t At, int16_t V);
  // The systems' count, types and masks.
  void SetSystems(const std::vector<TSystem>& Systems);
  // Total K of the block at Base (768 volumes, 816 masses, 864 energies).
  void SetTotal(uint16_t Base, int K, int32_t IntPart, float Frac);
  // The day pointer at record RecNum (raw: any pointer value with SetRawPointer).
  void SetDayPointer(int RecNum);
  void SetRawPointer(uint32_t Value);
  int DayPointer() const;
  // Record RecNum of the ring.
  void PutDay(int RecNum, const std::array<uint8_t, TSimTEM106Day::kSize>& Bytes);
  // The record at the pointer; the pointer moves on (round the ring).
  void WriteDay(const TSimTEM106Day& Day);

  uint8_t Address = 0;
  std::vector<uint8_t> Memory = std::vector<uint8_t>(65536, 0);
  std::array<uint8_t, 256> Registers{};
  std::vector<uint8_t> Archive = std::vector<uint8_t>(kDayRecords * TSimTEM106Day::kSize, 0xFF);
  TDateTime ClockOffset = 0;  // the meter's clock minus the host's, days
  bool ClockRuns = true;      // false: the clock bytes stay as put
  std::set<uint8_t> Ignores;  // commands this meter does not answer
};

class TSimTEM106Line : public TSimMeterLine<TSimTEM106Meter, uint8_t> {
 public:
  // Codes of the Model faults.
  static constexpr int BadSignature = 1, ShortData = 2, LongLength = 3;

  // The whole request frame.
  static TSimBytes RequestFrame(uint8_t Address, uint8_t Cmd, const TSimBytes& Data);
  // The six clock bytes of T.
  static std::array<uint8_t, 6> ClockBytes(TDateTime T);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint8_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimTEM106Meter& Meter, const TSimBytes& Request) override;
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  // The data of an answer; false: the meter stays silent.
  bool Data(TSimTEM106Meter& M, uint8_t Cmd, const TSimBytes& Req, TSimBytes& Out);
  // With tags on: the tags of Items of a block at address Base (their
  // fields numbered from Index) in D, the data of a read from address From;
  // an item D holds only part of keeps its bytes.
  void TagItems(const TSimTEM106Meter& M, const TSimTEM106TagItem* Items, size_t Count, uint64_t Base, uint64_t From,
                int64_t Index, TSimBytes& D);
};

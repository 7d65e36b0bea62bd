// Simulated ZAM bus box with its units, written from the bus protocol's
// description: plain requests (address, data, command -> two answer bytes)
// and framed requests (ESC, StructID 03h exchange / 04h fast block, sequence
// number, 8-bit sum check; the answer's check adds the request's check byte).
// The box answers at bus address 0 (and at BoxAddress) from a small register
// model; other addresses are scriptable units. It is a simulated peer
// (sim/peer.h): every request is recorded, faults come from the peer's
// queue, and it is served by the bus line (sim/bus/bus_line.h) or by the UDP
// and pty fronts (sim/bus/bus_servers.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/peer.h"

// One piece of an answer as the line carries it.
using TBusChunk = TSimChunk;

// A scriptable unit: fixed answers per (data, command), or a function. Set
// it up while no request is in flight (the box answers from its fronts'
// threads). Unit models derive from it and override Answer / AnswerFast.
class TSimBusUnit {
 public:
  virtual ~TSimBusUnit() = default;
  // The unit's answer to a request; false when it stays silent.
  virtual bool Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2);
  // The unit's answer to a fast block; false when it stays silent. Without a
  // script the unit echoes the block.
  virtual bool AnswerFast(uint8_t Cmd, const std::vector<uint8_t>& Data, std::vector<uint8_t>& Reply);

  // A TM key (8 bytes, byte 0 first) held to the unit's reader; false when
  // the unit has no reader.
  virtual bool PresentKey(const std::array<uint8_t, 8>& /*Key*/) { return false; }

  void Set(uint8_t Data, uint8_t Cmd, uint8_t Ans1, uint8_t Ans2);
  std::function<bool(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2)> OnRequest;
  std::function<bool(uint8_t Cmd, const std::vector<uint8_t>& Data, std::vector<uint8_t>& Reply)> OnFast;
  bool Silent = false;

 private:
  std::map<uint16_t, std::pair<uint8_t, uint8_t>> FTable;
};

class TSimBusBox : public TSimPeer {
 public:
  // Framed: the box speaks the framed protocol, else the plain one.
  explicit TSimBusBox(bool Framed) : FFramed(Framed) {}
  bool Framed() const { return FFramed; }

  // Adds (or replaces) a unit at a bus address; the box owns it.
  TSimBusUnit& AddUnit(uint8_t Addr);
  // Adds (or replaces) a unit model at a bus address; the box owns it.
  TSimBusUnit& AddUnit(uint8_t Addr, std::unique_ptr<TSimBusUnit> Unit);
  template <class M, class... A>
  M& AddModel(uint8_t Addr, A&&... Args) {
    return static_cast<M&>(AddUnit(Addr, std::make_unique<M>(std::forward<A>(Args)...)));
  }
  // The unit at an address, nullptr when none.
  TSimBusUnit* FindUnit(uint8_t Addr);
  void RemoveUnit(uint8_t Addr);

  // Register model: command 64h selects register R (answer R, content),
  // 65h writes the data into the selected register (answer register, value).
  uint8_t Register(uint8_t R) const;
  void SetRegister(uint8_t R, uint8_t V);
  // Box answers: F8h version (low, high), FFh status (0, status), 0Ah
  // measurement data&3 (0, value), 02h line status (bits, 0), 05h level.
  void SetVersion(uint16_t V);
  void SetBoxStatus(uint8_t S);
  void SetMeasure(int Index, uint8_t V);
  void SetLineStatus(uint8_t V);
  int Level() const;
  void SetBoxAddress(uint8_t A);
  // Status of a framed answer from a unit that answered (80h), and the audio bit.
  void SetAnswerStatus(uint8_t S);
  void SetAudio(bool On);

  // The box's own faults of a framed answer, Model entries of the peer's
  // queue (InjectModel; console names wrongesc, wrongstruct, status): the
  // first byte is not 1Bh; the StructID is Param (05h when Param is 0); the
  // status byte is Param in place of the box's own. The base's ErrorAnswer
  // is the 5-byte error answer with code Param (10h: port locked).
  static constexpr int FaultWrongEsc = 1, FaultWrongStruct = 2, FaultStatus = 3;
  int ModelFault(const std::string& Name) const override;
  // Console: "key ADDRESS HEX" holds the key of 16 hexadecimal digits (byte
  // 0 first) to the reader of the unit at ADDRESS.
  std::string Command(const std::string& Line) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimAnswer Answer(const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int CheckAt(const TSimBytes& Frame) const override;
  int AddressAt(const TSimBytes& Frame) const override;
  int SequenceAt(const TSimBytes& Frame) const override;
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  bool IsFramedAnswer(const TSimBytes& Frame) const { return FFramed && Frame.size() >= 8 && Frame[1] != 0x00; }
  bool ValidRequest(const TSimBytes& Req) const;
  bool BoxAnswer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2);
  bool UnitAnswer(uint8_t Addr, uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2);

  const bool FFramed;
  std::map<uint8_t, std::unique_ptr<TSimBusUnit>> FUnits;
  uint8_t FRegs[256] = {};
  uint8_t FSelected = 0;
  uint16_t FVersion = 0x0302;
  uint8_t FBoxStatus = 1;
  uint8_t FMeasure[4] = {100, 50, 20, 0};
  uint8_t FLineStatus = 0;
  int FLevel = -1;
  uint8_t FBoxAddress = 0;
  uint8_t FAnswerStatus = 0x80;
  bool FAudio = false;
};

// The 8-bit sum of the bus frames, as the box computes it.
uint8_t BusSum(const uint8_t* Buf, int Len);

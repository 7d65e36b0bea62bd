// The base of the bus unit models: what every unit does alike. A silent unit
// (or a command in Unanswered) gets no answer; the version request (F8h, data
// FFh, or any data a model takes) answers Version, low byte first; every
// other request goes to the model's own command set.
#pragma once

#include <cstdint>
#include <set>

#include "sim/bus/bus_box.h"

class TSimUnitModel : public TSimBusUnit {
 public:
  bool Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) final;

  std::set<uint8_t> Unanswered;  // commands the unit stays silent on
  uint16_t Version = 0x0100;

 protected:
  // The version was read.
  virtual void OnVersionRead() {}
  // F8h with this data byte asks for the version.
  virtual bool IsVersionRequest(uint8_t Data) const { return Data == 0xFF; }
  // The model's answer to one of its commands (both answer bytes start at 0);
  // false: no answer.
  virtual bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) = 0;
};

// A unit on the IP network spoken to by UDP datagrams, served by a
// TSimUdpFront on 127.0.0.N. A request is: command, six MAC bytes,
// identifier, 16-bit address (low byte first), length, data, and a check byte
// that makes the 8-bit sum of the frame 0. The unit takes a request only when
// it is whole, its sum is 0 and its MAC is the unit's own or six FFh bytes;
// the answer is: command, the request's identifier, length, data, check byte.
//
// This plain unit answers every request with AnswerLen data bytes (the bytes
// of SetAnswerData, zero-padded). Door units derive from it and answer by
// command (Reply). Faults beyond the peer's own: Model codes kStrangeHeader
// (the length byte of the answer reads 68) and kWrongLength (one data byte
// more); SetDuplicates sends every answer twice; HoldAnswers(n) keeps n
// answers and then sends them newest first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/peer.h"

class TSimNetUnit : public TSimPeer {
 public:
  static constexpr int kStrangeHeader = 1;
  static constexpr int kWrongLength = 2;

  using TMac = std::array<uint8_t, 6>;

  void SetMAC(const TMac& M) {
    auto g = Hold();
    FMac = M;
  }
  TMac MAC() const {
    auto g = Hold();
    return FMac;
  }
  void SetAnswerLen(uint8_t Len) {
    auto g = Hold();
    FAnswerLen = Len;
  }
  void SetAnswerData(const TSimBytes& Data) {
    auto g = Hold();
    FAnswerData = Data;
  }
  void SetDuplicates(bool On) {
    auto g = Hold();
    FDuplicates = On;
  }
  void HoldAnswers(int Count) {
    auto g = Hold();
    FHoldCount = Count;
    FHeld.clear();
  }

  // Builds an answer frame (command, identifier, data, check byte).
  static TSimBytes AnswerFrame(uint8_t Cmd, uint8_t ID, const TSimBytes& Data);

 protected:
  TSimAnswer Answer(const TSimBytes& Request) override;
  // The answer data for a request the unit took; none: silence.
  virtual std::optional<TSimBytes> Reply(uint8_t Cmd, uint16_t Adr, const TSimBytes& Data);

  int CheckAt(const TSimBytes& F) const override { return static_cast<int>(F.size()) - 1; }
  int SequenceAt(const TSimBytes&) const override { return 1; }
  void Seal(TSimBytes& F, const TSimBytes&) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  TMac FMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  uint8_t FAnswerLen = 0;
  TSimBytes FAnswerData;
  bool FDuplicates = false;
  int FHoldCount = 0;
  std::vector<TSimBytes> FHeld;
};

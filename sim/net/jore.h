// The network door controller JORE as a network unit: a 62-byte status image
// ('S'), four relays ('N': relay number, hold time or 0; the relay bits show
// in status byte 48), a smoke reset ('O' with 32h) and the broadcast
// discovery: the 14 bytes "CORVAL_FIND_2" and a zero byte are answered with
// 136 bytes, 'I' first and the unit's MAC in bytes 9..14.
#pragma once

#include <array>

#include "sim/net/net_unit.h"

class TSimJOREUnit : public TSimNetUnit {
 public:
  TSimJOREUnit();
  // Sets status byte I.
  void SetStatus(size_t I, uint8_t V) {
    auto g = Hold();
    FStatus.at(I) = V;
  }
  uint8_t Status(size_t I) const {
    auto g = Hold();
    return FStatus.at(I);
  }
  // The discovery answer's length and first byte (136 and 49h by default).
  void SetDiscoveryAnswer(size_t Size, uint8_t First) {
    auto g = Hold();
    FDiscoverySize = Size;
    FDiscoveryFirst = First;
  }
  // Smoke resets seen.
  int SmokeResets() const {
    auto g = Hold();
    return FSmokeResets;
  }

 protected:
  TSimAnswer Answer(const TSimBytes& Request) override;
  std::optional<TSimBytes> Reply(uint8_t Cmd, uint16_t Adr, const TSimBytes& Data) override;

 private:
  std::array<uint8_t, 62> FStatus{};
  size_t FDiscoverySize = 136;
  uint8_t FDiscoveryFirst = 0x49;
  int FSmokeResets = 0;
};

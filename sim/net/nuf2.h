// The network door unit NUF2 as a network unit: a 52-byte status ('S'), the
// output request ('N': output code, hold time), and a store of key slots:
// 'k' with the slot number in the address field reads a slot (a 16-bit word,
// FFFFh past the last slot, then the 8-byte key) and 'K' writes one (2-byte
// answer). Output codes 1 and 3 open the door, 1..7 switch outputs 1 and 2 as
// the unit's table says; the unit records every code it got.
#pragma once

#include <array>
#include <vector>

#include "sim/net/net_unit.h"

class TSimNUF2Unit : public TSimNetUnit {
 public:
  using TKey = std::array<uint8_t, 8>;

  TSimNUF2Unit();
  void SetStatus(size_t I, uint8_t V) {
    auto g = Hold();
    FStatus.at(I) = V;
  }
  uint8_t Status(size_t I) const {
    auto g = Hold();
    return FStatus.at(I);
  }
  // The slots the unit has (at most 100; reading past them answers FFFFh).
  void SetSlots(const std::vector<TKey>& Slots) {
    auto g = Hold();
    FSlots = Slots;
  }
  std::vector<TKey> Slots() const {
    auto g = Hold();
    return FSlots;
  }
  std::vector<uint8_t> OutputCodes() const {
    auto g = Hold();
    return FCodes;
  }

 protected:
  std::optional<TSimBytes> Reply(uint8_t Cmd, uint16_t Adr, const TSimBytes& Data) override;

 private:
  std::array<uint8_t, 52> FStatus{};
  std::vector<TKey> FSlots;
  std::vector<uint8_t> FCodes;
};

/*
 * Supplies the answer data for the door commands, while the base unit checks requests and frames
 * the answers. 'K' writes the slots that 'k' reads, and 'N' turns an output code into status bytes
 * that 'S' then shows.
 */
#include "sim/net/nuf2.h"

#include "sim/models.h"

TSimNUF2Unit::TSimNUF2Unit() {
  FStatus[15] = 255;  // no key event yet
  FStatus[50] = 1;
  FStatus[51] = 2;
}

std::optional<TSimBytes> TSimNUF2Unit::Reply(uint8_t Cmd, uint16_t Adr, const TSimBytes& Data) {
  switch (Cmd) {
    case 'S': return TSimBytes(FStatus.begin(), FStatus.end());
    case 'k': {
      // Starts as the answer for a missing slot, ten FFh bytes; a slot that exists overwrites all
      // of them.
      TSimBytes a(10, 0xFF);
      if (Adr < FSlots.size() && Adr < 100) {
        a[0] = 0;
        a[1] = 0;
        std::copy(FSlots[Adr].begin(), FSlots[Adr].end(), a.begin() + 2);
      }
      return a;
    }
    case 'K':
      // Writing replaces an existing slot only; the store does not grow.
      if (Data.size() != 8 || Adr >= FSlots.size()) return std::nullopt;
      std::copy(Data.begin(), Data.end(), FSlots[Adr].begin());
      return TSimBytes{0, 0};
    case 'N': {
      if (Data.size() != 2 || Data[0] < 1 || Data[0] > 7) return std::nullopt;
      FCodes.push_back(Data[0]);
      // code -> door, output 1, output 2
      static const uint8_t kBits[8] = {0, 3, 5, 1, 2, 4, 6, 0};
      // Code 1 gives 3 (binary 011): door and output 1 on, output 2 off. Code 7 gives 0 and
      // switches all three off.
      const uint8_t b = kBits[Data[0]];
      FStatus[17] = b & 1;
      FStatus[24] = b >> 1 & 1;
      FStatus[25] = b >> 2 & 1;
      return TSimBytes{0, 0};
    }
    default: return std::nullopt;
  }
}

extern const TSimModelInfo SimNUF2Model = {"nuf2", TSimFrontKind::Udp, MakeSimModel<TSimNUF2Unit>,
                                           "network door unit NUF2 with key store"};

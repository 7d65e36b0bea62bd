/*
 * Answers the discovery datagram directly and leaves other requests to the base unit, which checks
 * them and calls back Reply for the data. The status image ties the commands together: 'N' changes
 * relay bits in it and 'S' returns it whole.
 */
#include "sim/net/jore.h"

#include <cstring>

#include "sim/models.h"

namespace {

const uint8_t kFind[] = {'C', 'O', 'R', 'V', 'A', 'L', '_', 'F', 'I', 'N', 'D', '_', '2', 0};

}  // namespace

TSimJOREUnit::TSimJOREUnit() {
  FStatus[36] = 200;  // inputs valid
  FStatus[46] = 255;  // no key event yet
  FStatus[60] = 3;
  FStatus[61] = 1;
}

TSimAnswer TSimJOREUnit::Answer(const TSimBytes& R) {
  // Discovery has to be caught before the base check: its byte 10 is 'D' (68), which read as a
  // length would call for 80 bytes, not 14.
  if (R.size() == sizeof kFind && std::memcmp(R.data(), kFind, sizeof kFind) == 0) {
    TSimAnswer a;
    a.Frame.assign(FDiscoverySize, 0);
    if (!a.Frame.empty()) a.Frame[0] = FDiscoveryFirst;
    const TMac mac = MAC();
    // Both bounds matter once the answer size is changed: at size 12 only three MAC bytes fit.
    for (size_t i = 0; i < mac.size() && 9 + i < a.Frame.size(); ++i) a.Frame[9 + i] = mac[i];
    return a;
  }
  return TSimNetUnit::Answer(R);
}

std::optional<TSimBytes> TSimJOREUnit::Reply(uint8_t Cmd, uint16_t, const TSimBytes& Data) {
  switch (Cmd) {
    case 'S': return TSimBytes(FStatus.begin(), FStatus.end());
    case 'N':
      if (Data.size() != 2 || Data[0] > 3) return std::nullopt;
      // Relay 2 gives mask 4. The bit stays set until a request with hold time 0, as no time is
      // counted here.
      if (Data[1] != 0)
        FStatus[48] = static_cast<uint8_t>(FStatus[48] | 1 << Data[0]);
      else
        FStatus[48] = static_cast<uint8_t>(FStatus[48] & ~(1 << Data[0]));
      return TSimBytes{0, 0};
    case 'O':
      if (Data.size() != 1 || Data[0] != 0x32) return std::nullopt;
      ++FSmokeResets;
      return TSimBytes{0, 0};
    default: return std::nullopt;
  }
}

extern const TSimModelInfo SimJOREModel = {"jore", TSimFrontKind::Udp, MakeSimModel<TSimJOREUnit>,
                                           "network door controller JORE"};

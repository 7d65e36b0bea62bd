/*
 * Converts speed codes to baud and back through one table indexed by the code: 0x45 gives 9600,
 * and 9600 gives 5, so its order matters.
 */
#include "framework/line/nyl_transport.h"

namespace {

// The line speed of each speed code.
const int32_t kSpeeds[16] = {300,   600,   1200,  2400,  4800,  9600,  16000,  19200,
                             24000, 32000, 48000, 96000, 38400, 57600, 115200, 230400};

}  // namespace

int32_t NYLSpeed(uint8_t Mode) { return kSpeeds[Mode & 0x0F]; }

uint8_t NYLSpeedCode(uint32_t Baud, uint8_t Default) {
  for (uint8_t code = 0; code < 16; ++code)
    if (static_cast<uint32_t>(kSpeeds[code]) == Baud) return code;
  return Default;
}

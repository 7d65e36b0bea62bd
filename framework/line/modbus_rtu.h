// Reading a Modbus RTU answer over a line device: its head, then the rest
// the head announces; the CRC-16 (low byte first) over the whole frame
// closes it. The Modbus base reads its answers with it, and so does any line
// device that speaks RTU frames of its own.
//
//   std::vector<uint8_t> frame;
//   const TRTUAnswer got = ReadRTUAnswer(*this, frame, 3, 200, [](const std::vector<uint8_t>& Head) {
//     return TRTURest{Head[2] + 2u, 200};
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "framework/line/nyl_device.h"

// What ReadRTUAnswer found.
enum class TRTUAnswer {
  Ok,           // the whole frame, its check sum right
  NoHead,       // the head did not come
  NoRest,       // the rest did not come
  BadCheckSum,  // the whole frame, its check sum wrong
};

// The bytes that follow an answer's head (its check bytes included) and the
// wait for them.
struct TRTURest {
  size_t Len = 0;
  uint32_t WaitMs = 0;
};

// Reads one answer from Line into Frame: HeadLen bytes within HeadWaitMs,
// then the rest Rest names for the head, and checks the CRC-16 over all of
// it. Rest may raise to refuse the head; nothing more is read then. Frame
// holds the whole frame on Ok and BadCheckSum.
TRTUAnswer ReadRTUAnswer(TNYLDevice& Line, std::vector<uint8_t>& Frame, size_t HeadLen, uint32_t HeadWaitMs,
                         const std::function<TRTURest(const std::vector<uint8_t>& Head)>& Rest);

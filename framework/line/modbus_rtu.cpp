/*
 * Receives an RTU answer in two blocks, because only the head lets the caller's Rest say how many
 * bytes follow, then checks the whole.
 */
#include "framework/line/modbus_rtu.h"

#include "core/wire/checksums.h"

TRTUAnswer ReadRTUAnswer(TNYLDevice& Line, std::vector<uint8_t>& Frame, size_t HeadLen, uint32_t HeadWaitMs,
                         const std::function<TRTURest(const std::vector<uint8_t>& Head)>& Rest) {
  Frame.assign(HeadLen, 0);
  if (!Line.RECIVEBLOCK(Frame.data(), static_cast<uint16_t>(HeadLen), HeadWaitMs)) return TRTUAnswer::NoHead;
  const TRTURest rest = Rest(Frame);
  Frame.resize(HeadLen + rest.Len);
  if (!Line.RECIVEBLOCK(Frame.data() + HeadLen, static_cast<uint16_t>(rest.Len), rest.WaitMs))
    return TRTUAnswer::NoRest;
  // Running the CRC on over its own two bytes, low first, leaves 0.
  if (CRC16(Frame.data(), static_cast<int32_t>(Frame.size()), 0xFFFF) != 0) return TRTUAnswer::BadCheckSum;
  return TRTUAnswer::Ok;
}

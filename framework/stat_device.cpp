/*
 * Asks the owner at each read how many devices are in the state given as the channel address, and
 * writes the count in the requested number format; nothing is kept between reads.
 */
#include "framework/stat_device.h"

#include <cstring>

#include "core/device_list.h"

TSTATDevice::TSTATDevice(uint8_t Address, uint16_t AID) : TDataSource(Address, AID) {
  DeviceID = "STAT";
  SetPeriod(1.0 / 86400.0);
  SetState(stOk);
}

uint16_t TSTATDevice::GetDataSize(uint8_t DType) {
  switch (DType) {
    case dtLong:
    case dtFloat: return 4;
    case dtDouble: return 8;
    default: return 0;
  }
}

void TSTATDevice::GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) {
  int32_t n = 0;
  if (Owner != nullptr) {
    n = Owner->CountByState(Addr);
    // The constructor put this device in stOk, so it is part of both counts: when the owner counts
    // 5, the channel reads 4.
    if (Addr == stOk || Addr == 255) n -= 1;
  }
  switch (DType) {
    case dtLong: {
      const uint32_t u = static_cast<uint32_t>(n);
      // Low byte first whatever the host's byte order: 258 gives 2, 1, 0, 0.
      for (int i = 0; i < 4; ++i) Buf[i] = static_cast<uint8_t>(u >> (8 * i));
      break;
    }
    case dtFloat: {
      const float f = static_cast<float>(n);
      std::memcpy(Buf, &f, sizeof f);
      break;
    }
    case dtDouble: {
      const double d = n;
      std::memcpy(Buf, &d, sizeof d);
      break;
    }
    default: break;
  }
}

std::unique_ptr<TDataSource> CreateSTATDevice(TResource*, uint8_t Address, uint16_t ID) {
  return std::make_unique<TSTATDevice>(Address, ID);
}

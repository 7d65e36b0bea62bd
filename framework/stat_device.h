// The statistics device (model key "STAT"): a device without equipment whose
// channels count the devices of its own polling line in a given state, so the
// health of the whole line shows as ordinary channel values.
#pragma once

#include <cstdint>
#include <memory>

#include "core/data_source.h"

class TSTATDevice : public TDataSource {
 public:
  // DeviceID "STAT", polled once a second, state stOk.
  TSTATDevice(uint8_t Address, uint16_t ID);

  // 4 for dtLong and dtFloat, 8 for dtDouble, 0 otherwise.
  uint16_t GetDataSize(uint8_t DType) override;
  // Addr 0 .. 6: the devices of the line in that state; 255: all devices.
  // The device itself is not counted (addresses 0 and 255).
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override;
};

// The factory's creator for the model key "STAT" (no port).
std::unique_ptr<TDataSource> CreateSTATDevice(TResource* Port, uint8_t Address, uint16_t ID);

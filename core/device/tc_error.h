// Exchange errors of the instrument drivers: raised inside a driver's
// exchange code when a request to an instrument fails and caught again in the
// driver's own DoIO, where they become the device state (and, for a device
// that reads several meters, the state of one meter).
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/exception.h"

class TDataSource;
class TSubDevice;

class ETCError : public Exception {
 public:
  // Value when the error carries no number.
  static constexpr int32_t NoValue = 2147483647;
  // Codes: the way to the instrument failed (sending, the converter's buffer,
  // the line mode) / the instrument's answer failed (none, incomplete, bad
  // check sum, unexpected content).
  static constexpr uint8_t PathFailed = 0;
  static constexpr uint8_t AnswerFailed = 1;

  ETCError(std::string Msg, uint8_t ACode) : Exception(std::move(Msg)), Code(ACode) {}
  ETCError(std::string Msg, uint8_t ACode, int32_t AValue) : Exception(std::move(Msg)), Code(ACode), Value(AValue) {}

  bool HasValue() const { return Value != NoValue; }
  // The message followed directly by the value in decimal when there is one
  // ("unknown error code:" with 7 reads "unknown error code:7").
  std::string GetText() const { return HasValue() ? FMessage + std::to_string(Value) : FMessage; }

  uint8_t Code;
  int32_t Value = NoValue;
};

// A failure that belongs to one meter (sub-device) behind the device.
class EADRTCError : public ETCError {
 public:
  EADRTCError(std::string Msg, uint8_t ACode, int32_t AAddr) : ETCError(std::move(Msg), ACode), Addr(AAddr) {}
  EADRTCError(std::string Msg, uint8_t ACode, int32_t AAddr, int32_t AValue)
      : ETCError(std::move(Msg), ACode, AValue), Addr(AAddr) {}

  int32_t Addr;
};

// The convention of the drivers' DoIO for a caught exchange error: code 0
// sets the device state stError; any other code sets stFailure, except that
// an EADRTCError with a nonzero code sets the meter's state (Meter: the
// sub-device with the error's Addr, nullptr when the driver has none) to
// stFailure and keeps the device at stOk. Then the text goes to the device's
// debug log and every channel is marked ready. The device's last request is
// given up first (TDataSource::RequestGivenUp).
void HandleTCError(TDataSource& Device, const ETCError& E, TSubDevice* Meter = nullptr);

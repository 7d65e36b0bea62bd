// The codes that run through the whole daemon: device and channel states,
// channel data types with their value counts, and the names under which the
// script sees them (together with the log priorities).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// State of a device, channel or sub-device: one byte.
using TDeviceState = uint8_t;
constexpr TDeviceState stOk = 0;
constexpr TDeviceState stTempOff = 1;
constexpr TDeviceState stOff = 2;
constexpr TDeviceState stError = 3;
constexpr TDeviceState stFailure = 4;
constexpr TDeviceState stWrong = 5;
constexpr TDeviceState stNotConnected = 6;
// Sub-devices only: before their first exchange (no script name).
constexpr TDeviceState stWaiting = 10;

// Data type of a channel value, 1 .. 26 (a byte in the device operations).
using TDataType = uint8_t;
constexpr TDataType dtBit = 1;
constexpr TDataType dtByte = 2;
constexpr TDataType dtShort = 3;
constexpr TDataType dtInt = 4;
constexpr TDataType dtLong = 5;
constexpr TDataType dtFloat = 6;
constexpr TDataType dtString = 7;
constexpr TDataType dtWord = 8;
constexpr TDataType dtDouble = 9;
constexpr TDataType dtTemperature = 10;
constexpr TDataType dtKD = 11;
constexpr TDataType dtOD = 12;
constexpr TDataType dtDD = 13;
constexpr TDataType dtFase = 14;
constexpr TDataType dtGD = 15;
constexpr TDataType dtPump = 16;
constexpr TDataType dtCooler = 17;
constexpr TDataType dtFan = 17;
constexpr TDataType dtKey = 18;
constexpr TDataType dtLift = 19;
constexpr TDataType dtTYB = 20;
constexpr TDataType dtLocalOhr = 21;
constexpr TDataType dtQual = 22;
constexpr TDataType dtVORNEK = 23;
constexpr TDataType dtHEQL = 24;
constexpr TDataType dtQUP = 25;
constexpr TDataType dtYAV = 26;

// Size of a channel value field in bytes.
constexpr size_t ChannelValueSize = 16;

// Number of values a channel of the type carries; 0 for codes outside 1..26.
// Every indexed access to a channel value checks its index against it.
int32_t ValCount(int32_t DType);

// A constant the script host registers as an Integer.
struct TScriptConstant {
  const char* Name;
  int32_t Value;
};

// stOk .. stNotConnected, dtBit .. dtYAV (dtCooler and dtFan both 17) and
// LOG_EMERG .. LOG_DEBUG, in that order.
std::span<const TScriptConstant> ScriptConstants();

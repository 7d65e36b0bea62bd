// The one encoding of channel values: where value I of a data type sits in
// the 16-byte value field and how its bytes read (little-endian). Drivers
// write their values with PutChannelValue, formulas and the script read and
// write through the same functions.
#pragma once

#include <cstdint>

#include "core/channels/device_types.h"

// The kind the bytes of a value have.
enum class TValueKind { U8, S8, S16, S32, U16, U32, F32, F64, Text };

// Kind of value I of a type (dtShort and dtTemperature are one signed byte,
// dtInt a signed 16-bit word, dtLong a signed 32-bit word, dtWord unsigned
// 16-bit, dtVORNEK unsigned 32-bit, value 2 of dtGD a float; bytes otherwise).
TValueKind ValueKind(uint8_t DType, int32_t I = 0);
// Bytes of one value of that kind (0 for text).
int32_t ValueKindSize(TValueKind Kind);
// Byte offset of value I within the field, or -1 when the type has no such
// value (value 2 of dtGD exists only while byte 1 is 1).
int32_t ValueOffset(const uint8_t* Buf, uint8_t DType, int32_t I);

// Bytes of a number channel of the devices that give one number as dtLong,
// dtFloat or dtDouble (4, 4, 8) and nothing for the other types.
uint16_t NumberValueSize(uint8_t DType);
// The same for the devices that give it as dtFloat or dtDouble only (4, 8).
uint16_t RealValueSize(uint8_t DType);

// Writes a number as value I of the type at its place in Buf (a field of
// ChannelValueSize bytes). Integer kinds take the value truncated toward
// zero and wrapped to their width; NaN and values beyond 64 bits write 0.
void PutChannelValue(uint8_t* Buf, uint8_t DType, double Value, int32_t I = 0);
void PutChannelInt(uint8_t* Buf, uint8_t DType, int64_t Value, int32_t I = 0);
// Value I of the type as a number (0 for text or a value the type lacks).
double GetChannelValue(const uint8_t* Buf, uint8_t DType, int32_t I = 0);

#include "core/channels/channel_value.h"

#include <cmath>
#include <cstring>

namespace {

// Copies bytes instead of casting the pointer, because a value may start at an address not aligned
// for T.
template <typename T>
T Load(const uint8_t* P) {
  T v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

template <typename T>
void Store(uint8_t* P, T v) {
  std::memcpy(P, &v, sizeof v);
}

// Drops the fraction, so -2.9 gives -2. NaN, infinities and magnitudes from 2^63 up give 0,
// because casting a double that does not fit is undefined.
int64_t ToInt64(double V) {
  if (std::isnan(V) || V >= 9.2233720368547758e18 || V <= -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(V);
}

}  // namespace

TValueKind ValueKind(uint8_t DType, int32_t I) {
  switch (DType) {
    case dtShort:
    case dtTemperature: return TValueKind::S8;
    case dtInt: return TValueKind::S16;
    case dtLong: return TValueKind::S32;
    case dtFloat: return TValueKind::F32;
    case dtString: return TValueKind::Text;
    case dtWord: return TValueKind::U16;
    case dtDouble: return TValueKind::F64;
    case dtGD: return I == 2 ? TValueKind::F32 : TValueKind::U8;
    case dtVORNEK: return TValueKind::U32;
    default: return TValueKind::U8;
  }
}

// Text gives 0 because it has no fixed size.
int32_t ValueKindSize(TValueKind Kind) {
  switch (Kind) {
    case TValueKind::U8:
    case TValueKind::S8: return 1;
    case TValueKind::S16:
    case TValueKind::U16: return 2;
    case TValueKind::S32:
    case TValueKind::U32:
    case TValueKind::F32: return 4;
    case TValueKind::F64: return 8;
    case TValueKind::Text: return 0;
  }
  return 0;
}

int32_t ValueOffset(const uint8_t* Buf, uint8_t DType, int32_t I) {
  if (I < 0 || I >= ValCount(DType)) return -1;
  switch (DType) {
    case dtOD:
    case dtLift:
    case dtHEQL: return I;
    case dtGD:
      if (I < 2) return I;
      return Buf[1] == 1 ? 0 : -1;
    default: return 0;
  }
}

// Leaves 4 for dtFloat and 8 for dtDouble; dtLong is excluded as an integer.
uint16_t RealValueSize(uint8_t DType) { return DType == dtLong ? 0 : NumberValueSize(DType); }

uint16_t NumberValueSize(uint8_t DType) {
  switch (DType) {
    case dtLong:
    case dtFloat: return 4;
    case dtDouble: return 8;
    default: return 0;
  }
}

// Integers keep only their low bits, without clamping: 300 written to a one-byte value is stored
// as 44. Signed and unsigned kinds share a store since the bit pattern is the same; the sign
// matters again in GetChannelValue.
void PutChannelInt(uint8_t* Buf, uint8_t DType, int64_t Value, int32_t I) {
  const int32_t at = ValueOffset(Buf, DType, I);
  if (at < 0) return;
  uint8_t* p = Buf + at;
  switch (ValueKind(DType, I)) {
    case TValueKind::U8:
    case TValueKind::S8: *p = static_cast<uint8_t>(Value); break;
    case TValueKind::S16:
    case TValueKind::U16: Store(p, static_cast<uint16_t>(Value)); break;
    case TValueKind::S32:
    case TValueKind::U32: Store(p, static_cast<uint32_t>(Value)); break;
    case TValueKind::F32: Store(p, static_cast<float>(Value)); break;
    case TValueKind::F64: Store(p, static_cast<double>(Value)); break;
    case TValueKind::Text: break;
  }
}

void PutChannelValue(uint8_t* Buf, uint8_t DType, double Value, int32_t I) {
  const TValueKind kind = ValueKind(DType, I);
  const int32_t at = ValueOffset(Buf, DType, I);
  if (at < 0) return;
  // Floating kinds are stored directly to keep the fraction that ToInt64 would drop. For dtInt,
  // 2.7 is stored as 2, and 70000.0 wraps to 4464.
  if (kind == TValueKind::F32)
    Store(Buf + at, static_cast<float>(Value));
  else if (kind == TValueKind::F64)
    Store(Buf + at, Value);
  else
    PutChannelInt(Buf, DType, ToInt64(Value), I);
}

// A result of 0 may be a stored zero, a text type or a missing value; the caller can't tell them
// apart.
double GetChannelValue(const uint8_t* Buf, uint8_t DType, int32_t I) {
  const int32_t at = ValueOffset(Buf, DType, I);
  if (at < 0) return 0;
  const uint8_t* p = Buf + at;
  switch (ValueKind(DType, I)) {
    case TValueKind::U8: return *p;
    // The cast restores the sign: byte 0xFF reads as -1 here and as 255 for U8.
    case TValueKind::S8: return static_cast<int8_t>(*p);
    case TValueKind::S16: return Load<int16_t>(p);
    case TValueKind::U16: return Load<uint16_t>(p);
    case TValueKind::S32: return Load<int32_t>(p);
    case TValueKind::U32: return Load<uint32_t>(p);
    case TValueKind::F32: return Load<float>(p);
    case TValueKind::F64: return Load<double>(p);
    case TValueKind::Text: return 0;
  }
  return 0;
}

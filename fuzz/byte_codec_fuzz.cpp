// The bounded byte reader: a program of reads (from the first bytes) over a
// frame (the rest). Every read either stays inside the frame or raises the
// exchange error.
#include "core/wire/byte_codec.h"
#include "core/device/tc_error.h"
#include "fuzz/harness.h"

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  size_t steps = in.Byte() % 16;
  std::span<const uint8_t> prog = in.Take(steps);
  std::span<const uint8_t> frame = in.Rest();
  TByteReader r(frame);
  try {
    for (uint8_t op : prog) {
      switch (op % 14) {
        case 0: (void)r.U8(); break;
        case 1: (void)r.U16(); break;
        case 2: (void)r.U16BE(); break;
        case 3: (void)r.U24(); break;
        case 4: (void)r.U32(); break;
        case 5: (void)r.U32BE(); break;
        case 6: (void)r.F32(); break;
        case 7: (void)r.F32BE(); break;
        case 8: (void)r.F64(); break;
        case 9: (void)r.BCD(); break;
        case 10: (void)r.BCDBE(op >> 4); break;
        case 11: (void)r.S16BE(); break;
        case 12: (void)r.S32(); break;
        default: (void)r.S8(); break;
      }
    }
  } catch (const ETCError&) {
  }
}

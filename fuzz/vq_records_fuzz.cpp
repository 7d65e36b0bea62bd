// The upstream records: each decoder takes a record of any length and either
// decodes it or raises the exchange error on a short one.
#include "core/device/tc_error.h"
#include "core/upstream/vq_records.h"
#include "fuzz/harness.h"

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  uint8_t which = in.Byte();
  std::span<const uint8_t> rec = in.Rest();
  try {
    switch (which % 4) {
      case 0: {
        TVQData d = DecodeVQData(rec);
        (void)EncodeVQData(d);
        break;
      }
      case 1: (void)DecodeVQControl(rec); break;
      case 2: (void)DecodeVQLoginAnswer(rec); break;
      default: (void)DecodeVQTime(rec); break;
    }
  } catch (const ETCError&) {
  }
}

// The shared harness of the fuzz targets. Each target is one file that
// defines FuzzOne; the harness gives it the input and the helpers every
// decoder needs (texts, lines, files under a private KELVA_ROOT). libFuzzer
// supplies main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One input. A decoder may raise the errors it documents for bad input; the
// target catches exactly those. Anything else (a crash, a sanitizer report,
// an unexpected exception) is a finding.
void FuzzOne(std::span<const uint8_t> Data);

// Called once before the first input (optional; the default does nothing).
void FuzzInit();

// The input as a byte string.
std::string FuzzText(std::span<const uint8_t> Data);
// The input cut at line feeds (the feeds dropped), as script and
// configuration readers get their text.
std::vector<std::string> FuzzLines(std::span<const uint8_t> Data);
// The process's own temporary directory, made once; KELVA_ROOT names it.
const std::string& FuzzDir();
// Writes Content to Name under FuzzDir and returns the path.
std::string FuzzFile(const std::string& Name, const std::string& Content);

// Takes bytes from the front of an input: values that steer the decoder,
// then the rest as the bytes it decodes.
class TFuzzReader {
 public:
  explicit TFuzzReader(std::span<const uint8_t> Data) : FData(Data) {}
  uint8_t Byte() { return FData.empty() ? 0 : Take(1)[0]; }
  bool Bool() { return (Byte() & 1) != 0; }
  // Up to Len bytes (fewer at the end).
  std::span<const uint8_t> Take(size_t Len) {
    Len = std::min(Len, FData.size());
    auto s = FData.first(Len);
    FData = FData.subspan(Len);
    return s;
  }
  std::span<const uint8_t> Rest() { return Take(FData.size()); }
  bool Empty() const { return FData.empty(); }

 private:
  std::span<const uint8_t> FData;
};

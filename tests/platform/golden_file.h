// Reads the golden tables under tests/data/golden (printed by the Free Pascal
// programs beside them).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rtl/str_utils.h"

inline std::vector<std::string> ReadGoldenLines(const std::string& name) {
  std::ifstream in(std::string(KELVA_SOURCE_DIR) + "/tests/data/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

inline std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = line.find('\t', start);
    out.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// A double from the 16 hex digits of its bits.
inline double DoubleFromHex(const std::string& hex) {
  uint64_t bits = std::stoull(hex, nullptr, 16);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// A growth check for the checked forms of the formatting functions that only
// keeps the largest length it is told of: the checked form must give the
// same text and tell of its whole length.
struct TLargestGrowth {
  size_t Largest = 0;
  TGrowthCheck Check() {
    return [this](size_t n) { Largest = std::max(Largest, n); };
  }
};

// Byte buffers as hexadecimal text ("2A 02 00") for exact comparisons.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

template <typename C>
std::string Hex(const C& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// n zero bytes as hex text, with a leading blank when n > 0.
inline std::string Z(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " 00";
  return s;
}

// "2A 02 00" back to bytes.
inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < hex.size(); i += 3)
    v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return v;
}

/*
 * Derives a bus port's number from its name, limiting it to INT32_MAX: "12" gives 12, while
 * "/dev/ttyS12" gives 13.
 */
#include "framework/bus/zam_gateway.h"

#include <cstdint>

int32_t PortNumberFromName(const std::string& Name) {
  auto value = [](const std::string& Digits) {
    int64_t v = 0;
    for (char c : Digits) {
      v = v * 10 + (c - '0');
      // Stopping here keeps the 64-bit value from overflowing however many digits follow.
      if (v > INT32_MAX) return static_cast<int64_t>(INT32_MAX);
    }
    return v;
  };
  if (!Name.empty() && Name.find_first_not_of("0123456789") == std::string::npos)
    return static_cast<int32_t>(value(Name));
  size_t end = Name.size(), start = end;
  while (start > 0 && Name[start - 1] >= '0' && Name[start - 1] <= '9') --start;
  int64_t v = value(Name.substr(start, end - start));
  return static_cast<int32_t>(v >= INT32_MAX ? INT32_MAX : v + 1);
}

// The driver examples in the opening comments of nyl_device.h and
// modbus_device.h, compiled here as they are written there: a change of the
// line or error interfaces that breaks an example breaks this build, and the
// test below fails when an example and its copy here part.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/device/tc_error.h"
#include "framework/line/modbus_device.h"
#include "framework/line/nyl_device.h"

namespace {

class TMeter : public TNYLDevice {
 public:
  using TNYLDevice::TNYLDevice;
  // compiled to check the example, never called
  [[maybe_unused]] void DoIO() override;
};

// The example of nyl_device.h.
void TMeter::DoIO() {
  TNYLDevice::DoIO();
  try {
    uint8_t ans[6];
    if (!Purge() || !SendString("R1\r") || !RECIVEBLOCK(ans, sizeof ans, 1000))
      throw ETCError("no answer", ETCError::AnswerFailed);
    // ... the values of ans into the channels
    SetState(stOk);
  } catch (const ETCError& e) {
    HandleTCError(*this, e);
  }
}

class TRegisterMeter : public TModBusDevice {
 public:
  using TModBusDevice::TModBusDevice;
  [[maybe_unused]] void ReadOnce();
};

// The example of modbus_device.h.
void TRegisterMeter::ReadOnce() {
  uint8_t buf[8];
  if (!ReadRegisters(buf, "30001", 4))
    throw ETCError("no answer", LastError == erNotSent ? ETCError::PathFailed : ETCError::AnswerFailed);
}

std::string Trimmed(const std::string& S) {
  const size_t b = S.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : S.substr(b);
}

std::vector<std::string> Lines(const std::string& Path) {
  std::ifstream in(std::string(KELVA_SOURCE_DIR) + "/" + Path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The code lines of a header's opening comment (indented by three spaces
// after "//"), trimmed.
std::vector<std::string> Example(const std::string& Header) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(Header)) {
    if (l.rfind("//", 0) != 0) break;
    if (l.rfind("//   ", 0) == 0) out.push_back(Trimmed(l.substr(2)));
  }
  return out;
}

// Example appears as consecutive lines of this file.
bool CopiedHere(const std::vector<std::string>& Ex) {
  std::vector<std::string> here;
  for (const std::string& l : Lines("tests/framework/line_examples_test.cpp")) here.push_back(Trimmed(l));
  for (size_t i = 0; i + Ex.size() <= here.size(); ++i)
    if (std::equal(Ex.begin(), Ex.end(), here.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

}  // namespace

TEST(LineExamples, TheHeaderExamplesAreTheCompiledOnes) {
  for (const char* header : {"framework/line/nyl_device.h", "framework/line/modbus_device.h"}) {
    const std::vector<std::string> ex = Example(header);
    EXPECT_GE(ex.size(), 3U) << header;
    EXPECT_TRUE(CopiedHere(ex)) << header;
  }
}

// A device list loaded by the real description parser from a file in a
// temporary directory: fake devices (key FAKE), their '>' channels and a
// [CODE] section, on a fake clock with the log captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/description/device_factory.h"
#include "core/description/device_list.h"
#include "core/support/logger.h"
#include "core/script_host/script_host.h"
#include "platform/rtl/clock.h"
#include "tests/core/poll_fakes.h"
#include "tests/support/temp_dir.h"

class ScriptHostTest : public ::testing::Test {
 protected:
  // Loads Devices (description lines) followed by "[CODE]" (with the
  // language when one is given) and the script lines; the list's error is
  // in ErrorText.
  std::unique_ptr<TDeviceList> Load(const std::string& Devices, const std::vector<std::string>& Script,
                                    const std::string& Language = "") {
    std::string text = Devices + (Language.empty() ? "[CODE]\n" : "[CODE:" + Language + "]\n");
    for (const std::string& line : Script) text += line + "\n";
    return std::make_unique<TDeviceList>(Dir.Write("dev.ini", text), nullptr, true);
  }
  // Loads and expects success.
  std::unique_ptr<TDeviceList> LoadOk(const std::string& Devices, const std::vector<std::string>& Script,
                                      const std::string& Language = "") {
    auto list = Load(Devices, Script, Language);
    EXPECT_EQ(list->ErrorText, "");
    EXPECT_NE(list->Script, nullptr);
    return list;
  }
  static TFakeDevice* Fake(const TDeviceList& List, int32_t i) { return dynamic_cast<TFakeDevice*>(List.Items(i)); }
  // The captured lines at Priority, in order.
  std::vector<std::string> At(int Priority) const {
    std::vector<std::string> r;
    for (const TLogLine& l : Log.Lines())
      if (l.Priority == Priority) r.push_back(l.Text);
    return r;
  }

  TFakeClock Clock{45000.5};
  TClockGuard Guard{&Clock};
  TLogCapture Log;
  TTempDir Dir;
  TDeviceRegistration FFake{"FAKE", [](TResource*, uint8_t Address, uint16_t ID) {
                              return std::make_unique<TFakeDevice>(Address, ID);
                            }};
};

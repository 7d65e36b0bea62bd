// The radio metering device DAVR on a ZIK-E receiver model with simulated
// radio blocks, as its tests drive it through the driver rig.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/wire/checksums.h"
#include "drivers/metering/davr.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"
#include "sim/bus/units/radio_block.h"
#include "sim/bus/units/zike_unit.h"
#include "tests/support/driver_rig.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;
using TBytes = std::vector<uint8_t>;

const TDriverRigOptions kPlainBus = {.Framed = false, .Front = TFront::InProcStream};

constexpr uint32_t kID1 = 12 * 65536 + 34567;  // SERNUM 1234567
constexpr uint32_t kID2 = 5;                   // SERNUM 5
constexpr uint32_t kStranger = 99 * 65536 + 1;

// A device at bus address 1 with one receiver there and two rooms: 1234567
// (a type 1 block) and 5 (its block's type given per test).
struct TRadioRig {
  explicit TRadioRig(TDriverRigOptions Options = {}) : Rig("DAVR", Options), Rx(Rig.Model<TSimZikeUnit>()) {
    Rig.Param("DEBUG", 1).Param("SERNUM0", 1234567).Param("SERNUM1", 5);
    Rx.Blocks = {&Block1, &Block2, &Stranger};
  }
  // The first poll sets the receiver up; wire and log are forgotten.
  void Settle() {
    Rig.Poll();
    Rig.Requests();
    Rig.Log.Clear();
  }
  TDAVRDevice& Dev() { return dynamic_cast<TDAVRDevice&>(Rig.Device()); }
  // The frames the receiver sent on the air since the last call, as hex.
  Lines Air() {
    Lines out;
    for (const TBytes& b : Rx.Sent) out.push_back(Hex(b));
    Rx.Sent.clear();
    return out;
  }

  TDriverRig Rig;
  TSimZikeUnit& Rx;
  TSimRadioBlock Block1{1, kID1};
  TSimRadioBlock Block2{2, kID2};
  TSimRadioBlock Stranger{1, kStranger};
};

struct Radio : ::testing::Test, TRadioRig {};

const std::string P = "DAVR[1] 0[1]";  // the debug prefix of the receiver

}  // namespace

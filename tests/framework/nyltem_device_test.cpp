/*
 * Checks how TNYLTEMDevice reads a converter's memory, refreshes it and polls its readiness, using
 * a simulated converter on a framed in-process datagram line. Each test sets the model's
 * behaviour, calls the device and then compares the results with the requests the box recorded.
 * Time is faked, so retries and the pauses between them can be counted exactly.
 */
#include "framework/line/nyltem_device.h"

#include <gtest/gtest.h>

#include "sim/bus/units/nyltem_unit.h"
#include "tests/support/bus_rig.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t Unit = 9;

// A converter model behind a framed box on fake time (a unit that stays
// silent is then answered "not answered" by the box).
struct TemRig : TBusRig {
  TemRig() : TBusRig(TFront::InProcDatagram, true), Conv(Box.AddModel<TSimNYLTEMUnit>(Unit)), Dev(Port.get(), Unit, 1) {
    // A step of 7 gives neighbouring bytes different values, with repeats only 256 bytes apart, so
    // a byte taken from the wrong offset shows up.
    for (size_t i = 0; i < Conv.Image.size(); ++i) Conv.Image[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  // The word numbers (data bytes) of the requests with command Cmd.
  Bytes Data(uint8_t Cmd) const {
    Bytes out;
    // In a recorded frame byte 4 is the command and byte 5 its data, here the word number.
    for (const Bytes& f : Box.Requests())
      if (f[4] == Cmd) out.push_back(f[5]);
    return out;
  }
  TSimNYLTEMUnit& Conv;
  TNYLTEMDevice Dev;
};

}  // namespace

TEST(NYLTEMDevice, Construction) {
  TemRig r;
  EXPECT_EQ(r.Dev.DeviceID, "NYLT");
}

TEST(NYLTEMDevice, ReadMemory) {
  struct Case {
    uint16_t Offset, Count;
    bool Ok;
    Bytes Words;  // the words fetched, in order
  } cases[] = {
      {509, 2, true, {254, 255}}, {510, 1, true, {255}}, {7, 1, true, {3}},   {3, 4, true, {1, 2, 3}},
      {0, 3, true, {0, 1}},       {0, 0, true, {}},      {510, 2, false, {}},  // image byte 511 is never read
      {511, 1, false, {}},        {600, 0, true, {}},
  };
  for (const Case& c : cases) {
    TemRig r;
    uint8_t buf[8];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    EXPECT_EQ(r.Dev.ReadMemory(buf, c.Offset, c.Count), c.Ok) << c.Offset << "+" << c.Count;
    EXPECT_EQ(r.Data(TNYLTEMDevice::ReadWordCmd), c.Words) << c.Offset << "+" << c.Count;
    if (!c.Ok) continue;
    Bytes want;
    for (uint16_t i = 0; i < c.Count; ++i) want.push_back(r.Conv.Image[c.Offset + i]);
    // The padding checks that bytes behind the requested count keep their EE, even where the last
    // word brought one byte too many.
    want.resize(8, 0xEE);
    EXPECT_EQ(Bytes(buf, buf + 8), want) << c.Offset << "+" << c.Count;
  }
}

TEST(NYLTEMDevice, ReadMemoryWordNotAnswered) {
  TemRig r;
  r.Conv.Unanswered = {TNYLTEMDevice::ReadWordCmd};
  uint8_t buf[2];
  EXPECT_FALSE(r.Dev.ReadMemory(buf, 0, 2));
  EXPECT_EQ(r.Data(TNYLTEMDevice::ReadWordCmd), Bytes(9, 0));  // 9 attempts at word 0, no more
  // These retries follow each other without a pause, unlike those of Refresh on a silent
  // converter.
  EXPECT_EQ(r.Fake.Sleeps(), 0);
  EXPECT_EQ(r.Dev.HUXExchangeCount, 9);
  EXPECT_EQ(r.Dev.HUXNotAnswerCount, 9);
}

TEST(NYLTEMDevice, RefreshAndReady) {
  TemRig r;
  r.Conv.Meter.fill(0x42);
  r.Conv.BusyPolls = 1;
  ASSERT_TRUE(r.Dev.Refresh());
  EXPECT_EQ(r.Conv.Refreshes, 1);
  bool answered = false;
  EXPECT_FALSE(r.Dev.ReadReady(answered));  // first byte 10h: busy
  EXPECT_TRUE(answered);
  EXPECT_TRUE(r.Dev.ReadReady(answered));
  uint8_t b;
  ASSERT_TRUE(r.Dev.ReadMemory(&b, 100, 1));
  // The image held BD at offset 100 (100 * 7 + 1 = 701, modulo 256), so 42 can only come from the
  // refresh.
  EXPECT_EQ(b, 0x42);

  struct Case {
    // In these cases the converter is ready exactly when bits 0 and 4 of the first byte are clear:
    // EE passes, 01, 10 and 11 do not.
    uint8_t First;
    bool Ready;
  } cases[] = {{0x00, true}, {0xEE, true}, {0x01, false}, {0x10, false}, {0x11, false}};
  for (const Case& c : cases) {
    r.Conv.Ready = c.First;
    EXPECT_EQ(r.Dev.ReadReady(answered), c.Ready) << int(c.First);
    EXPECT_TRUE(answered);
  }
  EXPECT_EQ(r.Fake.Sleeps(), 0);
}

TEST(NYLTEMDevice, SilentConverter) {
  TemRig r;
  r.Conv.Silent = true;
  const uint64_t start = r.Fake.MonoMs();
  EXPECT_FALSE(r.Dev.Refresh());
  EXPECT_EQ(r.Data(TNYLTEMDevice::RefreshCmd).size(), 9u);
  EXPECT_EQ(r.Fake.MonoMs() - start, 45u);  // 5 ms after each failed attempt
  // Set to true beforehand, so the check below proves that ReadReady clears it.
  bool answered = true;
  EXPECT_FALSE(r.Dev.ReadReady(answered));
  EXPECT_FALSE(answered);
  EXPECT_EQ(r.Data(TNYLTEMDevice::ReadyCmd).size(), 9u);

  // answered at the third attempt
  r.Box.ClearRequests();
  r.Conv.Silent = false;
  // The last argument spoils two answers; the third attempt succeeds, hence three requests.
  r.Box.Inject(TSimFaultKind::BadCheck, 0, 0, 2);
  EXPECT_TRUE(r.Dev.ReadReady(answered));
  EXPECT_EQ(r.Data(TNYLTEMDevice::ReadyCmd).size(), 3u);
}

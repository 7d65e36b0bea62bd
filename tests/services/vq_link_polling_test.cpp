// A polling line and the upstream link together against the simulated VQ
// server: channel values go up with the server's client ID and time stamp,
// the channel tree is uploaded, and a control from the server reaches the
// addressed device.
#include <gtest/gtest.h>

#include <cstring>

#include "core/channels/device_types.h"
#include "core/polling/kelva_thread.h"
#include "services/vq_client.h"
#include "sim/vq_server.h"
#include "tests/core/poll_fakes.h"
#include "tests/services/vq_link_fixture.h"

namespace {

class VQLinkPollingTest : public TLinkTestBase {};

TEST_F(VQLinkPollingTest, ValuesGoUpAndControlsComeDownToTheDevice) {
  vqsim::TVQSimServer sim;
  sim.SetClientID(77);
  sim.SetServerTime(clock.Now());
  TVQSettings s;
  s.Host = "127.0.0.1";
  s.Port = sim.Port();
  s.CheckInterval = 0;
  s.SetClock = true;
  s.SendConfig = true;
  MakeLink(1, s, nullptr);

  auto list = std::make_unique<TKelvaDeviceList>(nullptr, 1);
  TFakeDevice* dev = AddFakeDevice(*list, 10, 1);
  TChannel* ch = AddFakeChannel(*list, dev, 1, 2, 3, 4, dtFloat, 10);
  ch->SetName("Supply temperature");
  dev->SetFloat(10, 21.5f);
  list->SetVQClient(link.get());
  TKelvaThread line(1, std::move(list));
  link->SetDeviceStat(1, 1, "Version 2.90 [linux x86]");
  link->Resume();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains(LOG_INFO, "send channels configuration successfully, total structs:4"); }));
  std::vector<std::string> uploads;
  for (const auto& u : sim.Uploads()) uploads.push_back(u.Describe());
  EXPECT_EQ(uploads.back(), "node4 1.2.3.4 k6 'Supply temperature'");

  line.Cycle();
  ASSERT_TRUE(WaitUntil([&] { return !sim.Values().empty(); }));
  vqsim::TValue v = sim.Values()[0];
  EXPECT_EQ(v.ClientID, 77);
  EXPECT_EQ(v.Time, clock.Now());  // the clock is the server's: the daemon stamps its values
  EXPECT_EQ(v.A1, 1);
  EXPECT_EQ(v.A4, 4);
  EXPECT_EQ(v.DType, dtFloat);
  float f;
  std::memcpy(&f, v.Value.data(), 4);
  EXPECT_EQ(f, 21.5f);
  EXPECT_EQ(sim.Stats().size(), 1u);

  std::array<uint8_t, 17> data;
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x30 + i);
  ASSERT_TRUE(sim.SendControl(1, 2, 3, 4, data));
  ASSERT_TRUE(WaitUntil([&] {
    line.Cycle();
    return !dev->Puts.empty();
  }));
  ASSERT_EQ(dev->Puts.size(), 1u);
  EXPECT_EQ(dev->Puts[0].Data, std::vector<uint8_t>(data.begin(), data.end()));
  EXPECT_EQ(dev->Puts[0].DType, dtFloat);
  EXPECT_EQ(dev->Puts[0].Addr, 10);
  link->TerminateLink();  // before the line frees its channels
}

}  // namespace

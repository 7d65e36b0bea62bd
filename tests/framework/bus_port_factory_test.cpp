/*
 * Runs the bus port factory against simulated boxes, from the ADDZAM lines of a device file to a
 * version read from a unit. The device list creates its ports through the globally set factory; a
 * gateway port first asks the simulated gateway program for the UDP port of its box, while a
 * direct port goes straight to the box's fixed port. Port settings that cannot work have to come
 * back as an error text and leave the port list empty.
 */
#include "framework/bus/bus_port_factory.h"

#include <gtest/gtest.h>

#include "core/description/device_factory.h"
#include "core/description/device_list.h"
#include "framework/bus/hux_device.h"
#include "framework/bus/zam_port.h"
#include "framework/voice/h323_gw_control.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/bus_line.h"
#include "sim/bus/bus_servers.h"
#include "sim/gateway_sim.h"
#include "tests/support/own_address.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint8_t Unit = 13;

class TBusUnit : public THUXDevice {
 public:
  using THUXDevice::THUXDevice;
};

// Both factories are global, so they are set before a test and taken back after it, or they would
// leak into the next one. Reg makes the model name HUXT known, which the device file uses; its
// dynamic_cast gives null for a port of another kind.
struct BusPortFactory : ::testing::Test {
  void SetUp() override {
    SetBusPortFactory(&ZAMPortFactory());
    SetZAMGatewayFactory(H323GatewayFactory());
  }
  void TearDown() override {
    SetBusPortFactory(nullptr);
    SetZAMGatewayFactory(nullptr);
  }
  TTempDir Dir;
  TDeviceRegistration Reg{"HUXT", [](TResource* Port, uint8_t Address, uint16_t ID) {
                            return std::make_unique<TBusUnit>(dynamic_cast<TZAMPort*>(Port), Address, ID);
                          }};
};

}  // namespace

TEST_F(BusPortFactory, AddZAMPortsReachTheirBoxes) {
  TSimBusBox own(false), behindGateway(true), direct(true);
  // All three boxes have a unit at the same address, so the address cannot tell which box
  // answered. The version bytes can: the two remote boxes get their own values below, and the last
  // Set() counts.
  for (TSimBusBox* b : {&own, &behindGateway, &direct}) b->AddUnit(Unit).Set(0xFF, 0xF8, 0x12, 0x01);
  behindGateway.AddUnit(Unit).Set(0xFF, 0xF8, 0x34, 0x02);
  direct.AddUnit(Unit).Set(0xFF, 0xF8, 0x56, 0x03);
  TSimBusUdpServer gwBox(behindGateway), zamme(direct);
  gwBox.Start("127.0.0.9", 0);
  const std::string zammeIp = OwnLoopbackAddress(11);  // its box port is fixed
  zamme.Start(zammeIp, TZAMPort::BoxUDPPort);
  TSimGateway gw;
  gw.Start("127.0.0.9", 0);
  gw.MapBusPort(2, gwBox.Port());
  auto threadPort = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(own, false), 0);

  // The file is written after the servers have started, because the gateway listens on a port
  // chosen by the system and that number goes into the text.
  const std::string file =
      Dir.Write("dev.ini", "[HUX]\n<ADDZAM MODEL=HUX47GW PORT=2 GIP=127.0.0.9 GPORT=" + std::to_string(gw.Port()) +
                               ">\n"
                               "<ADDZAM MODEL=ZAM-ME PORT=" + zammeIp + ">\n"
                               "#1,HUXT:1[13]\n"
                               "#2,HUXT:2[13]\n");
  TDeviceList list(file, threadPort.get(), false);
  ASSERT_EQ(list.ErrorText, "");
  auto* ports = dynamic_cast<TZAMPortList*>(list.PortList.get());
  ASSERT_NE(ports, nullptr);
  ASSERT_EQ(ports->PortCount(), 2);
  EXPECT_EQ(ports->GetPort(0)->PortNumber(), 2);
  EXPECT_EQ(ports->GetPort(0)->UDPPort(), gwBox.Port());
  EXPECT_TRUE(ports->GetPort(1)->Direct());
  EXPECT_EQ(ports->GetPort(1)->UDPPort(), 3000);

  uint16_t versions[2] = {0, 0};
  ASSERT_EQ(list.Count(), 2);
  for (int i = 0; i < 2; ++i) {
    auto* dev = dynamic_cast<TBusUnit*>(list.Items(i));
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->ReadVersion(versions[i]));
  }
  // The bytes 0x34, 0x02 are read as 0x0234, low byte first: device 1 reached the box behind the
  // gateway, device 2 the direct one.
  EXPECT_EQ(versions[0], 0x0234);
  EXPECT_EQ(versions[1], 0x0356);
  EXPECT_EQ(dynamic_cast<TBusUnit*>(list.Items(0))->GetPortNumber(), 2);
  EXPECT_NE(dynamic_cast<TBusUnit*>(list.Items(0))->GetGatewayControl(), nullptr);
  // The thread's own port is handed to the list too, but no device names it, so its box must stay
  // untouched.
  EXPECT_TRUE(own.Requests().empty());
}

TEST_F(BusPortFactory, PortsThatCannotBeCreated) {
  TZAMPortFactory& f = ZAMPortFactory();
  auto list = f.CreatePortList();
  struct {
    TBusPortModel Model;
    const char* Port;
    const char* GatewayIP;
    int32_t GatewayPort;
    const char* Error;
  } cases[] = {
      {bpmSerialPlain, "nouse", "", 0, "Can't open nouse"},
      {bpmSerialFramed, "/nonexistent/ttyS0", "", 0, "Can't open /nonexistent/ttyS0"},
      {bpmUDPDirect, "nonexistent.invalid", "", 0, "host nonexistent.invalid not found"},
      {bpmGateway, "1", "nonexistent.invalid", 4000, "host nonexistent.invalid not found"},
      {bpmGateway, "1", "127.0.0.9", 70000, "bad port number 70000 of hux47gw"},
      {bpmGateway, "1", "127.0.0.9", -1, "bad port number -1 of hux47gw"},
  };
  // All cases share one list, so a port that was added in spite of its error would show in the
  // count below.
  for (auto& c : cases) {
    TBusPortSettings s;
    s.Model = c.Model;
    s.Port = c.Port;
    s.GatewayIP = c.GatewayIP;
    s.GatewayPort = c.GatewayPort;
    EXPECT_EQ(f.AddPort(*list, s), c.Error);
  }
  EXPECT_EQ(list->PortCount(), 0);

  struct TOtherList : IBusPortList {
    int32_t PortCount() const override { return 0; }
  } other;
  // A list of a foreign type is refused with a text and not with an exception.
  EXPECT_EQ(f.AddPort(other, TBusPortSettings{}), "bus port list of another kind");
}

/*
 * Puts a bus unit device on a simulated box and checks what it sends, what it makes of the
 * answers, and what it counts and logs. A test first scripts the box with unit answers, register
 * values or faults, then calls the device, then compares the box's recorded requests with the
 * device's results and counters. Requests pile up in the box until cleared, so the order of calls
 * shows in the expected lists. The last two tests need no box: they check the text of exchange
 * errors and the states HandleTCError leaves in a device and its sub-devices.
 */
#include "framework/bus/hux_device.h"

#include <gtest/gtest.h>

#include "core/support/logger.h"
#include "core/device/tc_error.h"
#include "platform/rtl/clock.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/bus_line.h"
#include "tests/support/bus_rig.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Log prefixes show this address in decimal, [13], and logged requests show it in hex, 0d, so the
// texts expected in DebugLines depend on it.
constexpr uint8_t Unit = 13;

// The least a bus unit driver adds: the check-mode set-up in DoIO.
class TTestUnit : public THUXDevice {
 public:
  using THUXDevice::THUXDevice;
  // Read through a plain flag so that a test can switch it after construction. It has to be set
  // before DoIO, which then names the protocol HUX(FST) on a framed port.
  bool UseFastHUX() override { return Fast; }
  bool Fast = false;
};

// A simulated box reached in-process on fake time and a unit device on it.
struct BusRig : TBusRig {
  // One flag picks both the front and the framing, so a datagram front always goes with a framed
  // port and a stream front with a plain one.
  explicit BusRig(bool Framed) : TBusRig(Framed ? TFront::InProcDatagram : TFront::InProcStream, Framed) {
    // The version answer each rig starts with. The low byte comes first: 0x12 + 0x01 * 256 = 274.
    Box.AddUnit(Unit).Set(0xFF, 0xF8, 0x12, 0x01);
    Dev = std::make_unique<TTestUnit>(Port.get(), Unit, 1);
  }
  // Holds a raw pointer to the base's Port. Members of the derived struct are destroyed before
  // those of the base, so the device goes before its port.
  std::unique_ptr<TTestUnit> Dev;
};

}  // namespace

TEST(HUXDevice, Construction) {
  TTestUnit d(nullptr, 5, 7);
  EXPECT_EQ(d.ProtocolID, "HUX");
  EXPECT_EQ(d.RetryCount, 4);
  EXPECT_FALSE(d.CRCSetUp);
  EXPECT_EQ(d.GetLastResult(), 0);
  // Without a port these queries must still answer: number 0, flags false, no gateway control, and
  // no link reported as down.
  EXPECT_EQ(d.GetPortNumber(), 0);
  EXPECT_FALSE(d.IsPortUDP() || d.IsPortFast() || d.IsPortDirect() || d.IsAudioActive());
  EXPECT_EQ(d.GetGatewayControl(), nullptr);
  EXPECT_FALSE(d.IsLinkDown());
}

TEST(HUXDevice, VersionAndStatus) {
  BusRig r(false);
  uint16_t v = 0;
  ASSERT_TRUE(r.Dev->ReadVersion(v));
  EXPECT_EQ(v, 274);
  EXPECT_EQ(r.Dev->HUXVersion, "274");
  // An answer that repeats the request's own bytes counts as version 0 and still succeeds. Read as
  // a number it would be 0xF8FF, 63743.
  r.Box.AddUnit(Unit).Set(0xFF, 0xF8, 0xFF, 0xF8);  // the request echoed
  ASSERT_TRUE(r.Dev->ReadVersion(v));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(r.Dev->HUXVersion, "0");
  r.Box.AddUnit(Unit).Set(0x00, 0xFF, 0x00, 0x5A);
  uint8_t s = 0;
  ASSERT_TRUE(r.Dev->ReadStatus(s));
  // The status is the second answer byte; the first one is 0 here.
  EXPECT_EQ(s, 0x5A);
  EXPECT_EQ(r.Box.Requests(), (std::vector<Bytes>{{Unit, 0xFF, 0xF8}, {Unit, 0xFF, 0xF8}, {Unit, 0x00, 0xFF}}));

  r.Box.AddUnit(Unit).Silent = true;
  // Marker values: a failed read must leave both the caller's variable and HUXVersion as they
  // were.
  v = 77;
  r.Dev->HUXVersion = "old";
  EXPECT_FALSE(r.Dev->ReadVersion(v));
  EXPECT_EQ(v, 77);
  EXPECT_EQ(r.Dev->HUXVersion, "old");
}

TEST(HUXDevice, RetriesAndCounters) {
  BusRig r(true);
  r.Box.AddUnit(Unit).Silent = true;  // the box answers "not answered" (-2)
  uint8_t a1, a2;
  // A unit that does not answer (-2) is asked again up to the default retry count of 4, and each
  // attempt counts as an exchange and as a failure.
  EXPECT_FALSE(r.Dev->Exchange(0, 0xFF, a1, a2));
  EXPECT_EQ(r.Dev->GetLastResult(), -2);
  EXPECT_EQ(r.Box.Requests().size(), 4u);
  EXPECT_EQ(r.Dev->HUXExchangeCount, 4);
  EXPECT_EQ(r.Dev->HUXNotAnswerCount, 4);
  EXPECT_EQ(r.Dev->WindowExchanges, 4);
  EXPECT_EQ(r.Dev->WindowFailures, 4);

  r.Box.ClearRequests();
  r.Box.Inject(TSimFaultKind::Silence, 0, 0, -1);  // the box itself is silent (-1)
  // Result -1 ends the exchange at the first attempt, although the retry count is still 4, so both
  // totals go from 4 to 5.
  EXPECT_FALSE(r.Dev->Exchange(0, 0xFF, a1, a2));
  EXPECT_EQ(r.Dev->GetLastResult(), -1);
  EXPECT_EQ(r.Box.Requests().size(), 1u);
  EXPECT_EQ(r.Dev->HUXExchangeCount, 5);
  EXPECT_EQ(r.Dev->HUXNotAnswerCount, 5);
  // The fault has to go before the next step. A silent box gets one request even with four retries
  // allowed, so a single request would prove nothing about the retry count there.
  r.Box.ClearFaults();

  r.Box.ClearRequests();
  // A retry count of 0 still sends the request once.
  r.Dev->SetRetryCount(0);
  EXPECT_FALSE(r.Dev->Exchange(0, 0xFF, a1, a2));
  EXPECT_EQ(r.Box.Requests().size(), 1u);

  // uncounted exchanges leave the statistics alone
  EXPECT_TRUE(r.Dev->PortExchange(0, 0x21, 100, false, a1, a2));
  // Counted so far are 4 + 1 + 1 attempts. The exchange with address 0 just before succeeded,
  // though unit 13 is silent, and added nothing.
  EXPECT_EQ(r.Dev->HUXExchangeCount, 6);
}

TEST(HUXDevice, QualityWindowIsDividedAt30) {
  BusRig r(false);
  r.Box.AddUnit(Unit).Set(0, 0xFF, 0, 1);
  r.Dev->WindowExchanges = 30;
  r.Dev->WindowFailures = 6;
  uint8_t s;
  ASSERT_TRUE(r.Dev->ReadStatus(s));
  // A window found at 30 is divided by three before the new exchange is counted: 30 / 3 + 1 = 11
  // exchanges and 6 / 3 = 2 failures, the answered read adding none.
  EXPECT_EQ(r.Dev->WindowExchanges, 11);
  EXPECT_EQ(r.Dev->WindowFailures, 2);
  // One below the limit nothing is divided: the failed attempt makes 29 + 1 = 30 and 2 + 1 = 3,
  // and these stay until a later exchange finds the 30.
  r.Dev->WindowExchanges = 29;
  r.Box.AddUnit(Unit).Silent = true;
  r.Dev->SetRetryCount(1);
  EXPECT_FALSE(r.Dev->ReadStatus(s));
  EXPECT_EQ(r.Dev->WindowExchanges, 30);
  EXPECT_EQ(r.Dev->WindowFailures, 3);
}

TEST(HUXDevice, PortSelection) {
  TFakeClock fake;
  TClockGuard guard(&fake);
  // The lines refer to these boxes, which are therefore declared before the ports and the list,
  // and outlive them.
  TSimBusBox own(false), box1(false), box2(false), box3(false);
  auto thread = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(own, false), 0);
  TZAMPortList list;
  for (TSimBusBox* b : {&box1, &box2, &box3}) {
    b->AddUnit(Unit).Set(0, 0xFF, 0, 0);
    list.Add(TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(*b, false), 0, false, 9));
  }
  own.AddUnit(Unit).Set(0, 0xFF, 0, 0);
  TResource other;
  // ZAMNumber counts from 0 over the thread's port, if there is one, followed by the list. With a
  // thread port, 2 is the second list entry (box2); without one, it is the third (box3). Numbers
  // past the end, 4 and 3 here, reach no port.
  struct {
    bool ThreadPort;
    uint8_t ZAM;
    TSimBusBox* Reached;
  } cases[] = {{true, 0, &own},   {true, 2, &box2},   {false, 0, &box1},
               {false, 2, &box3}, {true, 4, nullptr}, {false, 3, nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ThreadPort) + " " + std::to_string(c.ZAM));
    for (TSimBusBox* b : {&own, &box1, &box2, &box3}) b->ClearRequests();
    TTestUnit d(c.ThreadPort ? thread.get() : nullptr, Unit, 1);
    d.ZAMNumber = c.ZAM;
    d.SetResource(&other);
    d.SetResource(&list);
    d.SetResource(&other);  // another kind of object leaves the list
    uint8_t s;
    EXPECT_EQ(d.ReadStatus(s), c.Reached != nullptr);
    // With no port for the number, the read fails without sending or counting anything, and the
    // link does not count as down.
    EXPECT_EQ(d.HUXExchangeCount, c.Reached ? 1 : 0);
    EXPECT_FALSE(d.IsLinkDown());
    for (TSimBusBox* b : {&own, &box1, &box2, &box3}) EXPECT_EQ(b->Requests().size(), b == c.Reached ? 1u : 0u);
    // Only the list's ports were created with number 9, so the thread's own port is left out of
    // this check.
    if (c.Reached && c.Reached != &own) {
      EXPECT_EQ(d.GetPortNumber(), 9);
    }
  }
}

TEST(HUXDevice, LockedPortIsLinkDown) {
  BusRig r(true);
  EXPECT_TRUE(r.Dev->IsPortFast());
  EXPECT_TRUE(r.Dev->IsPortUDP());
  EXPECT_FALSE(r.Dev->IsLinkDown());
  r.Box.Inject(TSimFaultKind::ErrorAnswer, 0x10);
  uint8_t s;
  // With a single attempt, the result left behind is that of the injected answer. Code 0x10 gives
  // -9 and marks the link as down until an exchange succeeds.
  r.Dev->SetRetryCount(1);
  EXPECT_FALSE(r.Dev->ReadStatus(s));
  EXPECT_EQ(r.Dev->GetLastResult(), -9);
  EXPECT_TRUE(r.Dev->IsLinkDown());
  r.Box.AddUnit(Unit).Set(0, 0xFF, 0, 1);
  EXPECT_TRUE(r.Dev->ReadStatus(s));
  EXPECT_FALSE(r.Dev->IsLinkDown());
}

TEST(HUXDevice, DebugLines) {
  BusRig r(true);
  auto answering = [&] {
    auto& u = r.Box.AddUnit(Unit);
    u.Set(0, 0xFF, 0x00, 0x01);
    u.Set(0xFF, 0xF8, 0x12, 0x01);
  };
  answering();
  // One attempt per exchange keeps the eight calls in run() matched one to one with the eight
  // expected lines.
  r.Dev->SetRetryCount(1);
  uint8_t a1, a2, s;
  uint8_t block[3] = {1, 2, 3}, ans[TZAMPort::MaxFastData];
  uint8_t len = 0;
  // Each fault is injected right before the exchange it is meant for, so the order here is the
  // order of the expected lines. The silent unit comes last and is replaced by an answering one,
  // which lets run() be called again.
  auto run = [&] {
    r.Dev->ReadStatus(s);
    r.Dev->PortExchange(Unit, 0xFF, 0xF8, true, a1, a2);
    r.Dev->ExchangeFast(Unit, 0x30, 3, block, ans, len);
    r.Box.Inject(TSimFaultKind::ErrorAnswer, 5);
    r.Dev->ReadStatus(s);
    r.Box.Inject(TSimFaultKind::ErrorAnswer, 0x10);
    r.Dev->ReadStatus(s);
    r.Box.Inject(TSimFaultKind::BadCheck);
    r.Dev->PortExchange(Unit, 0xFF, 0xF8, true, a1, a2);
    r.Box.Inject(TSimFaultKind::Silence);
    r.Dev->ExchangeFast(Unit, 0x30, 3, block, ans, len);
    r.Box.AddUnit(Unit).Silent = true;
    r.Dev->ReadStatus(s);
    answering();
  };
  TLogCapture cap;
  r.Dev->Debug = 1;
  run();
  for (auto& l : cap.Lines()) EXPECT_EQ(l.Text.find("NONE [13]"), std::string::npos) << l.Text;
  cap.Clear();
  r.Dev->Debug = 2;
  run();
  std::vector<std::string> dev;
  for (auto& l : cap.Lines())
    if (l.Text.rfind("NONE [13] ", 0) == 0) {
      EXPECT_EQ(l.Priority, LOG_DEBUG);
      // The prefix "NONE [13] " is 10 characters long.
      dev.push_back(l.Text.substr(10));
    }
  EXPECT_EQ(dev, (std::vector<std::string>{
                     "send: 0d,00,ff receive: 00,01",
                     "send (fast): 0d,ff,f8 receive: 12,01",
                     "send (fast): adr=0d cmd=30 size=3 receive: size=3",
                     "send: 0d,00,ff error: answer with errorcode: 5",
                     "send: 0d,00,ff error: port locked",
                     "send (fast): 0d,ff,f8 error: error CRC",
                     "send (fast): adr=0d cmd=30 size=3 error: ZAM not connected",
                     "send: 0d,00,ff error: not answer",
                 }));
}

TEST(HUXDevice, ResultTexts) {
  TSimBusBox box(true);
  auto p = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(box, true), 1);
  const char* texts[] = {"unknown error", "ZAM not connected",       "not answer",        "error CRC",
                         "bad frame",     "invalid request",         "invalid answer ID", "send request error",
                         "unknown error", "answer with errorcode: 0"};
  // Results run from 0 down to -9, so -r is the index into the texts. The port has exchanged
  // nothing yet, hence error code 0 in the last text.
  for (int r = 0; r > -10; --r) EXPECT_EQ(THUXDevice::ResultText(r, *p), texts[-r]) << r;
  EXPECT_EQ(THUXDevice::ResultText(-10, *p), "unknown error");
}

TEST(HUXDevice, CheckModeOnPlainPort) {
  // Check mode is bit 0x20 of register 0x21, and the other bits must survive: 0x01 becomes 0x21
  // with CRC, 0xFF becomes 0xDF without.
  struct {
    bool CRC;
    uint8_t Before, After;
    const char* Protocol;
  } cases[] = {{true, 0x01, 0x21, "HUX(CRC)"}, {false, 0xFF, 0xDF, "HUX"}};
  for (auto& c : cases) {
    BusRig r(false);
    r.Box.SetRegister(0x21, c.Before);
    if (c.CRC) r.Dev->AddParameter("CRC", Variant(true));
    r.Dev->DoIO();
    EXPECT_TRUE(r.Dev->CRCSetUp);
    EXPECT_EQ(r.Dev->ProtocolID, c.Protocol);
    EXPECT_EQ(r.Box.Register(0x21), c.After);
    // Read first, then write: the read carries the register number and 100, the write carries the
    // new value and 101. Both go to address 0 and stay out of the exchange count.
    EXPECT_EQ(r.Box.Requests(), (std::vector<Bytes>{{0, 0x21, 100}, {0, c.After, 101}}));
    EXPECT_EQ(r.Dev->HUXExchangeCount, 0);
    r.Dev->DoIO();  // once only
    EXPECT_EQ(r.Box.Requests().size(), 2u);
  }
}

TEST(HUXDevice, CheckModeIsRetriedWhileTheBoxIsDown) {
  BusRig r(false);
  r.Dev->AddParameter("CRC", Variant(true));
  r.Box.SetRegister(0x21, 0);
  r.Box.Inject(TSimFaultKind::Silence);
  r.Dev->DoIO();
  EXPECT_FALSE(r.Dev->CRCSetUp);
  EXPECT_EQ(r.Box.Register(0x21), 0);
  EXPECT_EQ(r.Box.Requests().size(), 1u);  // nothing written after a failed read
  // The flag stayed false, so the whole read and write is done again: 0 read, 0x20 written.
  r.Dev->DoIO();
  EXPECT_TRUE(r.Dev->CRCSetUp);
  EXPECT_EQ(r.Box.Register(0x21), 0x20);
}

TEST(HUXDevice, CheckModeOnFramedPortOrWithoutIt) {
  {
    BusRig r(true);
    r.Dev->AddParameter("CRC", Variant(true));
    r.Dev->DoIO();
    EXPECT_TRUE(r.Dev->CRCSetUp);
    EXPECT_EQ(r.Dev->ProtocolID, "HUX(CRC)");
    // On a framed port the set-up completes without any request to the box.
    EXPECT_TRUE(r.Box.Requests().empty());
  }
  {
    BusRig r(true);
    r.Dev->Fast = true;
    r.Dev->AddParameter("CRC", Variant(true));
    r.Dev->DoIO();
    EXPECT_EQ(r.Dev->ProtocolID, "HUX(FST)");
  }
  {
    BusRig r(false);
    // Address 0, or no port at all, leaves the set-up undone and sends nothing.
    TTestUnit zero(r.Port.get(), 0, 2), portless(nullptr, Unit, 3);
    zero.DoIO();
    portless.DoIO();
    EXPECT_FALSE(zero.CRCSetUp);
    EXPECT_FALSE(portless.CRCSetUp);
    EXPECT_TRUE(r.Box.Requests().empty());
  }
}

TEST(HUXDevice, AcceptTemperature) {
  // Values from -54 to 124 pass, except that 85 needs a previous reading close to it: 83 and 90 (5
  // away) will do, 91 (6 away) and 20 will not. The neighbour 84 passes even after 20.
  struct {
    int8_t Value, Previous;
    bool Accepted;
  } cases[] = {{85, 83, true}, {85, 20, false}, {85, 90, true},  {85, 91, false},  {-55, 0, false},
               {-54, 0, true}, {124, 0, true},  {125, 0, false}, {-128, 0, false}, {84, 20, true}};
  for (auto& c : cases) {
    // A marker that must survive a refused value.
    int8_t stored = 99;
    EXPECT_EQ(THUXDevice::AcceptTemperature(c.Value, c.Previous, stored), c.Accepted) << int(c.Value);
    EXPECT_EQ(stored, c.Accepted ? c.Value : 99);
  }
}

// ---- exchange errors ----

TEST(TCError, TextAndValue) {
  ETCError plain("no answer", 1);
  EXPECT_FALSE(plain.HasValue());
  EXPECT_EQ(plain.GetText(), "no answer");
  // Zero is a real value and is appended to the text; only the NoValue marker means that there is
  // none.
  ETCError zero("unknown error code:", 1, 0);
  EXPECT_TRUE(zero.HasValue());
  EXPECT_EQ(zero.GetText(), "unknown error code:0");
  EXPECT_EQ(ETCError("unknown error code:", 1, 7).GetText(), "unknown error code:7");
  // The largest int32 is the marker itself, so it cannot be carried as a value.
  ETCError max("x", 0, 2147483647);
  EXPECT_FALSE(max.HasValue());
  EXPECT_EQ(max.GetText(), "x");
  EADRTCError adr("bad sum", 1, 3, -2);
  EXPECT_EQ(adr.Addr, 3);
  // The value follows the text directly, and the address does not appear in it.
  EXPECT_EQ(adr.GetText(), "bad sum-2");
  EXPECT_EQ(EADRTCError("m", 0, 4).Value, ETCError::NoValue);
}

TEST(TCError, DeviceStateConvention) {
  struct TMeter : TSubDevice {
    std::string GetColumnText(int32_t) override { return ""; }
  };
  auto throwing = [](int Kind) {
    switch (Kind) {
      case 0: throw ETCError("path", 0);
      case 1: throw ETCError("answer", 1);
      case 2: throw EADRTCError("path", 0, 2);
      default: throw EADRTCError("answer", 1, 2);
    }
  };
  // Code 0 (path) puts both device and meter in stError. Code 1 (answer) without an address makes
  // the device stFailure and leaves the meter in stWaiting; with an address the device is stOk and
  // only the meter fails.
  struct {
    int Kind;
    TDeviceState Device, Meter;
  } cases[] = {{0, stError, stError}, {1, stFailure, stWaiting}, {2, stError, stError}, {3, stOk, stFailure}};
  for (auto& c : cases) {
    TTestUnit d(nullptr, 1, 1);
    d.Debug = 1;
    d.SubDevices.push_back(std::make_unique<TMeter>());
    d.SubDevices.push_back(std::make_unique<TMeter>());
    d.AllNotReady = true;
    // Starts from a failure so that the stOk expected for kind 3 must have been set by the
    // handler.
    d.State = stFailure;
    TLogCapture cap;
    try {
      throwing(c.Kind);
    } catch (const ETCError& e) {
      auto* adr = dynamic_cast<const EADRTCError*>(&e);
      HandleTCError(d, e, adr ? d.SubDevices[1].get() : nullptr);
    }
    EXPECT_EQ(d.State, c.Device) << c.Kind;
    EXPECT_EQ(d.SubDevices[1]->State, c.Meter) << c.Kind;
    EXPECT_FALSE(d.AllNotReady);
    EXPECT_EQ(cap.Texts(), (std::vector<std::string>{std::string("NONE [1] ") + (c.Kind % 2 ? "answer" : "path")}));
  }
}

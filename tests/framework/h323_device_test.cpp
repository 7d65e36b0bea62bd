/*
 * Follows a voice device from its parameters to calls placed through the simulated gateway
 * program. RequestVoice() marks a channel, and ServeVoiceChannels(), run repeatedly, places the
 * call, counts the waits of the other channels, signals busy and drops what failed or waited too
 * long. Whether a call still goes on is learned from the audio bit the box reports in its answers,
 * so a test has to make an exchange after changing that bit. The tests check channel state,
 * request lines and the exact log texts.
 */
#include "framework/voice/h323_device.h"

#include <gtest/gtest.h>

#include "core/support/logger.h"
#include "framework/voice/h323_gw_control.h"
#include "sim/bus/bus_line.h"
#include "sim/bus/bus_servers.h"
#include "sim/gateway_sim.h"
#include "tests/support/bus_rig.h"

namespace {

using Lines = std::vector<std::string>;

// A voice unit with a given number of channels that remembers its busy signals.
class TVoiceUnit : public TH323Device {
 public:
  // Debug is set directly and also as a parameter, which covers both the tests that call
  // ReadParameters() and those that don't.
  TVoiceUnit(TZAMPort* APort, uint8_t Address, uint8_t Count) : TH323Device(APort, Address, 1, Count) {
    AddParameter("DEBUG", 1);
    Debug = 1;
  }
  // The base method still runs, so its own handling of the signal stays under test; the override
  // just adds the record.
  void OnBusySignal(uint8_t Channel) override {
    TH323Device::OnBusySignal(Channel);
    Busy.push_back(Channel);
  }
  void BeforeOutCall(uint8_t Channel) override { Before.push_back(Channel); }
  // One exchange, so that the port learns the box's audio bit.
  void Touch() {
    uint8_t s = 0;
    ReadStatus(s);
  }
  std::vector<uint8_t> Busy, Before;
};

// A device with one channel takes the names without an index, a device with two takes SUBSCRIBIP0,
// SUBSCRIBIP1 and so on, and the other form is ignored. A missing CID becomes
// port*address*channel, so channel 1 of unit 12 on port 3 gets 3*12*1. A CID of 45 characters is
// cut to 40.
TEST(H323Device, ChannelSettingsFromParameters) {
  struct {
    uint8_t Count;
    Lines Params;  // name=value
    Lines IPs, Aliases, CIDs;
  } cases[] = {
      {1,
       {"SUBSCRIBIP=10.0.0.5", "SUBSCRIBALIAS=disp", "CID=lift1", "SUBSCRIBIP0=ignored"},
       {"10.0.0.5"},
       {"disp"},
       {"lift1"}},
      {2,
       {"SUBSCRIBIP0=10.0.0.5", "SUBSCRIBIP1=10.0.0.6", "CID1=" + std::string(45, 'c'), "SUBSCRIBIP=ignored"},
       {"10.0.0.5", "10.0.0.6"},
       {"", ""},
       {"3*12*0", std::string(40, 'c')}},
      {2, {}, {"", ""}, {"", ""}, {"3*12*0", "3*12*1"}},
  };
  TSimBusBox box(true);
  auto port = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(box, true), 1, false, 3);
  for (auto& c : cases) {
    TVoiceUnit d(port.get(), 12, c.Count);
    // The text is split at its first '=', so a value may contain more of them.
    for (const std::string& p : c.Params) d.AddParameter(p.substr(0, p.find('=')), p.substr(p.find('=') + 1));
    d.ReadParameters();
    ASSERT_EQ(d.GetVoiceChannelCount(), c.Count);
    for (size_t i = 0; i < c.Count; ++i) {
      // Count is a uint8_t and would print as a character without the cast to int.
      SCOPED_TRACE(testing::Message() << int(c.Count) << " channels, channel " << i);
      EXPECT_EQ(d.VoiceChannels[i].SUBSCRIBIP, c.IPs[i]);
      EXPECT_EQ(d.VoiceChannels[i].SUBSCRIBALIAS, c.Aliases[i]);
      EXPECT_EQ(d.VoiceChannels[i].CID, c.CIDs[i]);
    }
    EXPECT_EQ(d.DeviceID, "H323");
    EXPECT_TRUE(d.AlwaysCRC());
    EXPECT_TRUE(d.UseFastHUX());
    EXPECT_FALSE(d.NeedOutCall);
  }
}

TEST(H323Device, ThreadDefaultsReplaceTheDevicesOwnSettings) {
  TVoiceUnit d(nullptr, 5, 2);
  d.AddParameter("SUBSCRIBIP0", "10.0.0.5");
  d.AddParameter("SUBSCRIBALIAS1", "own");
  d.AddParameter("NEEDOUTCALL", "1");
  d.ReadParameters();
  EXPECT_TRUE(d.NeedOutCall);
  // Without a port the port part of the default CID is 0.
  EXPECT_EQ(d.VoiceChannels[0].CID, "0*5*0");
  d.SetDefaultParameter("DEFSUBSCRIBIP", "192.168.1.1");
  d.SetDefaultParameter("DEFSUBSCRIBALIAS", std::string(50, 'a'));
  d.SetDefaultParameter("DEFGATEIP", "1.2.3.4");
  d.SetDefaultParameter("NEEDOUTCALL", "true");
  // The defaults reach both channels, also the address and the alias the device had set for
  // itself, and the alias of 50 characters is cut to 40.
  for (const TVoiceChannel& c : d.VoiceChannels) {
    EXPECT_EQ(c.SUBSCRIBIP, "192.168.1.1");
    EXPECT_EQ(c.SUBSCRIBALIAS, std::string(40, 'a'));
  }
  EXPECT_FALSE(d.NeedOutCall);  // only "1" is true
}

TEST(H323Device, RequestsAndBusyChannels) {
  TVoiceUnit d(nullptr, 5, 2);
  EXPECT_FALSE(d.IsAnyVoiceBusy());
  d.RequestVoice(7);  // no such channel
  EXPECT_FALSE(d.IsAnyVoiceBusy() || d.IsVoiceBusy(7));
  d.RequestVoice(1);
  // A request alone makes a channel busy; connected is a separate state that it does not have yet.
  EXPECT_TRUE(d.IsVoiceBusy(1));
  EXPECT_FALSE(d.IsVoiceBusy(0));
  EXPECT_TRUE(d.IsAnyVoiceBusy());
  EXPECT_FALSE(d.IsAnyVoiceConnected());
  d.VoiceChannels[1].Waits = 9;
  d.RequestVoice(1);  // already requested: the wait goes on
  EXPECT_EQ(d.VoiceChannels[1].Waits, 9);
  d.SetVoiceConnected(0);
  d.RequestVoice(0);  // connected: no new request
  EXPECT_FALSE(d.VoiceChannels[0].Requested);
  EXPECT_TRUE(d.IsAnyVoiceConnected());

  // With no channels even index 0 is out of range, and a serving run has nothing to go through.
  TVoiceUnit none(nullptr, 5, 0);
  none.RequestVoice(0);
  none.ServeVoiceChannels();
  EXPECT_FALSE(none.IsAnyVoiceBusy() || none.IsAnyVoiceConnected());
}

TEST(H323Device, VersionIsReadAtTheFirstPollOnly) {
  TBusRig r(TFront::InProcDatagram, true);
  r.Box.AddUnit(12).Set(0xFF, 0xF8, 0x12, 0x01);
  TVoiceUnit d(r.Port.get(), 12, 1);
  d.DoIO();
  d.DoIO();
  // The version bytes 0x12, 0x01 are read low byte first: 0x0112 = 274.
  EXPECT_EQ(d.HUXVersionNumber, 274);
  EXPECT_EQ(d.ProtocolID, "HUX(FST)");
  EXPECT_EQ(r.Box.Requests().size(), 1u);
}

TEST(H323Device, CallsThatCannotBePlaced) {
  TLogCapture log;
  {
    TBusRig plain(TFront::InProcStream, false);
    TVoiceUnit d(plain.Port.get(), 12, 1);
    EXPECT_FALSE(d.DoOutCall(0));
    TBusRig framed(TFront::InProcDatagram, true);
    TVoiceUnit f(framed.Port.get(), 12, 1);
    // The device has one channel, so index 1 is refused after its log line and before the control
    // class is looked for.
    EXPECT_FALSE(f.DoOutCall(1));
    EXPECT_FALSE(f.DoOutCall(0));
    f.RequestVoice(0);
    f.ServeVoiceChannels();  // a failed call drops the request
    EXPECT_FALSE(f.IsAnyVoiceBusy());
    // Three calls to DoOutCall() came before or through the serving run, but BeforeOutCall() is
    // called just by ServeVoiceChannels().
    EXPECT_EQ(f.Before, (std::vector<uint8_t>{0}));
  }
  // The list is compared whole and after the devices are gone, so an extra line, even from a
  // destructor, fails the test. A plain box is refused before the DoOutCall() line is written.
  EXPECT_EQ(log.Texts(), (Lines{
                             "H323[12] ZAMm not present, can't set audio mode",
                             "H323[12] DoOutCall(): VoiceChannel: 1",
                             "H323[12] DoOutCall(): VoiceChannel: 0",
                             "H323[12] Control class not created",
                             "H323[12] DoOutCall(): VoiceChannel: 0",
                             "H323[12] Control class not created",
                             "H323[12] Can't established voice connection, channel=0",
                         }));
}

// A bus box behind the gateway program: the port asks it for the box's UDP
// port, the voice device asks it for calls.
struct GatewayCalls : ::testing::Test {
  // The order matters: the factory has to be set and both servers running before CreateUDP(),
  // which asks the gateway for the box's port. /dev/ttyS3 is bus port 4, hence the mapping.
  GatewayCalls() {
    SetZAMGatewayFactory(H323GatewayFactory());
    Box.AddUnit(12).Set(0x00, 0xFF, 0x00, 0x01);
    Udp.Start("127.0.0.9", 0);
    Gw.Start("127.0.0.9", 0);
    Gw.MapBusPort(4, Udp.Port());
    Port = TZAMPort::CreateUDP("/dev/ttyS3", "127.0.0.9", Gw.Port(), 1, false);
    EXPECT_EQ(Port->GetErrorText(), "");
    // Creating the port sends GETVER, getpsp and QUIT. All three are awaited before the list is
    // cleared, or a late QUIT would be counted among the requests of the test.
    EXPECT_TRUE(Gw.WaitForRequests(3, 5000));
    Gw.ClearRequests();
  }
  // The request lines of the calls placed so far, without the QUITs.
  Lines Calls() {
    Lines out;
    for (const std::string& r : Gw.Requests())
      if (r != "QUIT") out.push_back(r);
    return out;
  }
  // Port is declared last and so destroyed first, while the servers it talks to still exist.
  TSimBusBox Box{true};
  TSimBusUdpServer Udp{Box};
  TSimGateway Gw;
  std::unique_ptr<TZAMPort> Port;
};

TEST_F(GatewayCalls, OneCallPerRunAndWaitingRequestsAreDroppedAtTheirLimit) {
  TVoiceUnit d(Port.get(), 12, 2);
  d.AddParameter("SUBSCRIBIP0", "10.0.0.5");
  d.AddParameter("SUBSCRIBALIAS0", "disp");
  d.AddParameter("SUBSCRIBIP1", "10.0.0.6");
  d.ReadParameters();
  d.RequestVoice(1);
  d.RequestVoice(0);
  d.Touch();
  // Channel 1 asked first, but channels are served by their index and one call is placed per run:
  // channel 0 is connected and channel 1 has waited one run.
  d.ServeVoiceChannels();
  ASSERT_TRUE(Gw.WaitForRequests(2, 5000));
  EXPECT_EQ(Calls(), (Lines{"CALL disp@10.0.0.5 4*12*0 4*12*0"}));
  EXPECT_TRUE(d.VoiceChannels[0].Connected);
  EXPECT_TRUE(d.VoiceChannels[1].Requested);
  EXPECT_EQ(d.VoiceChannels[1].Waits, 1);
  EXPECT_EQ(d.Before, (std::vector<uint8_t>{0}));

  // the box reports the audio of the call: channel 1 waits
  Box.SetAudio(true);
  d.Touch();
  ASSERT_TRUE(d.IsAudioActive());
  // Runs 2 to 179 make 178 runs. Every fourth wait gives a busy signal, so 176 / 4 = 44 signals
  // are due by then.
  for (int run = 2; run < TH323Device::MaxWaits; ++run) d.ServeVoiceChannels();
  EXPECT_TRUE(d.VoiceChannels[1].Requested);
  EXPECT_EQ(d.Busy.size(), 44u);  // runs 4, 8, ... 176
  EXPECT_EQ(d.Busy.front(), 1);
  d.ServeVoiceChannels();  // the 180th run drops it
  EXPECT_FALSE(d.VoiceChannels[1].Requested);
  // 180 is a multiple of 4 as well, but the drop comes before the signal, so the count stays at
  // 44.
  EXPECT_EQ(d.Busy.size(), 44u);
  EXPECT_TRUE(d.VoiceChannels[0].Connected);

  // the audio ends: the call is over
  Box.SetAudio(false);
  d.Touch();
  d.ServeVoiceChannels();
  EXPECT_FALSE(d.IsAnyVoiceBusy());
  // The dropped request is not taken up again when the line becomes free.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(GatewayCalls, RefusedCallsSignalBusyOnlyForABusyGateway) {
  struct {
    const char* Reply;
    size_t Busy;
    const char* Error;
  } cases[] = {
      {"523 busy", 1, "specified ZAM is busy"},
      {"522 busy", 1, "gateway busy"},
      {"526 cleared", 1, "connection to remote endpoint cleared"},
      {"521 no ZAM", 0, "specified ZAM not exist"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    TLogCapture log;
    Gw.SetCallReply(c.Reply);
    TVoiceUnit d(Port.get(), 12, 1);
    d.AddParameter("SUBSCRIBIP", "10.0.0.5");
    d.ReadParameters();
    d.RequestVoice(0);
    d.ServeVoiceChannels();
    // There was a single serving run, so this signal comes from the refusal itself and not from
    // the count of waits.
    EXPECT_EQ(d.Busy.size(), c.Busy);
    EXPECT_FALSE(d.IsAnyVoiceBusy());
    EXPECT_EQ(Calls().back(), "CALL 10.0.0.5 4*12*0 4*12*0");
    EXPECT_TRUE(log.Contains(std::string("H323[12] ") + c.Error));
    EXPECT_TRUE(log.Contains("H323[12] Can't established voice connection, channel=0"));
    EXPECT_EQ(log.Count("H323[12] Busy signal for channel 0"), c.Busy);
  }
}

TEST_F(GatewayCalls, AFailedConnectIsLogged) {
  TLogCapture log;
  Gw.SetGreeting("500 go away");
  TVoiceUnit d(Port.get(), 12, 1);
  EXPECT_FALSE(d.DoOutCall(0));
  // After a wrong greeting no call is tried. The error does not stick: the same device connects
  // again below once the greeting is right.
  EXPECT_EQ(log.Texts(), (Lines{"H323[12] DoOutCall(): VoiceChannel: 0", "H323[12] unknown hux47gw answer"}));
  Gw.SetGreeting("220 ready");
  log.Clear();
  EXPECT_TRUE(d.DoOutCall(0));
  EXPECT_EQ(log.Texts(), (Lines{"H323[12] DoOutCall(): VoiceChannel: 0", "H323[12] Connected to control port hux47gw",
                                "H323[12] Audio mode started"}));
}

}  // namespace

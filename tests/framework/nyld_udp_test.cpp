#include "framework/line/nyld_udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/support/logger.h"
#include "framework/line/nyl_device.h"
#include "sim/fronts.h"
#include "sim/line/instrument.h"
#include "sim/line/nyld_udp_box.h"
#include "tests/support/hex_text.h"
#include "tests/support/stoppable_run.h"
#include "tests/support/udp_flood.h"
#include "tests/support/wait_for.h"

namespace {

class TTestInstrument : public TNYLDevice {
 public:
  using TNYLDevice::TNYLDevice;
};

// The device's wait for an answer: one the box gives may come late on a
// loaded machine, so that wait is long; one the box never gives takes the
// whole wait, so a test of silence makes it short.
constexpr uint16_t kAnsweredWaitMs = 5000;
constexpr uint16_t kSilentWaitMs = 50;

// A box over UDP on 127.0.0.41 around an instrument, and a device whose
// line goes through it.
struct UdpRig {
  explicit UdpRig(int Debug = 2) {
    Front.Start("127.0.0.41", 0);
    Dev.AddParameter("PORT", "udp:127.0.0.41:" + std::to_string(Front.Port()));
    Dev.AddParameter("DEBUG", Debug);
    Dev.ReadParameters();
    U = Dev.UDPBox;
    U->AnswerTimeout = kAnsweredWaitMs;
  }
  // A log line of the device.
  std::string Me(const std::string& Msg) const {
    return "NONE [127.0.0.41:" + std::to_string(Front.Port()) + "] " + Msg;
  }
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    for (auto& r : Box.TakeRequests()) out.push_back(Hex(r));
    return out;
  }

  TLogCapture Log;
  TSimInstrument Meter;
  TSimNYLDUdpBox Box{Meter};
  TSimUdpFront Front{Box};
  TTestInstrument Dev{nullptr, 255, 1};
  TNYLDUDPDevice* U = nullptr;
};

std::vector<uint8_t> Counting(size_t N) {
  std::vector<uint8_t> v(N);
  for (size_t i = 0; i < N; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

}  // namespace

TEST(NYLDUDPDevice, CommandFrames) {
  UdpRig r;
  ASSERT_NE(r.U, nullptr);
  EXPECT_EQ(r.Dev.ProtocolID, "UDP");
  EXPECT_EQ(r.Dev.GetAddressText(), "127.0.0.41:" + std::to_string(r.Front.Port()));

  // a synchronized box: the data command goes alone
  r.U->Synchronized = true;
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_TRUE(r.Dev.SENDBLOCK(data, 3));
  EXPECT_EQ(r.Frames(), std::vector<std::string>{"50 FF FF FF FF FF FF 01 00 00 03 01 02 03 AC"});
  EXPECT_TRUE(r.Log.Contains(r.Me("send: cmd:80 ID:1 Adr:0 Len:3  recv: cmd:80 ID:1 Len:8")));
  EXPECT_EQ(r.U->PacketNumber, 1);

  // the line mode goes in a reset; the packets start again at 0
  ASSERT_TRUE(r.Dev.SetMode(0x45, 8, 2));
  EXPECT_EQ(r.Meter.LineEvents().back(), "9600 8O2");
  EXPECT_EQ(r.U->PacketNumber, 0);
  EXPECT_TRUE(r.U->Synchronized);
  ASSERT_TRUE(r.Dev.SetControlLines(true));
  EXPECT_TRUE(r.Meter.ControlLines());
  ASSERT_TRUE(r.Dev.SetControlLines(false));
  EXPECT_FALSE(r.Meter.ControlLines());
  EXPECT_EQ(r.Frames(),
            (std::vector<std::string>{"42 FF FF FF FF FF FF 02 00 00 06 8A 02 FF 01 01 00 2F",
                                      "54 FF FF FF FF FF FF 00 00 01 B1 00", "54 FF FF FF FF FF FF 00 00 01 B0 01"}));
  EXPECT_EQ(r.U->RequestID, 2);  // the control output is no command
}

TEST(NYLDUDPDevice, SendCutsPiecesAndReceivesTheEcho) {
  UdpRig r;
  r.Meter.SetEcho(true);
  const auto out = Counting(500);
  ASSERT_TRUE(r.Dev.SENDBLOCK(out.data(), 500));
  auto frames = r.Box.TakeRequests();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(Hex(frames[0]), "42 FF FF FF FF FF FF 01 00 00 00 C3");  // the first data command resets first
  const size_t pieces[3] = {244, 244, 12};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& f = frames[1 + i];
    ASSERT_EQ(f.size(), pieces[i] + 12);
    EXPECT_EQ(f[0], 'P');
    EXPECT_EQ(f[7], i + 2);            // the request ID
    EXPECT_EQ(f[8] | (f[9] << 8), i);  // the packet number
    EXPECT_EQ(f[10], pieces[i]);
    EXPECT_EQ(f[11], out[static_cast<size_t>(i) * 244]);
  }
  EXPECT_EQ(r.U->PacketNumber, 3);
  EXPECT_EQ(r.U->BufCount, 500);

  std::vector<uint8_t> in(500);
  ASSERT_TRUE(r.Dev.RECIVEBLOCK(in.data(), 500, 1000));
  EXPECT_EQ(in, out);
  EXPECT_EQ(r.U->BufCount, 0);

  // a good reset sets the packets back; a byte waiting comes with a data command
  ASSERT_TRUE(r.Dev.Purge());
  EXPECT_EQ(r.U->PacketNumber, 0);
  ASSERT_TRUE(r.Dev.SendByte(0x55));
  uint8_t b = 0;
  ASSERT_TRUE(r.Dev.ReceiveByte(b));
  EXPECT_EQ(b, 0x55);
  int32_t n = -1;
  ASSERT_TRUE(r.Dev.WaitingData(n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(r.Dev.ReceiveByte(b));  // nothing came
  frames = r.Box.TakeRequests();
  ASSERT_EQ(frames.size(), 4u);  // the echo came with the byte's own data command
  EXPECT_EQ(frames[0][0], 'B');
  EXPECT_EQ(Hex(frames[1]), "50 FF FF FF FF FF FF 06 00 00 01 55 5A");

  // a block of 0 bytes sends nothing
  EXPECT_TRUE(r.U->ReceiveBlock(in.data(), 0, 1000));
  EXPECT_TRUE(r.Dev.RECIVEBLOCK(in.data(), 0, 1000));
  EXPECT_TRUE(r.Box.TakeRequests().empty());
  // a line that stays silent ends the block at its time limit
  EXPECT_FALSE(r.Dev.RECIVEBLOCK(in.data(), 1, 30));
}

TEST(NYLDUDPDevice, RefusedAnswers) {
  struct Case {
    const char* Name;
    TSimFault Fault;
    std::string Logged;
    uint16_t Packet;  // the box took the data of a well-formed answer
  };
  const Case cases[] = {
      {"dropped", {TSimFaultKind::Silence}, "ExecCommand():Connection timed out", 0},
      {"wrong ID", {TSimFaultKind::WrongSequence, 7}, "ExecCommand():incorrect value ID: 7, must been: 8", 0},
      {"wrong command",
       {TSimFaultKind::Model, 0, 0, 1, TSimNYLDUdpBox::kWrongCommand},
       "ExecCommand():unexpected value Type: 81, must been: 80",
       0},
      {"bad sum", {TSimFaultKind::BadCheck}, "ExecCommand():invalid checksum", 0},
      {"line count past the answer",
       {TSimFaultKind::Model, 200, 0, 1, TSimNYLDUdpBox::kOversizeCount},
       "ExecCommand():line byte count 200 exceeds the answer of 20 bytes, refused",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UdpRig r;
    r.Meter.Expect({'R'}, Counting(12));
    r.U->Synchronized = true;
    r.U->RequestID = 7;
    r.Box.Inject(c.Fault);
    if (c.Fault.Kind == TSimFaultKind::Silence) r.U->AnswerTimeout = kSilentWaitMs;
    const uint8_t req = 'R';
    EXPECT_FALSE(r.Dev.SENDBLOCK(&req, 1));
    r.U->AnswerTimeout = kAnsweredWaitMs;
    EXPECT_TRUE(r.Log.Contains(r.Me(c.Logged)));
    EXPECT_TRUE(r.Log.Contains(r.Me("can't send data")));
    EXPECT_EQ(r.Dev.GetErrorCount(), 1);
    EXPECT_EQ(r.U->WindowFailures, 1);
    EXPECT_EQ(r.U->BufCount, 0);  // nothing of a refused answer is kept
    EXPECT_EQ(r.U->PacketNumber, c.Packet);
    // the next command goes through
    EXPECT_TRUE(r.Dev.Purge());
    EXPECT_EQ(r.Dev.GetErrorCount(), 1);
  }

  // these messages are DEBUG 2 only
  UdpRig quiet(1);
  quiet.U->Synchronized = true;
  quiet.U->RequestID = 7;
  quiet.Box.Inject(TSimFaultKind::WrongSequence, 7);
  int32_t n = 0;
  EXPECT_FALSE(quiet.Dev.WaitingData(n));
  EXPECT_FALSE(quiet.Log.Contains(quiet.Me("ExecCommand():incorrect value ID: 7, must been: 8")));
  EXPECT_EQ(quiet.Dev.GetErrorCount(), 1);
}

TEST(NYLDUDPDevice, QualityWindow) {
  UdpRig r;
  r.U->Synchronized = true;
  EXPECT_EQ(r.Dev.GetQuality(0), 0);  // no command yet
  int32_t n = 0;
  for (int i = 0; i < 30; ++i) {
    const bool silent = i % 5 == 0;
    if (silent) r.Box.Inject(TSimFaultKind::Silence);
    r.U->AnswerTimeout = silent ? kSilentWaitMs : kAnsweredWaitMs;
    EXPECT_EQ(r.Dev.WaitingData(n), !silent) << i;
  }
  r.U->AnswerTimeout = kAnsweredWaitMs;
  EXPECT_EQ(r.U->WindowExchanges, 30);
  EXPECT_EQ(r.U->WindowFailures, 6);
  EXPECT_EQ(r.Dev.GetQuality(0), 80);
  ASSERT_TRUE(r.Dev.WaitingData(n));
  EXPECT_EQ(r.U->WindowExchanges, 11);
  EXPECT_EQ(r.U->WindowFailures, 2);
  EXPECT_EQ(r.Dev.GetQuality(0), 82);  // 100 - 18.2
  EXPECT_EQ(r.Dev.GetErrorCount(), 6);
}

TEST(NYLDUDPDevice, LocalBufferOverflow) {
  UdpRig r(1);
  r.Meter.SetEcho(true);
  const auto out = Counting(2060);
  ASSERT_TRUE(r.Dev.SENDBLOCK(out.data(), 2040));
  EXPECT_EQ(r.U->BufCount, 2040);
  EXPECT_FALSE(r.Log.Contains(r.Me("NYLDE: overflow of the local buffer")));
  ASSERT_TRUE(r.Dev.SENDBLOCK(out.data() + 2040, 20));
  EXPECT_EQ(r.U->BufCount, 2048);
  EXPECT_TRUE(r.Log.Contains(r.Me("NYLDE: overflow of the local buffer")));
  std::vector<uint8_t> in(2048);
  ASSERT_TRUE(r.Dev.RECIVEBLOCK(in.data(), 2048, 1000));
  EXPECT_EQ(in, std::vector<uint8_t>(out.begin(), out.begin() + 2048));
}

TEST(NYLDUDPDevice, AddressTextIsTheSocketsRemoteAddress) {
  // A host name shows as the address the socket is connected to.
  TLogCapture log;
  TTestInstrument d(nullptr, 255, 1);
  d.AddParameter("PORT", "udp:localhost:1040");
  d.AddParameter("DEBUG", 1);
  d.ReadParameters();
  ASSERT_NE(d.UDPBox, nullptr);
  EXPECT_EQ(d.GetAddressText(), "127.0.0.1:1040");
  d.DebugLog("x");
  EXPECT_TRUE(log.Contains("NONE [127.0.0.1:1040] x"));
}

TEST(NYLDUDPDevice, WithoutSocketEveryOperationFails) {
  TTestInstrument d(nullptr, 255, 1);
  d.AddParameter("PORT", "udp:nonexistent.invalid:1040");  // a host that is not found
  d.ReadParameters();
  EXPECT_EQ(d.ProtocolID, "UDP");
  ASSERT_NE(d.UDPBox, nullptr);
  EXPECT_EQ(d.GetAddressText(), "");
  uint8_t b = 1;
  int32_t n = 0;
  EXPECT_FALSE(d.SendByte(b));
  EXPECT_FALSE(d.ReceiveByte(b));
  EXPECT_FALSE(d.RECIVEBLOCK(&b, 1, 10));
  EXPECT_FALSE(d.WaitingData(n));
  EXPECT_FALSE(d.Purge());
  EXPECT_FALSE(d.SetMode(5, 8, 1));
  EXPECT_FALSE(d.SetControlLines(true));
  EXPECT_GT(d.GetErrorCount(), 0);
  EXPECT_EQ(d.GetQuality(0), 0);
}

// A box that answers every command with empty datagrams, without end: a
// command waits for its answer no longer than the answer wait, and a stop
// request ends it. A command that is still held is let go by ending the
// flood.
TEST(NYLDUDPDevice, EmptyDatagramsWithoutEndHoldACommandNoLongerThanItsWaitOrTheStop) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop request" : "answer wait");
    auto flood = std::make_unique<TUdpFlood>("127.0.0.42", std::vector<uint8_t>{});
    TTestInstrument d(nullptr, 255, 1);
    d.AddParameter("PORT", "udp:127.0.0.42:" + std::to_string(flood->Port()));
    d.ReadParameters();
    ASSERT_NE(d.UDPBox, nullptr);
    d.UDPBox->Synchronized = true;  // the data command goes alone
    TStoppableRun run;
    d.SetThread(&run);
    std::atomic<bool> sent{true};
    run.Start([&] { sent = d.SendString("x"); });
    EXPECT_TRUE(WaitFor([&] { return flood->Sent() > 1000; }, 10000));
    if (stop) run.Stop();
    const bool ended = run.WaitEnd(stop ? 5000 : 10000);  // the answer wait is 1 s
    flood.reset();
    ASSERT_TRUE(run.WaitEnd(60000));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(sent);
    d.SetThread(nullptr);
  }
}

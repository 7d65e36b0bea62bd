#include "framework/line/modbus_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "sim/line/modbus_slave.h"
#include "sim/line/nyl_inproc.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The least a Modbus instrument driver is: the base with its line.
class TTestModbus : public TModBusDevice {
 public:
  using TModBusDevice::TModBusDevice;
};

struct TStopFlag : IPollingThread {
  bool Stop = false;
  bool Terminated() const override { return Stop; }
};

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }

Bytes Join(const std::vector<Bytes>& Parts) {
  Bytes all;
  for (const Bytes& p : Parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A master and a slave holding 1234h, 5678h from register 0, in-process on
// fake time.
struct ModbusRig {
  explicit ModbusRig(bool Ascii = false) {
    Slave.SetASCII(Ascii);
    Slave.SetHolding(0, {0x1234, 0x5678});
    Slave.SetInput(9, {0xABCD});
    Slave.SetDiscrete(0, {true, false, true});
    Dev.Debug = 1;
    Dev.SetFrameMode(Ascii ? TModBusDevice::fmASCII : TModBusDevice::fmRTU);
    Dev.SetTransport(std::make_unique<TSimNYLLine>(Slave), TNYLDevice::trInProcess);
    Dev.SetThread(&Stop);
  }
  // A line of the master's debug log.
  std::string Line(const std::string& Text) const { return "MODB[" + Dev.GetAddressText() + "] " + Text; }
  TFakeClock Clock;
  TClockGuard Guard{&Clock};
  TSimModbusSlave Slave;
  TTestModbus Dev{nullptr, 255, 1};
  TStopFlag Stop;
  TLogCapture Log;
};

}  // namespace

TEST(ModbusDevice, Construction) {
  TTestModbus d(nullptr, 255, 1);
  EXPECT_EQ(d.DeviceID, "MODB");
  EXPECT_EQ(d.FrameMode, TModBusDevice::fmRTU);
  EXPECT_EQ(d.SlaveAddress, 1);
  EXPECT_EQ(d.RetryCount, 1);
  EXPECT_EQ(d.FirstWait, 1);
  EXPECT_EQ(d.ByteWait, 40);
  EXPECT_EQ(d.LastError, 0);
  d.AddParameter("USEASCII", true);
  d.ReadParameters();
  EXPECT_EQ(d.FrameMode, TModBusDevice::fmASCII);
}

TEST(ModbusDevice, ModbusLRC) {
  const Bytes pdu = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xFA};
  EXPECT_EQ(TModBusDevice::ModbusLRC(pdu.data(), 6), 0xFA);
  EXPECT_EQ(TModBusDevice::ModbusLRC(pdu.data(), 7), 0x00);
  EXPECT_EQ(TModBusDevice::ModbusLRC(pdu.data(), 0), 0x00);
}

TEST(ModbusDevice, RegisterReferences) {
  struct Case {
    const char* Spec;
    bool Ok;
    uint16_t Reg;
    uint8_t Fn;
  } cases[] = {
      {"40001", true, 0, 3},  {"400001", true, 0, 3}, {"40010", true, 9, 3},      {"30010", true, 9, 4},
      {"10001", true, 0, 2},  {"4x", true, 0, 3},     {"465536", true, 65535, 3}, {"00001", false, 7, 9},
      {"20001", false, 7, 9}, {"", false, 7, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Spec);
    uint16_t reg = 7;
    uint8_t fn = 9;
    EXPECT_EQ(TModBusDevice::ParseRegisterSpec(c.Spec, reg, fn), c.Ok);
    EXPECT_EQ(reg, c.Reg);
    EXPECT_EQ(fn, c.Fn);
  }
}

// Both framings send the same read and take the slave's registers.
TEST(ModbusDevice, ReadsRegistersInBothFramings) {
  struct Case {
    bool Ascii;
    const char* Spec;
    uint16_t Count;
    Bytes Request;
    Bytes Data;
  } cases[] = {
      {false, "40001", 2, {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}, {0x12, 0x34, 0x56, 0x78}},
      {false, "400001", 2, {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}, {0x12, 0x34, 0x56, 0x78}},
      {true, "40001", 2, Text(":010300000002FA\r\n"), {0x12, 0x34, 0x56, 0x78}},
      {true, "30010", 1, Text(":010400090001F1\r\n"), {0xAB, 0xCD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Ascii ? "ASCII " : "RTU ") + c.Spec);
    ModbusRig r(c.Ascii);
    Bytes buf(2 * c.Count, 0);
    ASSERT_TRUE(r.Dev.ReadRegisters(buf.data(), c.Spec, c.Count));
    EXPECT_EQ(r.Slave.Requests(), std::vector<Bytes>{c.Request});
    EXPECT_EQ(buf, c.Data);
    EXPECT_EQ(r.Dev.LastError, 0);
  }
}

// Discrete inputs answer one byte per eight inputs, the first input in the
// lowest bit; the rest of the caller's buffer is left alone.
TEST(ModbusDevice, ReadsDiscreteInputsAsBits) {
  struct Case {
    bool Ascii;
    uint16_t Count;
    Bytes Request;
    Bytes Data;
  } cases[] = {
      {false, 3, {0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0x38, 0x0B}, {0x05, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {true, 3, Text(":010200000003FA\r\n"), {0x05, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {false, 10, {0x01, 0x02, 0x00, 0x00, 0x00, 0x0A, 0xF8, 0x0D}, {0x05, 0x02}},
      {true, 10, Text(":01020000000AF3\r\n"), {0x05, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Ascii ? "ASCII " : "RTU ") << c.Count);
    ModbusRig r(c.Ascii);
    r.Slave.SetDiscrete(3, {false, false, false, false, false, false, true, true});
    Bytes buf(2 * c.Count, 0xEE);
    ASSERT_TRUE(r.Dev.ReadRegisters(buf.data(), "10001", c.Count));
    EXPECT_EQ(r.Slave.Requests(), std::vector<Bytes>{c.Request});
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.Data.size())), c.Data);
  }
}

TEST(ModbusDevice, RTUReadTakesExactlyNineBytes) {
  ModbusRig r;
  Bytes buf(4);
  r.Slave.Inject(TSimFaultKind::Truncate, 8);
  EXPECT_FALSE(r.Dev.ReadRegisters(buf.data(), "40001", 2));
  EXPECT_EQ(r.Dev.LastError, 2);
  // A byte more than the answer: the answer is refused (it may be another
  // request's, come late), and the byte is purged before the next request.
  r.Slave.Inject(TSimFaultKind::Extra, 1);
  EXPECT_FALSE(r.Dev.ReadRegisters(buf.data(), "40001", 2));
  EXPECT_TRUE(r.Dev.ReadRegisters(buf.data(), "40002", 1));
  EXPECT_EQ(buf[0], 0x56);
}

// Answers the master must not take, and others (slow ones, ones whose
// address, function or byte count are not the request's) it must.
TEST(ModbusDevice, Answers) {
  enum TSetup { None, Fault, Script };
  struct Case {
    const char* Name;
    bool Ascii;
    TSetup Setup;
    TSimFault F;
    Bytes Answer;  // Script: the answer PDU, framed by the slave
    bool Ok;
    uint8_t LastError;
    const char* Line;  // "" no line from the master
  } cases[] = {
      {"RTU exception", false, Fault, {TSimFaultKind::ErrorAnswer, 2}, {}, false, 2, "answer with error code:2"},
      {"ASCII short exception", true, Fault, {TSimFaultKind::ErrorAnswer, 2}, {}, false, 2, ""},
      {"ASCII exception of the right length", true, Script, {}, {1, 0x83, 2, 0, 0, 0, 0}, false, 3, ""},
      {"ASCII missing character",
       true,
       Fault,
       {TSimFaultKind::Model, 0, 0, 1, TSimModbusSlave::MissingChar},
       {},
       false,
       2,
       ""},
      {"RTU missing byte",
       false,
       Fault,
       {TSimFaultKind::Model, 0, 0, 1, TSimModbusSlave::MissingChar},
       {},
       false,
       2,
       ""},
      {"RTU bad CRC", false, Fault, {TSimFaultKind::BadCheck}, {}, false, 2, "bad check sum"},
      {"ASCII bad LRC", true, Fault, {TSimFaultKind::BadCheck}, {}, false, 2, ""},
      // the slave address, the function (but for its bit 7) and the byte
      // count are not compared with the request: such answers are taken
      {"RTU slave 2", false, Script, {}, {2, 3, 4, 0x12, 0x34, 0x56, 0x78}, true, 0, ""},
      {"ASCII slave 2", true, Script, {}, {2, 3, 4, 0x12, 0x34, 0x56, 0x78}, true, 0, ""},
      {"RTU other function", false, Script, {}, {1, 4, 4, 0x12, 0x34, 0x56, 0x78}, true, 0, ""},
      {"RTU exception of slave 2", false, Script, {}, {2, 0x84, 2}, false, 2, "answer with error code:2"},
      {"RTU wrong byte count", false, Script, {}, {1, 3, 6, 0x12, 0x34, 0x56, 0x78}, true, 0, ""},
      {"ASCII wrong byte count", true, Script, {}, {1, 3, 2, 0x12, 0x34, 0x56, 0x78}, true, 0, ""},
      {"RTU slow bytes", false, Fault, {TSimFaultKind::Split, 4, 150}, {}, true, 0, ""},
      {"RTU too slow", false, Fault, {TSimFaultKind::Split, 4, 250}, {}, false, 2, ""},
      {"ASCII slow bytes", true, Fault, {TSimFaultKind::Split, 9, 300}, {}, true, 0, ""},
      {"RTU late", false, Fault, {TSimFaultKind::Delay, 200}, {}, false, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ModbusRig r(c.Ascii);
    if (c.Setup == Fault) r.Slave.Inject(c.F);
    if (c.Setup == Script) r.Slave.Expect(r.Slave.Frame({1, 3, 0, 0, 0, 2}), r.Slave.Frame(c.Answer));
    Bytes buf(4, 0);
    EXPECT_EQ(r.Dev.ReadRegisters(buf.data(), "40001", 2), c.Ok);
    EXPECT_EQ(r.Dev.LastError, c.LastError);
    EXPECT_EQ(r.Slave.Requests().size(), 1u);
    if (c.Ok) {
      EXPECT_EQ(buf, (Bytes{0x12, 0x34, 0x56, 0x78}));
    }
    EXPECT_EQ(r.Log.Texts(), *c.Line ? std::vector<std::string>{r.Line(c.Line)} : std::vector<std::string>{});
  }
}

TEST(ModbusDevice, RetriesASilentSlaveUnlessStopped) {
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii);
    ModbusRig r(ascii);
    r.Dev.SetRetryCount(3);
    r.Slave.Inject(TSimFaultKind::Silence, 0, 0, -1);
    Bytes buf(4);
    EXPECT_FALSE(r.Dev.ReadRegisters(buf.data(), "40001", 2));
    EXPECT_EQ(r.Slave.TakeRequests().size(), 3u);
    EXPECT_EQ(r.Dev.LastError, 2);

    r.Stop.Stop = true;
    EXPECT_FALSE(r.Dev.ReadRegisters(buf.data(), "40001", 2));
    EXPECT_EQ(r.Slave.TakeRequests().size(), 1u);

    r.Stop.Stop = false;
    r.Slave.ClearFaults();
    r.Dev.SetRetryCount(0);  // still one attempt
    EXPECT_TRUE(r.Dev.ReadRegisters(buf.data(), "40001", 2));
    // once: only the same request's answers are in doubt, and a late one of
    // them answers the same question
    EXPECT_EQ(r.Slave.TakeRequests().size(), 1u);
    EXPECT_EQ(r.Dev.LastError, 2);  // a success does not clear it
  }
}

TEST(ModbusDevice, RetriesUntilAnswered) {
  ModbusRig r;
  r.Dev.SetRetryCount(3);
  r.Slave.Inject(TSimFaultKind::Silence, 0, 0, 2);
  Bytes buf(4);
  EXPECT_TRUE(r.Dev.ReadRegisters(buf.data(), "40002", 1));
  // two silent attempts and the answered one, the same request each time
  EXPECT_EQ(r.Slave.Requests().size(), 3u);
  EXPECT_EQ(buf[0], 0x56);
  EXPECT_EQ(buf[1], 0x78);
}

// An answer names nothing of its request: a read of other registers goes
// out only once the answers given up have come or passed, so that a late
// answer of the same shape is never taken for its own. Late answers that
// come together settle as many given-up requests as they hold whole frames,
// so the read waits for them to come, not for their outstanding time.
TEST(ModbusDevice, ARequestWaitsForAnotherRequestsAnswersInDoubt) {
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii);
    ModbusRig r(ascii);
    r.Dev.SetRetryCount(3);
    TSimFault held;
    held.Kind = TSimFaultKind::Delay;
    // past the three attempts' waits (RTU 81 ms each, ASCII 601 ms); the
    // two repeats queue behind it
    held.Param = ascii ? 5000 : 1000;
    r.Slave.Inject(held);
    Bytes buf(2);
    EXPECT_FALSE(r.Dev.ReadRegisters(buf.data(), "40001", 1));
    EXPECT_EQ(r.Slave.TakeRequests().size(), 3u);
    const uint64_t failed = r.Clock.MonoMs();
    EXPECT_TRUE(r.Dev.ReadRegisters(buf.data(), "40002", 1));
    EXPECT_EQ(buf, (Bytes{0x56, 0x78}));
    EXPECT_EQ(r.Slave.TakeRequests().size(), 1u);
    // once the held answers have come (the hold from the first send), long
    // before the outstanding time of the repeats given up
    EXPECT_LT(r.Clock.MonoMs() - failed, static_cast<uint64_t>(held.Param));
  }
}

TEST(ModbusDevice, CountsTheWholeAnswersOfALateLump) {
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii);
    const int32_t mode = ascii ? TModBusDevice::fmASCII : TModBusDevice::fmRTU;
    TSimModbusSlave slave;
    slave.SetASCII(ascii);
    const Bytes a = slave.Frame({0x5B, 0x43, 0x58, 0x12, 0x34}), b = slave.Frame({0x5B, 0x84, 0x02});
    // RTU: its CRC is A9 00, which makes the CRC over it 0 a byte early too
    const Bytes z = slave.Frame({0x5F, 0x43, 0x5E, 0x64, 0x11, 0xB3, 0x56});
    Bytes bad = a;
    bad[bad.size() - 3] ^= 1;  // RTU: the CRC's low byte; ASCII: the LRC's second digit
    const struct {
      const char* Name;
      Bytes Lump;
      size_t Whole;
    } cases[] = {
        {"none", {}, 0},
        {"one", a, 1},
        {"two and an exception", Join({a, a, b}), 3},
        {"two whose CRC ends in 0", Join({z, z}), 2},
        {"one and part of one", Join({a, Bytes(b.begin(), b.end() - 1)}), 1},
        {"a damaged one first", Join({bad, a}), 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      EXPECT_EQ(TModBusDevice::WholeAnswers(mode, c.Lump.data(), c.Lump.size()), c.Whole);
    }
  }
}

TEST(ModbusDevice, RequestsThatAreNotSent) {
  struct Case {
    const char* Name;
    bool Ascii;
    const char* Spec;
    uint16_t Count;
    int32_t FrameMode;
  } cases[] = {
      {"126 registers", false, "40001", 126, TModBusDevice::fmRTU},
      {"coil reference", false, "00001", 1, TModBusDevice::fmRTU},
      {"empty reference", true, "", 1, TModBusDevice::fmASCII},
      {"no framing", false, "40001", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ModbusRig r(c.Ascii);
    r.Dev.SetRetryCount(3);
    r.Dev.SetFrameMode(c.FrameMode);
    Bytes buf(2 * c.Count + 8, 0xEE);
    EXPECT_FALSE(r.Dev.ReadRegisters(buf.data(), c.Spec, c.Count));
    EXPECT_EQ(r.Dev.LastError, 1);
    EXPECT_TRUE(r.Slave.Requests().empty());
    EXPECT_EQ(buf, Bytes(2 * c.Count + 8, 0xEE));
  }
  // 125 registers are the most one read asks for.
  ModbusRig r;
  std::vector<uint16_t> regs(125);
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(i * 3);
  r.Slave.SetHolding(0, regs);
  Bytes buf(250);
  ASSERT_TRUE(r.Dev.ReadRegisters(buf.data(), "40001", 125));
  EXPECT_EQ(buf[248], 0x01);
  EXPECT_EQ(buf[249], 0x74);  // 124 x 3
}

TEST(ModbusDevice, UserRequest) {
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii);
    ModbusRig r(ascii);
    r.Dev.SetSlaveAddress(7);
    r.Slave.SetAddress(7);
    r.Slave.SetUserAnswer({0xAA, 0xBB, 0xCC});
    const Bytes data = {0x10, 0x20};
    Bytes ans(3 + 4, 0);
    ASSERT_TRUE(r.Dev.UserRequest(data.data(), 2, 3, ans.data()));
    EXPECT_EQ(r.Slave.TakeRequests(), std::vector<Bytes>{r.Slave.Frame({7, 0x41, 0x10, 0x20})});
    // the whole frame, its address and function as the slave put them
    EXPECT_EQ(Bytes(ans.begin(), ans.begin() + 5), (Bytes{7 ^ 0x5A, 0x41 ^ 0x40, 0xAA, 0xBB, 0xCC}));

    // Retried even while the thread is being stopped.
    r.Stop.Stop = true;
    r.Dev.SetRetryCount(2);
    r.Slave.Inject(TSimFaultKind::Silence, 0, 0, -1);
    EXPECT_FALSE(r.Dev.UserRequest(data.data(), 2, 3, ans.data()));
    EXPECT_EQ(r.Slave.TakeRequests().size(), 2u);
    EXPECT_EQ(r.Dev.LastError, 2);
  }
}

TEST(ModbusDevice, AnExceptionNeverOverrunsAShortAnswerBuffer) {
  ModbusRig r;
  r.Slave.Inject(TSimFaultKind::ErrorAnswer, 1);
  Bytes ans(4 + 2, 0xEE);  // room for no data bytes, and two guard bytes
  EXPECT_FALSE(r.Dev.UserRequestOnce(nullptr, 0, 0, ans.data()));
  EXPECT_EQ(ans[4], 0xEE);
  EXPECT_EQ(ans[5], 0xEE);
  EXPECT_EQ(r.Log.Texts(), std::vector<std::string>{r.Line("answer with error code:1")});
}

TEST(ModbusDevice, ASCIIRequestsAreAtMost255Characters) {
  ModbusRig r(true);
  r.Slave.SetUserAnswer({});
  Bytes data(124, 0x11), ans(8);
  EXPECT_FALSE(r.Dev.UserRequestOnce(data.data(), 124, 0, ans.data()));
  EXPECT_EQ(r.Dev.LastError, 1);
  EXPECT_TRUE(r.Slave.Requests().empty());
  EXPECT_TRUE(r.Dev.UserRequestOnce(data.data(), 123, 0, ans.data()));
  ASSERT_EQ(r.Slave.Requests().size(), 1u);
  EXPECT_EQ(r.Slave.Requests()[0].size(), 255u);
}

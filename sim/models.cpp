#include "sim/models.h"

#include "platform/rtl/datetime.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/units/fuz_unit.h"
#include "sim/bus/units/heql_unit.h"
#include "sim/bus/units/jix_unit.h"
#include "sim/bus/units/jors_unit.h"
#include "sim/bus/units/yem_unit.h"
#include "sim/gateway_sim.h"
#include "sim/line/apc_ups.h"
#include "sim/line/ee800x.h"
#include "sim/line/km5_meter.h"
#include "sim/line/kuvk_unit.h"
#include "sim/line/mercury200.h"
#include "sim/line/mercury230.h"
#include "sim/line/modbus_slave.h"
#include "sim/line/nyld_tcp_box.h"
#include "sim/line/nyld_udp_box.h"
#include "sim/line/psc_meter.h"
#include "sim/line/pulsar.h"
#include "sim/line/q1_ups.h"
#include "sim/line/spt_meter.h"
#include "sim/line/tem106_meter.h"
#include "sim/line/ts30_meter.h"
#include "sim/line/vkt7_meter.h"
#include "sim/net/jore_unit.h"
#include "sim/net/nuf2_unit.h"
#include "sim/vq_server.h"

namespace {

// The line behind a converter box: an instrument that echoes every byte.
class TSimEchoLine : public TSimInstrument {
 public:
  TSimEchoLine() { SetEcho(true); }
};

// The box over UDP with its own echoing line.
class TSimEchoUdpBox : public TSimNYLDUdpBox {
 public:
  TSimEchoUdpBox() : TSimNYLDUdpBox(FEcho) {}

 private:
  TSimEchoLine FEcho;
};

// Pump, fan and gas units 5 and 7 on the line of a converter box over UDP.
// Unit 5 reports gas bit 0 and has signal bits 10 and 12 set, unit 7 gas
// bit 1 and signal bit 1; the outputs of both start at zero.
class TSimKUVKUdpBox : public TSimNYLDUdpBox {
 public:
  TSimKUVKUdpBox() : TSimNYLDUdpBox(FUnits) {
    FUnits.SetGas(5, 0x01);
    FUnits.SetSignal(5, 10, true);
    FUnits.SetSignal(5, 12, true);
    FUnits.SetGas(7, 0x02);
    FUnits.SetSignal(7, 1, true);
  }

 private:
  TSimKUVKUnits FUnits;
};

template <class T, auto... Args>
std::unique_ptr<TSimPeer> Make() {
  return std::make_unique<T>(Args...);
}

// The bus of the demo site: a framed box with a control unit at address 1,
// a lift unit at 2, a door unit at 3, a panel at 4, a small input unit at 5,
// a lift unit with one voice channel at 6 and a voice unit at 7. Framed:
// the Ethernet box, else the same bus behind a box on a serial line that
// speaks the plain protocol.
template <bool Framed>
std::unique_ptr<TSimPeer> MakeDemoBus() {
  auto box = std::make_unique<TSimBusBox>(Framed);
  box->AddModel<TSimYEMUnit>(1);
  box->AddModel<TSimHEQLUnit>(2);
  box->AddModel<TSimJORSUnit>(3);
  box->AddModel<TSimFUZUnit>(4);
  TSimBusUnit& xw = box->AddUnit(5);
  xw.Set(0xFF, 0xF8, 0x01, 0x01);  // version
  xw.Set(0x00, 0x02, 0x00, 0x05);  // inputs 0 and 2 set
  xw.Set(0x00, 0x01, 0x00, 0x00);
  box->AddModel<TSimJIXUnit>(6);
  box->AddModel<TSimJIXUnit>(7).Inputs2 = 0x10;  // the door's call button held
  return box;
}

// A bus where calls are placed: a control unit at address 1 and a voice
// unit at 7 whose call button is held, so that a voice device that places
// calls asks the gateway program for one at every poll.
std::unique_ptr<TSimPeer> MakeCallBus() {
  auto box = std::make_unique<TSimBusBox>(true);
  box->AddModel<TSimYEMUnit>(1);
  box->AddModel<TSimJIXUnit>(7).Inputs = 0x10;
  return box;
}

// A Modbus slave at address 1 with holding and input registers 0 .. 99
// holding their own numbers and discrete inputs 0 .. 15 set on even numbers.
template <bool Ascii>
std::unique_ptr<TSimPeer> MakeModbusSlave() {
  auto slave = std::make_unique<TSimModbusSlave>();
  slave->SetASCII(Ascii);
  std::vector<uint16_t> regs(100);
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(i);
  slave->SetHolding(0, regs);
  slave->SetInput(0, regs);
  std::vector<bool> inputs(16);
  for (size_t i = 0; i < inputs.size(); i += 2) inputs[i] = true;
  slave->SetDiscrete(0, inputs);
  return slave;
}

// A line of three heat meters: a KM-5-4 at address 00012345h, a KM-5-6 at
// 00012346h and a PM-5 at 00020001h, each with running values, its clock on
// the host's, hour records of the last two days, day records of the last
// sixty days, month records of the last year and a few event-log entries.
std::unique_ptr<TSimPeer> MakeKM5Line() {
  auto line = std::make_unique<TSimKM5Line>();
  const TDateTime now = Now();
  const TDateTime today = static_cast<double>(static_cast<int64_t>(now));
  const TSimKM5Meter meters[] = {TSimKM5Meter::KM5(0x00012345, 4), TSimKM5Meter::KM5(0x00012346, 6),
                                 TSimKM5Meter::PM5(0x00020001)};
  for (size_t k = 0; k < std::size(meters); ++k) {
    TSimKM5Meter m = meters[k];
    const float base = static_cast<float>(k + 1);
    for (size_t i = 0; i < m.Current.size(); ++i) m.Current[i] = base * 10.0f + static_cast<float>(i) / 4.0f;
    for (size_t i = 0; i < m.Totals.size(); ++i) m.Totals[i] = base * 1000.0f + static_cast<float>(i) * 100.0f;
    m.Status = {0x00000001u, 0x00000000u};
    std::array<float, 14> v{};
    for (int h = 48; h >= 1; --h) {
      const TDateTime start = static_cast<double>(static_cast<int64_t>((now - h / 24.0) * 24.0)) / 24.0;
      for (size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i) + static_cast<float>(h) / 100.0f;
      m.AddRecord(TSimKM5Meter::kHour, start, m.IsPM5 ? 0 : m.TypeCode, v);
    }
    for (int d = 60; d >= 1; --d) {
      for (size_t i = 0; i < v.size(); ++i) v[i] = base * 24.0f + static_cast<float>(i) + static_cast<float>(d);
      m.AddRecord(TSimKM5Meter::kDay, today - d, m.IsPM5 ? 0 : m.TypeCode, v);
    }
    const TDateParts p = DecodeDateTime(now);
    for (int back = 12; back >= 1; --back) {
      const int month = (p.Year * 12 + p.Month - 1 - back);
      for (size_t i = 0; i < v.size(); ++i) v[i] = base * 720.0f + static_cast<float>(i + back);
      m.AddRecord(TSimKM5Meter::kMonth, EncodeDate(month / 12, month % 12 + 1, 1), m.IsPM5 ? 0 : m.TypeCode, v);
    }
    for (int e = 5; e >= 1; --e) m.AddEvent(static_cast<uint8_t>(e), static_cast<uint8_t>(k), now - e / 24.0);
    line->AddMeter(m);
  }
  return line;
}

// A line of two VKT-7 heat computers at addresses 1 and 2 (the second with
// one thermal system only), their clocks on the host's, with running values,
// hour records of the last three days and day records of the last thirty
// days except yesterday's (built from its hour records).
std::unique_ptr<TSimPeer> MakeVKT7Line() {
  auto line = std::make_unique<TSimVKT7Line>();
  const TDateTime now = Now();
  const TDateTime today = static_cast<double>(static_cast<int64_t>(now));
  for (uint8_t address : {uint8_t{1}, uint8_t{2}}) {
    TSimVKT7Meter m = TSimVKT7Meter::Standard(address, address == 1);
    m.Serial = address == 1 ? "00012345" : "00012346";
    const int systems = address == 1 ? 2 : 1;
    for (int s = 0; s < systems; ++s) {
      const uint16_t o = static_cast<uint16_t>(22 * s);
      m.Set(m.Current, o + 0, 7050 + 100 * address);  // t1, 70.50 C
      m.Set(m.Current, o + 1, 4520 + 100 * address);  // t2
      m.Set(m.Current, o + 9, 612);                   // p1
      m.Set(m.Current, o + 10, 405);                  // p2
      m.Set(m.CurrentTotals, o + 3, 123456 * address);
      m.Set(m.CurrentTotals, o + 4, 120000 * address);
      m.Set(m.CurrentTotals, o + 11, 98765);
    }
    for (int h = 72; h >= 1; --h) {
      const TDateTime start = static_cast<double>(static_cast<int64_t>((now - h / 24.0) * 24.0 + 1e-6)) / 24.0;
      TSimVKT7Meter::TValues& r = m.Hours[TSimVKT7Line::Key(start)];
      for (int s = 0; s < systems; ++s) {
        const uint16_t o = static_cast<uint16_t>(22 * s);
        r[o + 0] = {7000.0 + h, 0xC0};
        r[o + 1] = {4500.0 + h, 0xC0};
        r[o + 3] = {100.0 + h, 0xC0};
        r[o + 4] = {95.0 + h, 0xC0};
        r[o + 11] = {12.0, 0xC0};
      }
      r[77] = {static_cast<double>(h % 5 == 0 ? 0x2A : 0x20), 0xC0};
    }
    for (int d = 30; d >= 2; --d) {
      TSimVKT7Meter::TValues& r = m.Days[TSimVKT7Line::Key(today - d)];
      for (int s = 0; s < systems; ++s) {
        const uint16_t o = static_cast<uint16_t>(22 * s);
        r[o + 0] = {7000.0 + d, 0xC0};
        r[o + 1] = {4500.0 + d, 0xC0};
        r[o + 3] = {2400.0 + d, 0xC0};
        r[o + 4] = {2300.0 + d, 0xC0};
        r[o + 11] = {288.0, 0xC0};
      }
    }
    line->AddMeter(m);
  }
  return line;
}

// A line of Mercury 230 meters: a three-phase meter with clock at address
// 17 and a single-phase one without clock at 18, both with the password
// B7E2D94A0C61.
std::unique_ptr<TSimPeer> MakeMercuryLine() {
  auto line = std::make_unique<TSimMercury230>();
  line->AddMeter(TSimMercuryMeter::ThreePhase(17));
  line->AddMeter(TSimMercuryMeter::SinglePhaseNoClock(18));
  return line;
}

// TEM-106 heat meters at addresses 1 and 2 on one RS485 line, each with a
// supply-and-flow system and a dead-end hot water system, running values,
// its clock on the host's and day records of the last sixty days.
std::unique_ptr<TSimPeer> MakeTEM106Line() {
  auto line = std::make_unique<TSimTEM106Line>();
  const TDateTime today = static_cast<double>(static_cast<int64_t>(Now()));
  for (uint8_t a = 1; a <= 2; ++a) {
    TSimTEM106Meter m(a, 106000 + a);
    m.SetSystems({{2, 0x03, 0x03, 0x03}, {8, 0x04, 0x0C, 0x0C}});
    m.PutBytes(762, {3, 3, 3, 0, 0, 0});
    for (uint16_t k = 0; k < 6; ++k) {
      m.PutSingle(static_cast<uint16_t>(308 + 4 * k), 10.0f);  // upper flow limits, m3/h
      m.Memory[332 + k] = 100;
      m.Memory[1214 + k] = 4;
      m.PutShort(static_cast<uint16_t>(750 + 2 * k), 50);
    }
    for (uint16_t k = 0; k < 7; ++k) {
      m.PutSingle(static_cast<uint16_t>(512 + 4 * k), 70.0f - 10.0f * k + a);
      m.PutSingle(static_cast<uint16_t>(564 + 4 * k), 0.6f - 0.05f * k);
    }
    for (uint16_t k = 0; k < 12; ++k) m.PutSingle(static_cast<uint16_t>(648 + 4 * k), 1.5f + 0.25f * k);
    for (uint16_t k = 0; k < 6; ++k) {
      m.PutSingle(static_cast<uint16_t>(696 + 4 * k), 0.1f * (k + 1));
      m.SetTotal(768, k, 12000 * a + 100 * k, 0.5f);
      m.SetTotal(816, k, 11000 * a + 100 * k, 0.25f);
      m.SetTotal(864, k, 30000 * a + 10 * k, 0.75f);
    }
    for (uint16_t k = 0; k < 31; ++k) m.PutInt(static_cast<uint16_t>(1024 + 4 * k), 3600 * 24 * 100 + k);
    for (int d = 60; d >= 1; --d) {
      TSimTEM106Day day;
      day.Stamp = today - d + 1;
      day.Codes = {3, 3, 3, 0, 0, 0};
      for (size_t k = 0; k < 6; ++k) {
        day.VolumeInt[k] = 12000 * a - 200 * d;
        day.MassInt[k] = 11000 * a - 190 * d;
        day.EnergyInt[k] = 30000 * a - 50 * d;
        day.FlowValues[k] = 1.5f + 0.01f * static_cast<float>(d);
        day.Pressures[k] = 0.6f - 0.05f * static_cast<float>(k);
        for (auto& c : day.Counters) c[k] = 86400 * (100 - d);
      }
      for (size_t k = 0; k < 7; ++k) day.Temperatures[k] = 70.0f - 10.0f * static_cast<float>(k) + 0.1f * d;
      day.CommonTime = 86400 * (100 - d);
      m.WriteDay(day);
    }
    line->AddMeter(m);
  }
  return line;
}

// A line of EE800x meters: meter 17 under a load of 2.4 kW in tariff 1 and
// meter 18 under 0.6 kW in tariff 2.
std::unique_ptr<TSimPeer> MakeEE800xLine() {
  auto line = std::make_unique<TSimEE800x>();
  line->AddMeter(TSimEE800xMeter::Make(17, {123456, 65432, 100, 0}, 2.4, 0));
  line->AddMeter(TSimEE800xMeter::Make(18, {5000, 1200, 0, 0}, 0.6, 1));
  return line;
}

// A line of Mercury 200 meters at addresses 234567 and 234568.
std::unique_ptr<TSimPeer> MakeMercury200Line() {
  auto line = std::make_unique<TSimMercury200>();
  line->AddMeter(TSimMercury200Meter::Typical(234567));
  line->AddMeter(TSimMercury200Meter::Typical(234568));
  return line;
}

// A line of PSCh meters at addresses 5 and 7 with the password 59274.
std::unique_ptr<TSimPeer> MakePSCLine() {
  auto line = std::make_unique<TSimPSCLine>();
  line->AddMeter(TSimPSCMeter::Typical(5));
  line->AddMeter(TSimPSCMeter::Typical(7));
  return line;
}

// A line of two Pulsar concentrators, at addresses 12345678 and 5, with
// their clocks on the host's, modules that reported five minutes ago and
// day readings of every channel for the last 200 days.
std::unique_ptr<TSimPeer> MakePulsarLine() {
  auto line = std::make_unique<TSimPulsarLine>();
  const TDateTime today = static_cast<double>(static_cast<int64_t>(Now()));
  for (uint32_t address : {12345678u, 5u}) {
    TSimPulsarMeter m = TSimPulsarMeter::Flat(address);
    for (int c = 0; c < 16; ++c)
      for (int d = 200; d >= 0; --d)
        m.AddDay(c, today - d, m.Values[static_cast<size_t>(c)] - static_cast<float>(d) * 0.25f);
    line->AddMeter(m);
  }
  return line;
}

// An SPT943 heat computer with its clock on the host's and hour records of
// both thermal systems for the last two days.
std::unique_ptr<TSimPeer> MakeSPTLine() {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  const TDateTime hour = static_cast<double>(static_cast<int64_t>(Now() * 24.0)) / 24.0;
  for (int tv = 0; tv < 2; ++tv)
    for (int h = 48; h >= 1; --h) {
      std::vector<float> v;
      for (int i = 0; i < 16; ++i) v.push_back(static_cast<float>(tv * 100 + i) + static_cast<float>(h) / 100.0f);
      m.AddRecord(TSimSPTMeter::fnHour, tv, hour - (h - 1) / 24.0, 0, v);
    }
  return std::make_unique<TSimSPT>(m);
}

// A TS30 heat computer (model 3, system type A-2) with running values, its
// clock on the host's, hour records of the last two days, day records of the
// last sixty days and month records of the last year.
std::unique_ptr<TSimPeer> MakeTS30Line() {
  auto ts30 = std::make_unique<TSimTS30>();
  ts30->SetInputFloats(49170, {1.25f, 1.2f, 0.05f});
  ts30->SetInputFloats(49176, {1.3f, 1.25f, 0.05f});
  ts30->SetInputFloats(49222, {72.5f, 48.25f, 55.0f});
  ts30->SetInputLongs(32774, {12345678, 11987654, 456789});
  ts30->SetInputLongs(32780, {12600000, 12200000, 470000});
  ts30->SetInputLongs(32786, {31536000, 3600});
  ts30->SetInputFloats(49164, {1520.5f, 0, 80.25f});
  ts30->SetInputLongs(32768, {1520000000, 0, 80000000});
  ts30->SetInputFloats(49212, {0.5f, 0, 0.25f});
  const TDateTime now = Now();
  const TDateTime hour = static_cast<double>(static_cast<int64_t>(now * 24.0)) / 24.0;
  const TDateTime today = static_cast<double>(static_cast<int64_t>(now));
  TSimTS30Record rec;
  rec.Total = {1250, 1200, 50};
  rec.Temp = {7250, 4825, 5500};
  for (int h = 48; h >= 1; --h) {
    rec.Heat = {static_cast<uint32_t>(100000000 + h * 1000), 0, static_cast<uint32_t>(5000000 + h)};
    rec.Tnar = 3600;
    ts30->AddRecord(TSimTS30::kHour, hour - h / 24.0, rec);
  }
  for (int d = 60; d >= 1; --d) {
    rec.Heat = {static_cast<uint32_t>(2400000000u + d * 1000), 0, static_cast<uint32_t>(120000000 + d)};
    rec.Tnar = 86400;
    ts30->AddRecord(TSimTS30::kDay, today - d, rec);
  }
  const TDateParts p = DecodeDateTime(now);
  for (int back = 12; back >= 1; --back) {
    const int month = p.Year * 12 + p.Month - 1 - back;
    rec.Heat = {static_cast<uint32_t>(4000000000u - back * 1000), 0, static_cast<uint32_t>(360000000 + back)};
    rec.Tnar = 2592000;
    ts30->AddRecord(TSimTS30::kMonth, EncodeDate(month / 12, month % 12 + 1, 1), rec);
  }
  return ts30;
}

}  // namespace

const std::vector<TSimModelInfo>& SimModels() {
  static const std::vector<TSimModelInfo> models = {
      {"vq", TSimFrontKind::Tcp, Make<vqsim::TVQSimModel>, "upstream dispatch server"},
      {"bus", TSimFrontKind::Udp, Make<TSimBusBox, true>, "bus box, framed protocol (the Ethernet box)"},
      {"bus-plain", TSimFrontKind::Pty, Make<TSimBusBox, false>, "bus box, plain protocol (the serial box)"},
      {"gateway", TSimFrontKind::Tcp, Make<TSimGateway>, "gateway program hux47gw, control side"},
      {"nyld", TSimFrontKind::Tcp, Make<TSimEchoLine>, "converter box over TCP, its line (an echoing instrument)"},
      {"nyld-config", TSimFrontKind::Udp, Make<TSimNYLDConfig>, "converter box, configuration channel (port 1030)"},
      {"nyld-udp", TSimFrontKind::Udp, Make<TSimEchoUdpBox>, "converter box over UDP (port 1030), an echoing line"},
      {"modbus", TSimFrontKind::Pty, MakeModbusSlave<false>, "Modbus slave 1 on a serial line, RTU framing"},
      {"modbus-ascii", TSimFrontKind::Pty, MakeModbusSlave<true>, "Modbus slave 1 on a serial line, ASCII framing"},
      {"km5", TSimFrontKind::Tcp, MakeKM5Line,
       "KM-5 and PM-5 heat meters on one line (three meters), behind a converter box over TCP"},
      {"vkt7", TSimFrontKind::Tcp, MakeVKT7Line,
       "VKT-7 heat computers on one line (addresses 1 and 2), behind a converter box over TCP"},
      {"kuvk", TSimFrontKind::Udp, Make<TSimKUVKUdpBox>,
       "pump, fan and gas units 5 and 7 behind a converter box over UDP"},
      {"merc230", TSimFrontKind::Tcp, MakeMercuryLine,
       "converter box over TCP with Mercury 230 meters 17 (three-phase) and 18 (single-phase)"},
      {"tem106", TSimFrontKind::Tcp, MakeTEM106Line,
       "TEM-106 heat meters 1 and 2 on one RS485 line, behind a converter box over TCP"},
      {"ee800x", TSimFrontKind::Tcp, MakeEE800xLine,
       "converter box over TCP with EE800x meters 17 and 18 (under load)"},
      {"merc200", TSimFrontKind::Tcp, MakeMercury200Line,
       "converter box over TCP with Mercury 200 meters 234567 and 234568"},
      {"psc", TSimFrontKind::Tcp, MakePSCLine, "converter box over TCP with PSCh meters 5 and 7"},
      {"pulsar", TSimFrontKind::Tcp, MakePulsarLine,
       "converter box over TCP with Pulsar radio concentrators 12345678 and 5"},
      {"spt943", TSimFrontKind::Tcp, MakeSPTLine,
       "SPT943 heat computer (two thermal systems) behind a converter box over TCP"},
      {"apc", TSimFrontKind::Tcp, Make<TSimAPCUps>,
       "APC power supply (smart protocol) behind a converter box over TCP"},
      {"upsq1", TSimFrontKind::Tcp, Make<TSimQ1Ups>,
       "power supply with the Q1 status line behind a converter box over TCP"},
      {"ts30", TSimFrontKind::Tcp, MakeTS30Line,
       "TS30 heat computer (Modbus RTU, model 3) behind a converter box over TCP"},
      {"jore", TSimFrontKind::Udp, Make<TSimJOREUnit>, "network door controller JORE"},
      {"nuf2", TSimFrontKind::Udp, Make<TSimNUF2Unit>, "network door unit NUF2 with key store"},
      {"bus-demo", TSimFrontKind::Udp, MakeDemoBus<true>,
       "bus box of the demo site with lift, door, control and panel units"},
      {"bus-demo-plain", TSimFrontKind::Pty, MakeDemoBus<false>, "the bus of the demo site, plain protocol"},
      {"bus-call", TSimFrontKind::Udp, MakeCallBus, "bus box with a control unit and a voice unit calling"},
  };
  return models;
}

const TSimModelInfo* FindSimModel(const std::string& Name) {
  for (const auto& m : SimModels())
    if (Name == m.Name) return &m;
  return nullptr;
}

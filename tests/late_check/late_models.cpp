// The line drivers the late-answer checker runs: each against the simulated
// instrument kelva-sim serves for it (sim/models.cpp), with the units that
// instrument has, the parameters a site gives it and the channels of its
// values. A row per model key whose device talks over a serial line or a
// converter box; the checker fails when a line driver has none.
#include <optional>
#include <string>
#include <utility>

#include "sim/line/nyld_udp_box.h"
#include "sim/line/timed_source.h"
#include "sim/models.h"
#include "tests/late_check/late_check.h"
#include "tests/support/meter_rig.h"

namespace {

using TParams = std::vector<std::pair<std::string, Variant>>;

// The PERIOD of driver Key as a busy site gives it, so that the device is
// due at every pass of the line (kBusyPeriodMs, shorter than a model's
// StepMs), as the old rig polled: in minutes, for a meter list one round
// over its meters. None where the driver reads no PERIOD (VUQ51 and the
// KUVK keep their own: OwnPeriod) or polls every second by default (APC, UPSM); the
// QO20's least is 1.5 minutes. After a failed poll a driver keeps the
// longer period it sets itself.
std::optional<Variant> BusyPeriod(const std::string& Key) {
  if (Key == "VUQ" || Key == "KUVK" || Key == "APC" || Key == "UPSM") return std::nullopt;
  if (Key == "QO20") return Variant(1.5);
  return Variant(static_cast<double>(kBusyPeriodMs) / 60000.0);
}

// The rig of a model: kelva-sim's instrument Sim (the line inside its
// converter box over UDP where it has one) and the device Key on it,
// straight on the line or behind the converter box Box.
std::function<TLateRig()> OnSim(const char* Key, const char* Sim, TParams Params, bool Archives,
                                TLateBox Box = TLateBox::None) {
  return [=] {
    TLateRig r;
    const TSimModelInfo* info = FindSimModel(Sim);
    if (info == nullptr) return r;
    r.Owner = info->Create();
    if (auto* box = dynamic_cast<TSimNYLDUdpBox*>(r.Owner.get()))
      r.Line = &box->Line();
    else
      r.Line = dynamic_cast<TSimInstrument*>(r.Owner.get());
    if (r.Line == nullptr) return r;
    // An instrument that sends by itself pumps from a thread of real time in
    // kelva-sim: here time is the rig's fake clock, which that thread would
    // read after the rig is gone.
    if (auto* timed = dynamic_cast<TSimTimedSource*>(r.Line)) timed->StopRealTime();
    r.Box = Box;
    if (Box == TLateBox::Udp) {
      // the box kelva-sim serves it in, in process on the rig's clock
      r.UdpBox = std::make_unique<TUdpBoxRig>(Key, *r.Line, TFront::InProcDatagram);
      r.Rig = &r.UdpBox->Rig;
    } else {
      r.Own = std::make_unique<TDriverRig>(Key, TDriverRigOptions{.Port = TRigPort::Direct});
      r.Rig = r.Own.get();
    }
    if (!r.Rig->Created()) return r;
    if (Box != TLateBox::Udp) r.Rig->Line(*r.Line);
    for (const auto& [name, value] : Params) r.Rig->Param(name, value);
    if (const std::optional<Variant> period = BusyPeriod(Key)) r.Rig->Param("PERIOD", *period);
    r.Archives = Archives;
    if (Archives) r.Rig->Store();
    return r;
  };
}

// The address keys of a meter list: Stem0, Stem1 ... for Units.
TParams Keys(const char* Stem, const std::vector<int64_t>& Units, TParams More = {}) {
  for (size_t i = 0; i < Units.size(); ++i)
    More.push_back({Stem + std::to_string(i), Variant(static_cast<int32_t>(Units[i]))});
  return More;
}

// Values 0 .. Count - 1 of each of Meters meters (a meter list's channels).
std::vector<TLateChannel> MeterValues(int Meters, int Count, uint8_t DType = dtDouble) {
  std::vector<TLateChannel> out;
  for (int m = 0; m < Meters; ++m)
    for (int v = 0; v < Count; ++v) out.push_back({DType, ChannelAddr(m, v)});
  return out;
}

// Channels 0 .. Count - 1 of a type.
std::vector<TLateChannel> Values(int Count, uint8_t DType = dtDouble, uint16_t From = 0) {
  std::vector<TLateChannel> out;
  for (int v = 0; v < Count; ++v) out.push_back({DType, static_cast<uint16_t>(From + v)});
  return out;
}

std::vector<TLateChannel> Plus(std::vector<TLateChannel> A, const std::vector<TLateChannel>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// A meter list: Stem keys for Units on kelva-sim's line Sim.
TLateModel MeterList(const char* Key, const char* Sim, const char* Stem, std::vector<int64_t> Units, int Values,
                     TParams More = {}, bool Archives = false, int Retry = 4) {
  TLateModel m;
  m.Key = Key;
  m.WaitMs = 0;
  m.Retry = Retry;
  m.Units = Units;
  m.Make = OnSim(Key, Sim, Keys(Stem, Units, std::move(More)), Archives);
  m.Channels = MeterValues(static_cast<int>(Units.size()), Values);
  return m;
}

// One instrument on kelva-sim's line Sim.
TLateModel Single(const char* Key, const char* Sim, TParams Params, std::vector<TLateChannel> Channels,
                  bool Archives = false, int Retry = 3) {
  TLateModel m;
  m.Key = Key;
  m.WaitMs = 0;
  m.Retry = Retry;
  m.Make = OnSim(Key, Sim, std::move(Params), Archives);
  m.Channels = std::move(Channels);
  return m;
}

// A model that reads one value a poll in sweeps of Rounds polls: it is run
// long enough for its values to be read again within 5 sweeps.
TLateModel Sweeping(TLateModel M, int Rounds) {
  M.Rounds = Rounds;
  M.Polls = 7 * Rounds + 1;
  return M;
}

// A model whose answer wait is its protocol's own: where a poll that loses
// every answer also spends its settles and doubt waits, its time per lost
// answer is more than the wait (TSR: 1750 ms per lost answer, 1000 ms
// waited for the answer's start).
TLateModel Waiting(TLateModel M, int WaitMs) {
  M.WaitMs = WaitMs;
  return M;
}

// A protocol that pauses PauseMs before each repeat of a request.
TLateModel Pausing(TLateModel M, int PauseMs) {
  M.RepeatPauseMs = PauseMs;
  return M;
}

// A driver that keeps its own period of PeriodMs after a good poll.
TLateModel OwnPeriod(TLateModel M, int64_t PeriodMs) {
  M.OwnPeriodMs = PeriodMs;
  return M;
}

Variant I(int32_t V) { return Variant(V); }

// TSRV-020 meters 3 and 5: the five values of measuring channels 1 .. 3
// (value H = channel x 16 + quantity) and the clock of each.
TLateModel TS20Meters() {
  TLateModel m = MeterList("TS20", "tsrv020", "DEV", {3, 5}, 0, {}, false, 3);
  for (int meter = 0; meter < 2; ++meter) {
    for (int c = 1; c <= 3; ++c)
      for (int q = 0; q <= 4; ++q) m.Channels.push_back({dtDouble, ChannelAddr(meter, c * 16 + q)});
    m.Channels.push_back({dtDouble, ChannelAddr(meter, 0xFF)});
  }
  return m;
}

// The row Key of the model Driver of Rows behind the converter box Box
// (as kelva-sim serves its instrument Sim, and as sites reach it): the same
// device with Params (its row's), channels and budgets; holds and losses
// apply to everything that comes back over the box, the UDP box's own
// replies included.
TLateModel Boxed(const std::vector<TLateModel>& Rows, const char* Driver, const char* Key, const char* Sim,
                 TLateBox Box, TParams Params = {}) {
  TLateModel m;
  for (const TLateModel& row : Rows)
    if (std::string(row.Key) == Driver) m = row;
  m.Driver = Driver;
  m.Key = Key;
  m.Make = OnSim(Driver, Sim, std::move(Params), false, Box);
  return m;
}

std::vector<TLateModel> MakeModels() {
  const TParams archives = {{"USEARCHIVES", I(1)}};
  std::vector<TLateModel> m = {
      // electricity meters
      MeterList("M200", "merc200", "ADDR", {234567, 234568}, 8, archives, true),
      MeterList("MERC", "merc230", "ADDR", {17, 18}, 24),
      MeterList("PSC", "psc", "ADDR", {5, 7}, 12),
      MeterList("PULSAR", "pulsar", "ADDR", {12345678, 5}, 32, archives, true),
      // RETRY 8 by default: nine attempts of a request
      MeterList("EE03", "ee800x", "EE", {17, 18}, 12, {}, false, 8),
      // heat meters on meter lists
      // a failed attempt is repeated after a pause of 1 s
      Pausing(MeterList("TBN", "km5", "TBN", {74565, 74566, 131073}, 23, {}, false, 25), 1000),
      MeterList("T106", "tem106", "TEM", {1, 2}, 24, archives, true, 8),
      // a request not yet seen given up is held in the bytes' wait, not the
      // selection's and the block's twice as long
      Waiting(MeterList("T02OLD", "term02", "ADDR", {175, 176}, 20), 3000),
      MeterList("ESCO", "esco", "ESCO", {1, 2}, 16),
      MeterList("SIMAG", "simag", "ADDR", {1, 2, 3}, 16),
      MeterList("VKT5", "vkt5", "ADDR", {1, 2}, 16, {}, false, 3),
      MeterList("VKT7", "vkt7", "ADDR", {1, 2}, 24, archives, true, 3),
      Pausing(MeterList("WEHR", "wehrle_meter", "ADDR", {123456, 123457}, 8), 2000),
      MeterList("WOP4", "wop_meter", "ADDR", {7, 8}, 4),
      TS20Meters(),
      // instruments alone on their line
      Single("SA94", "sa94", {{"ADDR", I(5)}}, Values(16), false, 5),
      Single("SPT", "spt943", {}, Values(24)),
      // with its hour and day archives, which it reads after its values
      Waiting(Single("TSR", "tsr", archives, Values(32), true, 4), 1000),
      Single("VIST", "vist", {{"TIMEOUT", I(60)}}, Plus(Values(24), Values(8, dtDouble, 2099))),
      Single("RUXT", "ruxti", {}, Values(12)),
      // due 10 minutes after a good poll (30 s after a failed one): its
      // driver reads no PERIOD
      OwnPeriod(Single("VUQ", "vuq51", {}, Values(16)), 600000),
      Single("ECL3", "ecl", {}, Plus(Values(8), Values(2, 18))),
      Single("HOV2", "hov2", {}, Plus(Values(8), Values(2, 18))),
      Single("WAF2", "waf2", {}, Values(24)),
      Single("TEM", "tem05", {}, Values(16)),
      Single("QO20", "qo20", {}, Values(20)),
      // the Taran reads one value a poll, the sweep going on past a failed
      // one: a round is a sweep of its four values and its clock
      Sweeping(Single("TARN", "taran", {}, Plus(Values(2, 6), Values(4))), 5),
      Single("TS30", "ts30", {}, Values(24)),
      Single("MDBS", "modbus", {{"REG0", I(40011)}, {"REG1", I(30021)}}, Values(2, 8)),
      Single("APC", "apc", {}, Values(16)),
      Single("UPSM", "upsq1", {}, Values(12)),
      Single("IDRA", "idra", {{"SENSCOUNT", I(3)}}, Values(6, dtLong)),
  };
  // the TEM-05 and QO20 send their blocks by themselves (no request, no
  // answer to hold); the VKT-5 writes its values to the log only
  for (TLateModel& row : m)
    if (std::string(row.Key) == "TEM" || std::string(row.Key) == "QO20" || std::string(row.Key) == "VKT5")
      row.Shows = false;
  TLateModel kuvk = Single("KUVK", "kuvk",
                           {{"ADDR0", I(5)},
                            {"IMPORT0", Variant(std::string("11111111"))},
                            {"EXPORT0", Variant(std::string("11111111"))},
                            {"ADDR1", I(7)},
                            {"IMPORT1", Variant(std::string("11111111"))},
                            {"EXPORT1", Variant(std::string("00000001"))}},
                           {{16, 768}, {15, 257}, {17, 513}, {18, 0}});
  kuvk.Units = {5, 7};
  kuvk.OwnPeriodMs = 5000;  // its driver's 5 s, after every poll
  m.push_back(std::move(kuvk));
  // behind converter boxes: the heat computers kelva-sim serves behind the
  // box over UDP, and the regulator behind the box over TCP
  m.push_back(Boxed(m, "VUQ", "VUQ_UDP", "vuq51", TLateBox::Udp));
  m.push_back(Boxed(m, "RUXT", "RUXT_UDP", "ruxti", TLateBox::Udp));
  m.push_back(Boxed(m, "ECL3", "ECL3_TCP", "ecl", TLateBox::Tcp));
  return m;
}

}  // namespace

TLateModel ReadingArchives(TLateModel M, const char* Key) {
  M.Key = Key;
  M.Make = [make = std::move(M.Make)] {
    TLateRig r = make();
    if (r.Rig && r.Rig->Created() && !r.Archives) {
      r.Rig->Param("USEARCHIVES", I(1));
      r.Archives = true;
      r.Rig->Store();
    }
    return r;
  };
  return M;
}

const std::vector<TLateModel>& LateModels() {
  static const std::vector<TLateModel> models = MakeModels();
  return models;
}

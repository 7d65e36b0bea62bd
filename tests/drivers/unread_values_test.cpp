// A value no answer gave is never shown Ok, over every driver on a serial
// line: its simulated instrument (the kelva-sim model) answers the first
// poll up to request k - 1 and stays silent from request k on, for every k
// the first poll has; then it answers again and the device is polled once
// more (the next meter of a list, or the instrument again). After each of
// the two polls every channel is checked: one shown Ok (ready, state Ok)
// must hold a value an answer gave. Its value counts as not given when it
// is still the value the channel had before any poll while the same two
// polls on a line that always answers give another; and after a first poll
// that had no answer at all, nothing of it may be Ok.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/device_types.h"
#include "drivers/driver_table.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/format.h"
#include "sim/line/instrument.h"
#include "sim/line/nyld_udp_box.h"
#include "sim/line/timed_source.h"
#include "sim/models.h"
#include "tests/support/driver_rig.h"

namespace {

using TKeys = std::vector<std::pair<const char*, Variant>>;

enum class TRowMark {
  Checked,
  // No channel of the model carries a value (its readings go to the log).
  NoValues,
};

// The driver's simulated line (a kelva-sim model) and the keys that address
// its meters, two where the model has two.
struct TLineRow {
  const char* Model;
  const char* Sim;
  TKeys Keys;
  TRowMark Mark = TRowMark::Checked;
};

const std::vector<TLineRow>& LineRows() {
  static const std::vector<TLineRow> rows = {
      {"APC", "apc", {}},
      {"ECL3", "ecl", {}},
      {"EE03", "ee800x", {{"EE0", Variant(int32_t{17})}, {"EE1", Variant(int32_t{18})}}},
      {"ESCO", "esco", {{"ESCO0", Variant(int32_t{1})}, {"ESCO1", Variant(int32_t{2})}}},
      {"HOV2", "hov2", {}},
      {"IDRA", "idra", {{"SENSCOUNT", Variant(int32_t{3})}}},
      {"KUVK",
       "kuvk",
       {{"ADDR0", Variant(int32_t{5})},
        {"IMPORT0", Variant("11111111")},
        {"EXPORT0", Variant("11111111")},
        {"ADDR1", Variant(int32_t{7})},
        {"IMPORT1", Variant("11111111")},
        {"EXPORT1", Variant("00000001")}}},
      {"M200", "merc200", {{"ADDR0", Variant(int32_t{234567})}, {"ADDR1", Variant(int32_t{234568})}}},
      {"MDBS", "modbus", {{"REG0", Variant(int32_t{40011})}, {"REG1", Variant(int32_t{30021})}}},
      {"MERC", "merc230", {{"ADDR0", Variant(int32_t{17})}, {"ADDR1", Variant(int32_t{18})}}},
      {"PSC", "psc", {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{7})}}},
      {"PULSAR", "pulsar", {{"ADDR0", Variant(int32_t{12345678})}, {"ADDR1", Variant(int32_t{5})}}},
      {"QO20", "qo20", {}},
      {"RUXT", "ruxti", {}},
      {"SA94", "sa94", {{"ADDR", Variant(int32_t{5})}}},
      {"SIMAG", "simag", {{"ADDR0", Variant(int32_t{1})}, {"ADDR1", Variant(int32_t{2})}}},
      {"SPT", "spt943", {}},
      {"T02OLD", "term02", {{"ADDR0", Variant(int32_t{175})}, {"ADDR1", Variant(int32_t{176})}}},
      {"T106", "tem106", {{"TEM0", Variant(int32_t{1})}, {"TEM1", Variant(int32_t{2})}}},
      {"TARN", "taran", {}},
      {"TBN", "km5", {{"TBN0", Variant(int32_t{74565})}, {"TBN1", Variant(int32_t{74566})}}},
      {"TEM", "tem05", {}},
      {"TS20", "tsrv020", {{"DEV0", Variant(int32_t{3})}, {"DEV1", Variant(int32_t{5})}}},
      {"TS30", "ts30", {}},
      {"TSR", "tsr", {}},
      {"UPSM", "upsq1", {}},
      {"VIST", "vist", {}},
      {"VKT5", "vkt5", {{"ADDR0", Variant(int32_t{1})}, {"ADDR1", Variant(int32_t{2})}}, TRowMark::NoValues},
      {"VKT7", "vkt7", {{"ADDR0", Variant(int32_t{1})}, {"ADDR1", Variant(int32_t{2})}}},
      {"VUQ", "vuq51", {}},
      {"WAF2", "waf2", {}},
      {"WEHR", "wehrle_meter", {{"ADDR0", Variant(int32_t{123456})}, {"ADDR1", Variant(int32_t{123457})}}},
      {"WOP4", "wop_meter", {{"ADDR0", Variant(int32_t{7})}, {"ADDR1", Variant(int32_t{8})}}},
  };
  return rows;
}

const TLineRow* RowOf(const std::string& Model) {
  for (const TLineRow& r : LineRows())
    if (Model == r.Model) return &r;
  return nullptr;
}

// The keys of the registered models whose devices talk on a serial line.
std::vector<std::string> LineModels() {
  RegisterDriversOnce();
  std::vector<std::string> keys;
  for (TDriverTable t : {DispatchDrivers(), HeatDrivers(), MeteringDrivers()})
    for (const TDriverDescriptor* d : t) {
      if (d->Create == nullptr) continue;
      TDriverRig rig(d->Key, {.Port = TRigPort::Direct});
      if (rig.Created() && dynamic_cast<TNYLDevice*>(&rig.Device()) != nullptr) keys.push_back(d->Key);
    }
  return keys;
}

using TChannelKey = std::pair<uint8_t, uint16_t>;
using TValues = std::map<TChannelKey, std::vector<uint8_t>>;

// The device with every channel a description may give it, on the model's
// simulated line (the instrument outlives the rig).
struct TLineRun {
  std::unique_ptr<TSimPeer> Peer;
  TSimInstrument* Line = nullptr;
  std::unique_ptr<TDriverRig> Rig;
  std::vector<TChannelKey> Channels;
  TValues Before;  // every channel's value before the first poll
};

// Every type with a value at the first addresses and at the first two
// meters' values (the meter's index in the low byte, the value in the high).
std::vector<TChannelKey> ChannelsOf(TDataSource& Device) {
  std::vector<uint16_t> addresses;
  for (uint16_t a = 0; a < 64; ++a) addresses.push_back(a);
  for (uint16_t h = 1; h < 256; ++h)
    for (uint16_t m = 0; m < 2; ++m) addresses.push_back(static_cast<uint16_t>(h << 8 | m));
  std::vector<TChannelKey> out;
  for (uint8_t dtype = 1; dtype <= 26; ++dtype) {
    if (dtype == dtQual || Device.GetDataSize(dtype) == 0) continue;
    for (uint16_t a : addresses) out.emplace_back(dtype, a);
  }
  return out;
}

std::unique_ptr<TLineRun> MakeRun(const TLineRow& Row) {
  auto run = std::make_unique<TLineRun>();
  run->Rig = std::make_unique<TDriverRig>(Row.Model, TDriverRigOptions{.Port = TRigPort::Direct});
  // the instrument is made after the rig, on its fake clock
  const TSimModelInfo* model = FindSimModel(Row.Sim);
  EXPECT_NE(model, nullptr) << Row.Sim;
  if (model == nullptr) return nullptr;
  run->Peer = model->Create();
  run->Line = dynamic_cast<TSimInstrument*>(run->Peer.get());
  if (auto* box = dynamic_cast<TSimNYLDUdpBox*>(run->Peer.get())) run->Line = &box->Line();
  EXPECT_NE(run->Line, nullptr) << Row.Sim << " has no line";
  if (run->Line == nullptr) return nullptr;
  TDriverRig& rig = *run->Rig;
  if (auto* source = dynamic_cast<TSimTimedSource*>(run->Line)) {
    // its blocks come on the rig's clock
    source->StopRealTime();
    rig.SetLine(std::make_unique<TSimTimedLine>(*source));
  } else {
    rig.Line(*run->Line);
  }
  for (const auto& [key, value] : Row.Keys) rig.Param(key, value);
  run->Channels = ChannelsOf(rig.Device());
  for (const auto& [dtype, addr] : run->Channels) rig.Channel(dtype, addr);
  rig.Start();
  for (const TChannelKey& c : run->Channels) run->Before[c] = rig.Value(c.first, c.second);
  return run;
}

TValues ValuesOf(TLineRun& Run) {
  TValues v;
  for (const TChannelKey& c : Run.Channels) v[c] = Run.Rig->Value(c.first, c.second);
  return v;
}

// The channels shown Ok whose value no answer gave: "type:address" each.
std::vector<std::string> OkWithoutAnswer(TLineRun& Run, const TValues& Answered, bool NothingAnswered) {
  TDriverRig& rig = *Run.Rig;
  std::vector<std::string> out;
  for (const TChannelKey& c : Run.Channels) {
    const auto [dtype, addr] = c;
    if (!rig.Ready(dtype, addr) || rig.ChannelState(dtype, addr) != stOk) continue;
    const std::vector<uint8_t> value = rig.Value(dtype, addr);
    const bool unread = value == Run.Before.at(c) && Answered.at(c) != value;
    if (NothingAnswered || unread) out.push_back(StrFmt("%d:%04X", dtype, addr));
  }
  return out;
}

// The polls of a run, the first at once and each other this long after the
// one before; the line may take a few to set up before a poll asks anything.
constexpr int64_t kBetweenPollsMs = 10000;
constexpr int kMostSetupPolls = 3;

void PollNumber(TLineRun& Run, int N) {
  if (N == 0)
    Run.Rig->Poll();
  else
    Run.Rig->PollAfter(kBetweenPollsMs);
}

// The channels shown Ok with a value an answer gave.
size_t OkWithAnswer(TLineRun& Run, const TValues& Answered) {
  size_t n = 0;
  for (const TChannelKey& c : Run.Channels)
    n += Run.Rig->Ready(c.first, c.second) && Run.Rig->ChannelState(c.first, c.second) == stOk &&
         Answered.at(c) != Run.Before.at(c);
  return n;
}

class UnreadValues : public ::testing::TestWithParam<std::string> {};

TEST_P(UnreadValues, FirstPollCutShortAtEachRequestShowsNoUnreadValueOk) {
  const TLineRow* row = RowOf(GetParam());
  ASSERT_NE(row, nullptr) << "a serial-line model without its simulated line in this table";

  // the line that always answers: the polls before the first that asks
  // anything (setting up the line), the requests of that one and the values
  // it and the next poll give
  auto good = MakeRun(*row);
  ASSERT_NE(good, nullptr);
  int setup = 0;
  size_t requests = 0;
  for (;; ++setup) {
    good->Line->ClearRequests();
    PollNumber(*good, setup);
    requests = good->Line->Requests().size();
    if (requests > 0 || setup == kMostSetupPolls) break;
  }
  ASSERT_GT(requests, 0u) << "the device asked nothing";
  const TValues first = ValuesOf(*good);
  PollNumber(*good, setup + 1);
  const TValues second = ValuesOf(*good);
  if (row->Mark != TRowMark::NoValues) {
    EXPECT_NE(OkWithAnswer(*good, second), 0u) << "no value shown Ok on a line that answers";
  }
  good.reset();

  for (size_t k = 1; k <= requests; ++k) {
    SCOPED_TRACE(StrFmt("silent from request %d of %d", static_cast<int>(k), static_cast<int>(requests)));
    auto run = MakeRun(*row);
    ASSERT_NE(run, nullptr);
    for (int i = 0; i < setup; ++i) PollNumber(*run, i);
    run->Line->Inject({.Kind = TSimFaultKind::Silence, .Times = -1, .After = static_cast<int>(k - 1)});
    PollNumber(*run, setup);
    EXPECT_EQ(OkWithoutAnswer(*run, first, k == 1), std::vector<std::string>{}) << "after the poll cut short";
    run->Line->ClearFaults();
    PollNumber(*run, setup + 1);
    EXPECT_EQ(OkWithoutAnswer(*run, second, false), std::vector<std::string>{}) << "after the next poll";
  }
}

INSTANTIATE_TEST_SUITE_P(LineDrivers, UnreadValues, ::testing::ValuesIn(LineModels()),
                         [](const auto& Info) { return Info.param; });

}  // namespace

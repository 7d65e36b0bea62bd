// One poll pass over a full line: 250 in-process devices with 16 channels
// each (floats and doubles with typical formulas, integers, bits and a
// quality channel), every device due, a few values changing per exchange,
// every report built into a value record for the upstream link.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/kelva_thread.h"
#include "core/upstream.h"

namespace {

constexpr int kDevices = 250;
constexpr int kChannels = 16;

// A device that answers from a value table, as drivers do after an exchange.
class TTableDevice : public TDataSource {
 public:
  TTableDevice(uint8_t Address, uint16_t ID) : TDataSource(Address, ID) {
    for (int i = 0; i < kChannels; ++i) {
      FFloat[i] = 1.25f * static_cast<float>(i + Address);
      FLong[i] = i * 1000 + Address;
    }
  }
  bool NeedIO() override { return true; }  // due in every pass
  void DoIO() override {
    ++FRound;  // two values move per exchange
    FFloat[FRound % 6] += 0.5f;
    FLong[8 + FRound % 4] += 1;
    WindowExchanges = 10;
  }
  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtBit: return 1;
      case dtDouble: return 8;
      default: return 4;
    }
  }
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const int i = Addr % kChannels;
    if (DType == dtFloat) {
      std::memcpy(Buf, &FFloat[i], 4);
    } else if (DType == dtDouble) {
      const double d = FFloat[i];
      std::memcpy(Buf, &d, 8);
    } else if (DType == dtBit) {
      Buf[0] = static_cast<uint8_t>(FLong[i] & 1);
    } else {
      std::memcpy(Buf, &FLong[i], 4);
    }
  }

 private:
  float FFloat[kChannels];
  int32_t FLong[kChannels];
  uint32_t FRound = 0;
};

// The link's side of a report: queue the encoded record.
class TCountingLink : public IUpstreamLink {
 public:
  void ApplySettings(const TVQSettings&) override {}
  void ResumeLink() override {}
  void TerminateLink() override {}
  void SetLineChannels(int, TChannelList*) override {}
  void SetDeviceStat(uint16_t, uint16_t, const std::string&) override {}
  bool IsClockSynchronised() override { return true; }
  bool TakeClockShift(int, double&) override { return false; }
  bool TakeRelogFlag(int) override { return false; }
  void PushData(const TVQData& Rec) override {
    Last = EncodeVQData(Rec);
    ++Count;
  }
  bool PopControl(int, TVQControl*) override { return false; }
  TVQDataBytes Last{};
  int64_t Count = 0;
};

// Channel layout of every device: address, type, formula.
struct TChannelSpec {
  uint8_t DType;
  const char* Expression;
};
constexpr TChannelSpec kLayout[kChannels] = {
    {dtFloat, "VALUE*0.1"},        {dtFloat, "VALUE*2"},          {dtFloat, "(VALUE-4)*100/16"},
    {dtFloat, "VALUE/1000"},       {dtFloat, ""},                 {dtFloat, "VALUE+273.15"},
    {dtDouble, "VALUE*0.001"},     {dtDouble, ""},                {dtLong, ""},
    {dtLong, ""},                  {dtLong, ""},                  {dtLong, ""},
    {dtBit, ""},                   {dtBit, ""},                   {dtBit, ""},
    {dtQual, ""},
};

void PollPass(benchmark::State& state) {
  TCountingLink link;
  TKelvaDeviceList list(nullptr, 1);
  for (int d = 0; d < kDevices; ++d) {
    auto dev = std::make_unique<TTableDevice>(static_cast<uint8_t>(d), static_cast<uint16_t>(d + 1));
    TDataSource* raw = dev.get();
    list.Add(std::move(dev));
    for (int c = 0; c < kChannels; ++c) {
      auto ch = std::make_unique<TChannel>();
      ch->A1 = 1;
      ch->A2 = static_cast<uint16_t>(d + 1);
      ch->A3 = 1;
      ch->A4 = static_cast<uint16_t>(c + 1);
      ch->DType = kLayout[c].DType;
      ch->Addr = static_cast<uint16_t>(c);
      ch->Expression = kLayout[c].Expression;
      ch->Owner = raw;
      raw->Channels.push_back(list.ChannelList->Add(std::move(ch)));
    }
  }
  list.SetVQClient(&link);
  list.Poll();  // first pass reports everything
  const int64_t first = link.Count;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.Poll());
  }
  const double channels = static_cast<double>(kDevices * kChannels);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(channels));
  state.counters["ns_per_channel"] = benchmark::Counter(
      channels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["reports_per_pass"] =
      benchmark::Counter(static_cast<double>(link.Count - first) / static_cast<double>(state.iterations()));
}

BENCHMARK(PollPass)->Unit(benchmark::kMicrosecond);

}  // namespace

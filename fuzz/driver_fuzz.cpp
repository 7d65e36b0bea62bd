// One driver (model key FUZZ_DRIVER_KEY) whose peer answers from the input.
// The device is made by the device factory as the description parser makes
// it: on a bus port of the simulated bus box, or without a port when the
// model refuses one (network units) or the input asks for [DIRECT]. Its peer
// is a fuzz bus unit, a serial instrument behind the NYL converter unit or,
// on an own line, in-process (serial-line instruments), and the far end of
// every UDP socket (network units). The line's archive database and access
// database are in-memory fakes whose answers the input chooses too.
//
// FUZZ_DRIVER_PARAMS lists the parameters the input picks values for:
// "NAME=v0|v1|...,NAME2=..."; an empty value leaves the parameter out, a
// number is a number and 'text' a text as in a description file. The
// input: one byte per parameter, a line byte (bit 0 framed bus, bit 1 datagram
// line, bit 2 [DIRECT], bits 4-7 channels to configure, each a type byte and
// an address byte), the database bytes, then per poll a step byte (the time
// moved on, a control when bit 7 is set) before the peers' answers.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/wire/checksums.h"
#include "core/description/device_factory.h"
#include "drivers/driver_table.h"
#include "framework/access/access_key.h"
#include "framework/line/nyl_device.h"
#include "fuzz/peers.h"
#include "platform/rtl/exception.h"
#include "sim/bus/units/nyl_unit.h"
#include "sim/line/nyl_inproc.h"
#include "tests/support/access_fake.h"
#include "tests/support/fake_archive_store.h"

namespace {

constexpr uint8_t kAddress = 5;
constexpr int kPolls = 48;
constexpr uint8_t kLastType = 30;
// Channel addresses a description file may give.
constexpr uint16_t kAddresses[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 20, 24, 30, 34, 35, 255, 0x8000, 0x8003, 65535};

struct TParamChoice {
  std::string Name;
  std::vector<std::string> Values;
};

std::vector<TParamChoice> ParseChoices(const std::string& Text) {
  std::vector<TParamChoice> out;
  size_t at = 0;
  while (at < Text.size()) {
    size_t end = Text.find(',', at);
    if (end == std::string::npos) end = Text.size();
    const std::string item = Text.substr(at, end - at);
    at = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    TParamChoice c{item.substr(0, eq), {}};
    for (size_t v = eq + 1;;) {
      size_t bar = item.find('|', v);
      c.Values.push_back(item.substr(v, bar == std::string::npos ? std::string::npos : bar - v));
      if (bar == std::string::npos) break;
      v = bar + 1;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A parameter value as the description parser reads it.
Variant ParamValue(const std::string& Text) {
  if (Text.size() >= 2 && Text.front() == '\'' && Text.back() == '\'') return Variant(Text.substr(1, Text.size() - 2));
  char* end = nullptr;
  const long i = std::strtol(Text.c_str(), &end, 10);
  if (*end == '\0') return Variant(static_cast<int32_t>(i));
  const double d = std::strtod(Text.c_str(), &end);
  if (*end == '\0') return Variant(d);
  return Variant(Text);
}

const std::vector<TParamChoice>& Choices() {
  static const std::vector<TParamChoice> c = ParseChoices(FUZZ_DRIVER_PARAMS);
  return c;
}

// An access key code: valid (its CRC byte made right) or as it comes.
std::string KeyCode(TFuzzReader& In) {
  const bool valid = In.Bool();
  TAccessKey k{};
  for (auto& b : k) b = In.Byte();
  if (valid) k[7] = CRC8(k.data(), 7);
  return KeyToHex(k);
}

void ReadValue(TDataSource& D, uint8_t DType, uint16_t Addr) {
  const uint16_t size = D.GetDataSize(DType);
  if (size > ChannelValueSize) std::abort();  // the poll pass gives 16 bytes
  // exactly the field the poll pass gives, on the heap: a write beyond it is caught
  auto buf = std::make_unique<uint8_t[]>(ChannelValueSize);
  if (size > 0) D.GetData(buf.get(), DType, Addr);
  (void)D.GetChannelState(DType, Addr);
  (void)D.IsDataReady(DType, Addr);
}

void ReadStatus(TDataSource& D) {
  (void)D.GetInformText();
  (void)D.SubDeviceStatesText();
  (void)D.GetQuality(0);
  (void)D.GetAddressText();
  (void)D.GetErrorCount();
  for (int32_t t = 0; t < 2; ++t) {
    int32_t cols = 0, rows = 0;
    std::string caption;
    D.GetSubTableInfo(t, cols, rows, caption);
    for (int32_t r = 0; r < rows && r < 64; ++r)
      for (int32_t c = 0; c < cols && c < 16; ++c) (void)D.GetSubTableCell(t, c, r);
  }
}

}  // namespace

void FuzzInit() {
  RegisterDispatchDrivers();
  RegisterHeatDrivers();
  RegisterMeteringDrivers();
}

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  TFuzzClock clock;
  TFuzzUdpPeer udp(in);

  std::vector<std::pair<std::string, std::string>> params;
  for (const TParamChoice& c : Choices()) {
    const std::string& v = c.Values[in.Byte() % c.Values.size()];
    if (!v.empty()) params.emplace_back(c.Name, v);
  }
  const uint8_t line = in.Byte();
  std::vector<std::pair<uint8_t, uint16_t>> channels;
  for (int n = line >> 4; n > 0; --n) {
    const uint8_t dtype = in.Byte() % (kLastType + 1);
    channels.emplace_back(dtype, kAddresses[in.Byte() % std::size(kAddresses)]);
  }

  TFakeArchiveStore archives;
  const uint8_t db = in.Byte();
  archives.Version = (db & 1) ? 0x0408 : 0x0300;
  archives.FailWrites = (db >> 1) & 1;
  archives.FailCommits = (db >> 2) & 1;
  archives.FailFills = (db >> 3) & 1;
  archives.FillLimit = (db & 0x10) ? 2 : 201;
  TFakeAccessDB access;
  access.DefaultAnswer = (db & 0x20) ? 1 : 0;
  for (int n = in.Byte() % 4; n > 0; --n) {
    const uint8_t r = in.Byte();
    if (r % 3 == 2)
      access.Raise(Exception("connection to the access database lost"));
    else
      access.Answer(r % 3);
  }
  for (int n = in.Byte() % 4; n > 0; --n) access.Keys.push_back(KeyCode(in));

  TFuzzBus bus(line & 3);
  TFuzzInstrument instrument(in);
  const bool direct = (line & 4) != 0;
  std::unique_ptr<TDataSource> dev;
  if (!direct) dev = DeviceFactory().Create(FUZZ_DRIVER_KEY, bus.Port.get(), kAddress, 1);
  if (!dev) dev = DeviceFactory().Create(FUZZ_DRIVER_KEY, nullptr, 255, 1);
  if (!dev) std::abort();  // the target names a model with a driver
  auto* serial = dynamic_cast<TNYLDevice*>(dev.get());
  if (serial && serial->Port != nullptr)
    bus.Box.AddModel<TNYLUnit>(kAddress, instrument);
  else
    bus.Box.AddUnit(kAddress, std::make_unique<TFuzzBusUnit>(in));

  for (const auto& [name, value] : params) dev->AddParameter(name, ParamValue(value));
  try {
    dev->SetResource(&archives);
    dev->SetResource(&access);
    dev->ReadParameters();
    if (serial && serial->Port == nullptr)
      serial->SetTransport(std::make_unique<TSimNYLLine>(instrument), TNYLDevice::trInProcess);
    for (const auto& [dtype, addr] : channels) dev->PrepareChannel(dtype, addr);
  } catch (const EVariantError&) {
    return;  // a parameter value of the wrong kind is refused at loading
  }

  for (int poll = 0; poll < kPolls && !in.Empty(); ++poll) {
    const uint8_t step = in.Byte();
    clock.Clock.Advance(static_cast<int64_t>(step & 0x3F) * 500);
    if (step & 0x80) {
      const uint8_t control[1] = {in.Byte()};
      dev->PutData(control, sizeof control, dtKey, kAddresses[in.Byte() % std::size(kAddresses)]);
    }
    if (!(step & 0x40) && !dev->NeedIO()) continue;
    dev->DoIO();
    dev->AfterIO();
    for (const auto& [dtype, addr] : channels) ReadValue(*dev, dtype, addr);
  }
  for (uint8_t dtype = 0; dtype <= kLastType; ++dtype)
    for (uint16_t addr : kAddresses) ReadValue(*dev, dtype, addr);
  ReadStatus(*dev);
}

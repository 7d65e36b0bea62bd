/*
 * Runs one driver, made by the device factory from its key, against a simulated bus or serial-line
 * instrument. Parameters and channels are collected first; the first Start or Poll hands them to
 * the device, and each pass that is carried out calls DoIO and then AfterIO. Results are read back
 * as channel values, and traffic and log lines as text. Time is moved by hand through the fake
 * clock of the bus rig.
 */
#include "tests/support/driver_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/channels/channel_value.h"
#include "core/description/device_factory.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/line/nyl_device.h"
#include "sim/bus/units/nyl_unit.h"
#include "sim/line/nyl_inproc.h"
#include "tests/support/hex_text.h"

void RegisterDriversOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDispatchDrivers();
    RegisterHeatDrivers();
    RegisterMeteringDrivers();
  });
}

bool TStopAtTime::SleepUnlessStopped(int32_t Ms) {
  // With At = 1000, now = 900 and Ms = 250 the sleep is cut to 100 and the answer is true; from
  // 1000 on it is true without sleeping. Ms is tested for being positive before the cast, which
  // would turn a negative value into a huge unsigned one.
  const uint64_t now = MonoMs();
  if (now >= At) return true;
  if (Ms > 0 && now + static_cast<uint64_t>(Ms) >= At) {
    SleepMs(static_cast<int32_t>(At - now));
    return true;
  }
  SleepMs(Ms);
  return false;
}

TDriverRig::TDriverRig(const std::string& Key, TDriverRigOptions Options) : FOptions(Options) {
  RegisterDriversOnce();
  FBus = std::make_unique<TBusRig>(Options.Front, Options.Framed);
  TResource* port = Options.Port == TRigPort::Bus ? FBus->Port.get() : nullptr;
  // A device off the bus gets no port and the address 255, whatever address the options carry.
  const uint8_t address = Options.Port == TRigPort::Bus ? Options.Address : 255;
  std::unique_ptr<TDataSource> device = DeviceFactory().Create(Key, port, address, Options.ID);
  // Without a device the list stays empty, and the methods that go through FDevice must not be
  // called.
  if (device == nullptr) return;
  // The list takes ownership below; FDevice is a plain pointer that is valid as long as the list
  // keeps the device.
  FDevice = device.get();
  FList.Add(std::move(device));
  FList.SetResource(&FPorts);
}

TDriverRig::~TDriverRig() = default;

TDriverRig& TDriverRig::Param(const std::string& Name, const Variant& Value) {
  FDevice->AddParameter(Name, Value);
  return *this;
}

// Before Start a channel is only remembered; afterwards it is prepared at once, since Start does
// its work a single time.
TDriverRig& TDriverRig::Channel(uint8_t DType, uint16_t Addr) {
  FChannels.emplace_back(DType, Addr);
  if (FStarted) FDevice->PrepareChannel(DType, Addr);
  return *this;
}

void TDriverRig::Start() {
  if (FStarted) return;
  FStarted = true;
  // Parameters are read before any channel is prepared, so a Param call after this point adds a
  // value that the rig does not have read again.
  FDevice->ReadParameters();
  for (const auto& [dtype, addr] : FChannels) FDevice->PrepareChannel(dtype, addr);
}

bool TDriverRig::Poll(bool Force) {
  Start();
  // Without Force the device decides by NeedIO, and false means that no pass took place.
  if (!Force && !FDevice->NeedIO()) return false;
  FDevice->DoIO();
  FDevice->AfterIO();
  return true;
}

void TDriverRig::PollFor(int Count, int64_t StepMs) {
  for (int i = 0; i < Count; ++i) {
    Advance(StepMs);
    Poll(false);
  }
}

void TDriverRig::SetThread(IPollingThread* Thread) {
  FList.Thread = Thread;
  FDevice->SetThread(Thread);
}

// The fake clock is installed only for the in-process fronts; with UDP or a pty this does not move
// the time the code under test sees.
void TDriverRig::Advance(int64_t Ms) { FBus->Fake.Advance(Ms); }

std::vector<uint8_t> TDriverRig::Value(uint8_t DType, uint16_t Addr) {
  const uint16_t size = FDevice->GetDataSize(DType);
  // A size above the limit fails the test here, and the method then returns empty before GetData
  // could overrun the buffer.
  EXPECT_LE(size, ChannelValueSize) << "GetDataSize of type " << int(DType);
  // Exactly the 16 bytes the poll pass gives, on the heap, so that a write
  // beyond them is caught by the address sanitizer.
  auto buf = std::make_unique<uint8_t[]>(ChannelValueSize);
  std::fill_n(buf.get(), ChannelValueSize, 0);
  if (size == 0 || size > ChannelValueSize) return {};
  FDevice->GetData(buf.get(), DType, Addr);
  return std::vector<uint8_t>(buf.get(), buf.get() + size);
}

double TDriverRig::Number(uint8_t DType, uint16_t Addr, int32_t I) {
  std::vector<uint8_t> v = Value(DType, Addr);
  // Padded back to full length, so the conversion has all its bytes to read; a type of size 0 is
  // converted from zeros.
  v.resize(ChannelValueSize, 0);
  return GetChannelValue(v.data(), DType, I);
}

void TDriverRig::Put(uint8_t DType, uint16_t Addr, const std::vector<uint8_t>& Bytes) {
  // The bytes exactly, on the heap: a driver that reads beyond them is caught.
  auto buf = std::make_unique<uint8_t[]>(Bytes.empty() ? 1 : Bytes.size());
  std::copy(Bytes.begin(), Bytes.end(), buf.get());
  FDevice->PutData(buf.get(), Bytes.size(), DType, Addr);
}

TSimBusUnit& TDriverRig::Unit() {
  if (TSimBusUnit* u = Box().FindUnit(FOptions.Address)) return *u;
  return Box().AddUnit(FOptions.Address);
}

void TDriverRig::Line(TSimInstrument& Instrument) {
  // Only the address is kept, so the instrument must outlive its use by the rig.
  FInstrument = &Instrument;
  if (FOptions.Port == TRigPort::Bus) {
    Box().AddModel<TNYLUnit>(FOptions.Address, Instrument);
    return;
  }
  auto* device = dynamic_cast<TNYLDevice*>(FDevice);
  ASSERT_NE(device, nullptr) << "the device has no serial line";
  device->SetTransport(std::make_unique<TSimNYLLine>(Instrument), TNYLDevice::trInProcess);
}

std::vector<std::string> TDriverRig::Wire() {
  // Taking the requests also clears them, so each call returns what came since the last Wire or
  // Requests.
  std::vector<std::string> out;
  for (const auto& r : Box().Requests()) out.push_back(Hex(r));
  Box().ClearRequests();
  return out;
}

std::vector<std::string> TDriverRig::Requests() {
  std::vector<std::string> out;
  for (const auto& r : Box().Requests()) {
    // Both forms come out as address, data, command: a framed request with address 05, command 10
    // and data 20 gives "05 20 10", the order of the three unframed bytes. Requests of other
    // shapes are left out, yet cleared with the rest.
    if (!Box().Framed() && r.size() == 3)
      out.push_back(Hex(r));
    else if (r.size() == 8 && r[1] == 0x03)  // ESC, StructID, Seq, Addr, Cmd, Data, flags, check
      out.push_back(Hex(std::vector<uint8_t>{r[3], r[5], r[4]}));
  }
  Box().ClearRequests();
  return out;
}

TSimInstrument& TDriverRig::LineInstrument() {
  if (FInstrument == nullptr) throw std::logic_error("the rig was given no instrument with Line");
  return *FInstrument;
}

void TDriverRig::SwapLine(std::unique_ptr<INYLTransport> Line) {
  auto* device = dynamic_cast<TNYLDevice*>(FDevice);
  if (FOptions.Port != TRigPort::Direct || device == nullptr)
    throw std::logic_error("only a [DIRECT] serial-line device has a line to swap");
  device->SetTransport(std::move(Line), TNYLDevice::trInProcess);
}

std::vector<std::string> TDriverRig::LineWire() {
  std::vector<std::string> out;
  for (const auto& r : LineInstrument().TakeRequests()) out.push_back(Hex(r));
  return out;
}

std::vector<std::string> TDriverRig::LineText() {
  std::vector<std::string> out;
  for (const auto& r : LineInstrument().TakeRequests()) {
    std::string s(r.begin(), r.end());
    // One closing CR is dropped, so "Q1\r" reads "Q1"; a request without it is kept whole.
    if (!s.empty() && s.back() == '\r') s.pop_back();
    out.push_back(s);
  }
  return out;
}

std::string TDriverRig::Inform(const std::string& Name) {
  for (const auto& item : FDevice->InformItems)
    if (item->Name == Name) return item->Value;
  return "(none)";
}

TFakeArchiveStore& TDriverRig::Store() {
  // Made and given to the device list at the first call, so a test that needs the store present in
  // a pass calls this before it.
  if (!FStore) {
    FStore = std::make_unique<TFakeArchiveStore>();
    FList.SetResource(FStore.get());
  }
  return *FStore;
}

std::string TDriverRig::LogLine(const std::string& Text) {
  return FDevice->DeviceID + "[" + FDevice->GetAddressText() + "] " + Text;
}

std::vector<std::string> TDriverRig::OutOfRangeLines() {
  // The empty text leaves just the device name, address and trailing space, which selects this
  // device's lines and is then cut off. The log is not cleared, so a second call finds the same
  // lines again.
  const std::string prefix = LogLine("");
  std::vector<std::string> out;
  for (const TLogLine& l : Log.Lines())
    if (l.Priority == LOG_WARNING && l.Text.rfind(prefix, 0) == 0 &&
        l.Text.find(" is out of range, ") != std::string::npos)
      out.push_back(l.Text.substr(prefix.size()));
  return out;
}

std::vector<std::string> TDriverRig::TakeDeviceLines() {
  const std::string prefix = LogLine("");
  // This debug line is filtered out, so tests of devices without a port need not expect it.
  const std::string noPort = LogLine("obligatory parameter PORT not present");
  std::vector<std::string> out;
  for (const TLogLine& l : Log.Lines())
    if (l.Priority == LOG_DEBUG && l.Text.rfind(prefix, 0) == 0 && l.Text != noPort)
      out.push_back(l.Text.substr(prefix.size()));
  // Everything goes, including lines of other priorities or devices that were not returned; look
  // at OutOfRangeLines before this call.
  Log.Clear();
  return out;
}

std::vector<std::string> TDriverRig::TakeDebug() {
  std::vector<std::string> out;
  for (const TLogLine& l : Log.Lines())
    if (l.Priority == LOG_DEBUG) out.push_back(l.Text);
  Log.Clear();
  return out;
}

void TDriverRig::PollAfter(int64_t Ms) {
  Advance(Ms);
  Poll();
}

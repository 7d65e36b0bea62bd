// The driver rig: creates a device by its model key through the device
// factory, as the description parser does, puts it into a device list of its
// own and drives it only through the device operations: parameters, polls,
// channel values by data type and address, channel states, controls, and the
// bytes the simulated peer saw on the wire. The rig runs in-process on fake
// time; the bus rig's other fronts (pty, UDP) carry the same exchanges over
// the real transports where the transport matters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/description/device_list.h"
#include "core/device/data_source.h"
#include "core/support/logger.h"
#include "framework/bus/zam_port.h"
#include "framework/line/nyl_transport.h"
#include "platform/rtl/variant.h"
#include "sim/line/instrument.h"
#include "tests/support/bus_rig.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/flaky_line.h"

// How the device is reached.
enum class TRigPort {
  Bus,     // a [HUX] line: the section's bus port on the simulated box
  Direct,  // a [DIRECT] line: no port
};

// The polling thread of a rig's device list asked to stop when the fake
// clock reaches At (MonoMs): from then on it is stopping, and a pause that
// is under way ends at that moment, as the real thread's pauses do.
class TStopAtTime : public IPollingThread {
 public:
  explicit TStopAtTime(uint64_t AAt) : At(AAt) {}
  bool Terminated() const override { return MonoMs() >= At; }
  bool SleepUnlessStopped(int32_t Ms) override;
  uint64_t At;
};

// A device that only counts its polls: the next device on a rig's line.
class TNextDevice : public TDataSource {
 public:
  TNextDevice() : TDataSource(2, 2) { DeviceID = "NEXT"; }
  bool NeedIO() override { return true; }
  void DoIO() override { ++Polls; }
  std::atomic<int> Polls{0};
};

struct TDriverRigOptions {
  TRigPort Port = TRigPort::Bus;
  bool Framed = true;  // the bus box speaks the framed protocol
  TFront Front = TFront::InProcDatagram;
  uint8_t Address = 1;
  uint16_t ID = 1;
};

class TDriverRig {
 public:
  explicit TDriverRig(const std::string& Key, TDriverRigOptions Options = {});
  ~TDriverRig();
  TDriverRig(const TDriverRig&) = delete;
  TDriverRig& operator=(const TDriverRig&) = delete;

  // True when the factory made a device for the key.
  bool Created() const { return FDevice != nullptr; }
  TDataSource& Device() { return *FDevice; }
  TDeviceList& List() { return FList; }

  // A parameter line under the device line; give them before Start.
  TDriverRig& Param(const std::string& Name, const Variant& Value);
  // ReadParameters and PrepareChannel for every channel asked with Channel,
  // as the loader does once; Poll calls it when it has not run yet.
  void Start();
  // A channel the description file configures (PrepareChannel at Start).
  TDriverRig& Channel(uint8_t DType, uint16_t Addr);

  // One round of the poll pass for this device: DoIO and AfterIO when it is
  // due (or always with Force); true when it ran.
  bool Poll(bool Force = true);
  // Polls Count times, moving the fake clock by StepMs before each poll.
  void PollFor(int Count, int64_t StepMs);
  // Moves the fake clock (only on the in-process fronts).
  void Advance(int64_t Ms);

  // The channel's value bytes as GetData writes them (GetDataSize bytes; the
  // rig fails the test when the size exceeds 16).
  std::vector<uint8_t> Value(uint8_t DType, uint16_t Addr);
  // Value I of the channel as a number, through the channel-value encoding.
  double Number(uint8_t DType, uint16_t Addr, int32_t I = 0);
  uint8_t ChannelState(uint8_t DType, uint16_t Addr) { return FDevice->GetChannelState(DType, Addr); }
  bool Ready(uint8_t DType, uint16_t Addr) { return FDevice->IsDataReady(DType, Addr); }
  uint8_t State() const { return FDevice->State; }
  // A control value for a channel (the bytes exactly, no padding).
  void Put(uint8_t DType, uint16_t Addr, const std::vector<uint8_t>& Bytes);

  // The simulated box and the unit at the device's bus address.
  TSimBusBox& Box() { return FBus->Box; }
  TSimBusUnit& Unit();
  // A unit model of the protocol at the device's bus address, in place of the plain unit.
  template <class M, class... A>
  M& Model(A&&... Args) {
    return Box().AddModel<M>(FOptions.Address, std::forward<A>(Args)...);
  }
  // Puts a simulated instrument (borrowed; it must outlive the rig) on the
  // line of a serial-line device: on the bus behind a NYL converter unit at
  // the device's address, in [DIRECT] as the device's in-process line.
  void Line(TSimInstrument& Instrument);
  // Swaps the in-process line of a [DIRECT] device for a line of type L
  // (TFlakyLine or a test's own kind of it, made from the instrument given
  // with Line) and returns it; the device owns it. Throws when the device
  // has no in-process line to swap.
  template <class L = TFlakyLine>
  L& FailingLine() {
    return SetLine(std::make_unique<L>(LineInstrument()));
  }
  // Gives a [DIRECT] serial-line device the line Line (the device owns it)
  // and returns it; throws as FailingLine does.
  template <class L>
  L& SetLine(std::unique_ptr<L> Line) {
    L& l = *Line;
    SwapLine(std::move(Line));
    return l;
  }
  // The device and its list run under Thread (borrowed; nullptr: none).
  void SetThread(IPollingThread* Thread);
  // Every request the instrument given with Line saw since the last call, as
  // hex texts, on either port.
  std::vector<std::string> LineWire();
  // The same requests as text lines without the CR that ends them (for the
  // instruments that speak text).
  std::vector<std::string> LineText();
  // Every request the box saw since the last call, as hex texts ("01 FF F8").
  std::vector<std::string> Wire();
  // The same requests as bus exchanges, "address data command" in hex
  // ("01 00 02") on either protocol; fast blocks are left out.
  std::vector<std::string> Requests();
  TBusRig* Bus() { return FBus.get(); }

  // The value of the device's information item Name ("(none)" without it).
  std::string Inform(const std::string& Name);
  // An archive database in memory, attached to the device list at the first
  // call (attach it before the poll that should use it).
  TFakeArchiveStore& Store();

  // The device's log line of Text: "KEY[address text] Text".
  std::string LogLine(const std::string& Text);
  // The device logged Text (a debug line, as every line of a device is).
  bool Logged(const std::string& Text) { return Log.Contains(LOG_DEBUG, LogLine(Text)); }
  // How often the device logged Text.
  size_t LoggedCount(const std::string& Text) { return Log.Count(LogLine(Text)); }
  // The device's warning lines of numbers out of range ("KEY value is out of
  // range, ... used") without "KEY[address text] ", in order; keeps them.
  std::vector<std::string> OutOfRangeLines();
  // The device's own lines since the last call, without "KEY[address text] "
  // and without the complaint of a [DIRECT] device that it has no PORT (the
  // rig hands it its line itself); forgets every captured line.
  std::vector<std::string> TakeDeviceLines();
  // Every debug line since the last call as it was written (other devices'
  // lines and dumps too); forgets every captured line.
  std::vector<std::string> TakeDebug();
  // Moves the fake clock by Ms, then polls (always).
  void PollAfter(int64_t Ms);

  TLogCapture Log;

 private:
  TSimInstrument& LineInstrument();
  void SwapLine(std::unique_ptr<INYLTransport> Line);

  TDriverRigOptions FOptions;
  std::unique_ptr<TBusRig> FBus;
  TZAMPortList FPorts;
  std::unique_ptr<TFakeArchiveStore> FStore;  // before FList: the devices borrow it
  TSimInstrument* FInstrument = nullptr;      // given with Line; borrowed
  TDeviceList FList;
  TDataSource* FDevice = nullptr;  // owned by FList
  std::vector<std::pair<uint8_t, uint16_t>> FChannels;
  bool FStarted = false;
};

// Makes sure the drivers of every family are registered with the factory.
void RegisterDriversOnce();

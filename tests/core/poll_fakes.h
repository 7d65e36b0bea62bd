// In-process stand-ins for the poll pass: a device whose values, sizes,
// states and failures a test sets, a recording upstream link, and a helper
// that gives a device a channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channels/channel.h"
#include "core/device/data_source.h"
#include "core/description/device_list.h"
#include "core/script_host/script_timers.h"
#include "core/upstream/upstream.h"
#include "platform/rtl/exception.h"

// With its fields left alone the device is due in every pass, exchanges without failure, and has
// its link up and quality 100. A test changes the public fields to get another course.
class TFakeDevice : public TDataSource {
 public:
  TFakeDevice(uint8_t Address, uint16_t ID) : TDataSource(Address, ID) { DeviceID = "FAKE"; }

  bool NeedIO() override { return Due; }
  // The count rises first, so the hook sees the number of its own exchange and a failed exchange
  // counts as well. The hook runs before the failures are looked at and can still set one for this
  // exchange. The thrown 42 is no exception object, for handlers that must cope with that too.
  void DoIO() override {
    ++DoIOCount;
    if (OnDoIO) OnDoIO();
    if (!Failure.empty()) throw Exception(Failure);
    if (ThrowNonException) throw 42;
  }
  // One size for all data types; storing a value does not change it.
  uint16_t GetDataSize(uint8_t) override { return Size; }
  // Copies as many bytes as were stored, whatever Size says, so Buf must have room for them. For
  // an address without a value Buf stays as the caller left it.
  void GetData(uint8_t* Buf, uint8_t, uint16_t Addr) override {
    auto it = Values.find(Addr);
    if (it != Values.end()) std::memcpy(Buf, it->second.data(), it->second.size());
  }
  bool IsLinkDown() override { return LinkDown; }
  uint8_t GetQuality(uint16_t) override { return Quality; }
  void PrepareChannel(uint8_t DType, uint16_t Addr) override { Prepared.push_back({DType, Addr}); }
  // The call is recorded before it fails, so a test can count the refused puts as well.
  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    Puts.push_back({std::vector<uint8_t>(Buf, Buf + Len), DType, Addr});
    if (!PutFailure.empty()) throw Exception(PutFailure);
  }
  void ShiftTime(TDateTime Delta) override {
    TDataSource::ShiftTime(Delta);
    Shifts.push_back(Delta);
  }
  // The base class reads first; if it throws, the read is not counted. A failure set by the test
  // comes after the count.
  void ReadParameters() override {
    TDataSource::ReadParameters();
    ++ParamReads;
    if (!ParamFailure.empty()) throw Exception(ParamFailure);
  }
  // Keeps the plain pointers in the order they came and owns none of them.
  void SetResource(TResource* Obj) override { Resources.push_back(Obj); }

  void SetLong(uint16_t Addr, int32_t v) { Set(Addr, &v, sizeof v); }
  void SetFloat(uint16_t Addr, float v) { Set(Addr, &v, sizeof v); }
  void SetDouble(uint16_t Addr, double v) { Set(Addr, &v, sizeof v); }
  // Stores the bytes as they lie in memory and replaces an earlier value of the address, even one
  // of another length.
  void Set(uint16_t Addr, const void* p, size_t n) {
    auto& bytes = Values[Addr];
    bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }

  struct TPut {
    std::vector<uint8_t> Data;
    uint8_t DType;
    uint16_t Addr;
  };

  bool Due = true;
  uint16_t Size = 4;
  bool LinkDown = false;
  uint8_t Quality = 100;
  std::string Failure;  // DoIO raises Exception(Failure) when set
  bool ThrowNonException = false;
  std::string PutFailure;
  std::string ParamFailure;
  std::function<void()> OnDoIO;
  std::map<uint16_t, std::vector<uint8_t>> Values;
  // Atomic because a test reads it while the polling thread counts. The other fields have no such
  // protection and are set before the thread starts or from within OnDoIO.
  std::atomic<int> DoIOCount{0};
  int ParamReads = 0;
  std::vector<TReadyItem> Prepared;
  std::vector<TPut> Puts;
  std::vector<TDateTime> Shifts;
  std::vector<TResource*> Resources;
};

// Appends a device to the list and returns it.
inline TFakeDevice* AddFakeDevice(TDeviceList& List, uint8_t Address, uint16_t ID) {
  auto d = std::make_unique<TFakeDevice>(Address, ID);
  // Taken before the move; the list then owns the device, so the pointer lasts as long as the list
  // keeps it.
  TFakeDevice* p = d.get();
  List.Add(std::move(d));
  return p;
}

// A channel A1.A2.A3.A4 of Device (device-side address Addr) in the list's
// channel list.
inline TChannel* AddFakeChannel(TDeviceList& List, TDataSource* Device, uint16_t A1, uint16_t A2, uint16_t A3,
                                uint16_t A4, uint16_t DType, uint16_t Addr, const std::string& Expression = "") {
  auto c = std::make_unique<TChannel>();
  c->A1 = A1;
  c->A2 = A2;
  c->A3 = A3;
  c->A4 = A4;
  c->DType = DType;
  c->Addr = Addr;
  c->Expression = Expression;
  // Without a device the channel has number 0 and stands in the channel list alone, which gives a
  // test a channel that is found but leads nowhere.
  c->Owner = Device;
  c->DeviceNumber = Device ? Device->ID : 0;
  TChannel* p = List.ChannelList->Add(std::move(c));
  // The device refers to the channel but does not own it; the channel list does.
  if (Device) Device->Channels.push_back(p);
  return p;
}

// An upstream link that records what the polling line hands it and gives
// what the test queued. Safe to use from the polling thread and the test.
class TRecordingLink : public IUpstreamLink {
 public:
  void ApplySettings(const TVQSettings&) override {}
  void ResumeLink() override {}
  void TerminateLink() override {}
  void SetLineChannels(int Line, TChannelList* Channels) override {
    std::lock_guard<std::mutex> g(FLock);
    Registered[Line] = Channels;
  }
  void SetDeviceStat(uint16_t, uint16_t, const std::string&) override {}
  bool IsClockSynchronised() override { return Synchronised; }
  // The shift is taken and cleared under one lock, so a shift set once is handed out once. 0.0
  // stands for none, and Shift is then left unchanged.
  bool TakeClockShift(int LineIndex, double& Shift) override {
    std::lock_guard<std::mutex> g(FLock);
    LineAsked = LineIndex;
    if (PendingShift == 0.0) return false;
    Shift = PendingShift;
    PendingShift = 0.0;
    return true;
  }
  bool TakeRelogFlag(int LineIndex) override {
    std::lock_guard<std::mutex> g(FLock);
    LineAsked = LineIndex;
    bool f = Relog;
    Relog = false;
    return f;
  }
  // Records are kept in encoded form, so tests compare the very bytes. The waiting test is woken
  // after the lock is released and can take it at once.
  void PushData(const TVQData& Rec) override {
    {
      std::lock_guard<std::mutex> g(FLock);
      Pushed.push_back(EncodeVQData(Rec));
    }
    FChanged.notify_all();
  }
  // Gives the records in the order they were queued. With a null Rec nothing is taken from the
  // queue.
  bool PopControl(int LineIndex, TVQControl* Rec) override {
    std::lock_guard<std::mutex> g(FLock);
    LineAsked = LineIndex;
    if (Rec == nullptr || Controls.empty()) return false;
    *Rec = Controls.front();
    Controls.pop_front();
    return true;
  }

  // The bytes are decoded here, on the test's side, so the polling line receives a ready record.
  void QueueControl(const std::vector<uint8_t>& Bytes) {
    std::lock_guard<std::mutex> g(FLock);
    Controls.push_back(DecodeVQControl(Bytes));
  }
  void SetShift(double d) {
    std::lock_guard<std::mutex> g(FLock);
    PendingShift = d;
  }
  void SetRelog() {
    std::lock_guard<std::mutex> g(FLock);
    Relog = true;
  }
  // Returns a copy, which the test can go through while the polling thread pushes more.
  std::vector<TVQDataBytes> Records() const {
    std::lock_guard<std::mutex> g(FLock);
    return Pushed;
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> g(FLock);
    Pushed.clear();
  }
  // Waits (bounded) until Pred holds over the records pushed so far.
  bool WaitFor(const std::function<bool(const std::vector<TVQDataBytes>&)>& Pred,
               std::chrono::milliseconds Limit = std::chrono::seconds(20)) {
    // Pred is tried before the first wait, so records pushed earlier count, and its last result is
    // returned when the time runs out. It runs with FLock held and must not call Records or
    // another locking method of the link, which would block for good.
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, Limit, [&] { return Pred(Pushed); });
  }

  // Atomic because IsClockSynchronised reads it without the lock.
  std::atomic<bool> Synchronised{true};
  // This and LineAsked are written under the lock, but tests read them directly, so they must do
  // that while no polling thread runs.
  std::map<int, TChannelList*> Registered;
  int LineAsked = -1;

 private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TVQDataBytes> Pushed;
  std::deque<TVQControl> Controls;
  double PendingShift = 0.0;
  bool Relog = false;
};

// Timers over a script that has the procedures in Procs; each call is
// recorded, and OnCall (when set) runs inside the call.
class TRecordingTimers : public TTimerList {
 public:
  // The base class gets no script; FindProc and CallProc below answer in its place.
  explicit TRecordingTimers(std::vector<std::string> AProcs) : TTimerList(nullptr), Procs(std::move(AProcs)) {}

  std::vector<std::string> Procs;
  std::vector<std::string> Calls;
  std::function<void(const std::string&)> OnCall;

 protected:
  bool FindProc(const std::string& Name) override {
    for (const auto& p : Procs) {
      // The names are compared exactly, upper and lower case included.
      if (p == Name) return true;
    }
    return false;
  }
  void CallProc(const std::string& Name) override {
    // Recorded before the hook runs, so OnCall finds its own call as the last entry.
    Calls.push_back(Name);
    if (OnCall) OnCall(Name);
  }
};

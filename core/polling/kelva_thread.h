// One polling line: its device list bound to the rest of the daemon (the
// line's bus port and databases, the upstream link, warnings in the log) and
// the thread that runs the poll pass over it again and again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/description/device_list.h"
#include "platform/rtl/thread.h"

class IUpstreamLink;
class TKelvaThread;

// The line's device list. Owns the line's bus port and databases.
class TKelvaDeviceList : public TDeviceList {
 public:
  // Parses the description file FileName (a failure is in ErrorText). The
  // list owns Port from here on, even when the parse failed. Ports: as for
  // TDeviceList.
  TKelvaDeviceList(const std::string& FileName, std::unique_ptr<TResource> Port, bool OneConfig, int32_t Index,
                   IBusPortFactory* Ports = nullptr);
  // An empty list on a port (devices are added with Add).
  TKelvaDeviceList(std::unique_ptr<TResource> Port, int32_t Index);
  // Frees the port, the archive and the access database, then the list.
  ~TKelvaDeviceList() override;

  // Reports the channel as the base does, then queues its value to the link.
  void ChannelChanged(TChannel* Channel) override;
  // "WARNING: <Msg>" on standard error and Msg in the log at priority 4.
  void Warning(const std::string& Msg) override;

  // Store the database (owned) and hand it to every device.
  void SetArchiveDB(std::unique_ptr<TResource> DB);
  void SetAccessDB(std::unique_ptr<TResource> DB);
  // Makes T the list's thread and attaches the databases to it.
  void BindThread(IPollingThread* T);
  // Tells the databases that the poll pass has ended.
  void EndPass();
  // Stores the link (borrowed) and registers the channel list with it in the
  // slot of this line.
  void SetVQClient(IUpstreamLink* Link);

  int32_t Index;                      // polling line 1..8
  IUpstreamLink* VQClient = nullptr;  // borrowed
  std::unique_ptr<TResource> Port;
  std::unique_ptr<TResource> ArchiveDB;
  std::unique_ptr<TResource> AccessDB;
  // The main configuration's USESERVERCLOCK: value records then never carry
  // a time stamp of their own.
  bool UseServerClock = false;
};

// Rewrites the line's device status file; the status-file writer implements
// it. First is true once, when the thread starts; afterwards the writer
// decides by its rewrite rule whether the file is written. True when the
// file was written.
class IStatusWriter {
 public:
  virtual ~IStatusWriter() = default;
  virtual bool WriteDOut(const TKelvaThread& Thread, bool First) = 0;
};

class TKelvaThread : public TThread, public IPollingThread {
 public:
  // Created suspended; takes the list and makes itself the list's thread.
  TKelvaThread(int32_t Index, std::unique_ptr<TKelvaDeviceList> DeviceList);
  // Stops and waits for a running thread, then frees the device list.
  ~TKelvaThread() override;

  bool Terminated() const override { return TThread::Terminated(); }
  const std::atomic<bool>* TerminateFlag() const override { return TThread::TerminateFlag(); }
  // The thread's own pause: Terminate wakes it at once.
  bool SleepUnlessStopped(int32_t Ms) override { return Pause(Ms); }

  // The line's status-file writer (owned; none: no status file).
  void SetStatusWriter(std::unique_ptr<IStatusWriter> Writer) { FStatusWriter = std::move(Writer); }
  // True when the file was written.
  bool WriteDOut(bool First);

  // One cycle of the thread body: a poll pass (its end told to the databases,
  // also when the pass raises), the pause after a pass without exchanges,
  // then the relogin flag, the clock shift and the control records from the
  // link, and the status file: after a pass with exchanges, and after every
  // pass until the file shows the line's devices once (a line whose devices
  // are all out of the poll exchanges never, and its file would else say
  // "no data yet" for good).
  void Cycle();

  int32_t Index;
  TDateTime PassDuration = 0.0;  // the last poll pass, in days
  std::unique_ptr<TKelvaDeviceList> DeviceList;

 protected:
  void Execute() override;

 private:
  void ApplyControls(IUpstreamLink& Link);

  std::unique_ptr<IStatusWriter> FStatusWriter;
  bool FDevicesShown = false;  // the status file showed the devices once
};

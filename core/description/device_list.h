// The device list of one polling thread: its devices in file order, its
// channel list, the extra bus ports, the equates, the formula calculator and
// the script with its timers. Built by the description parser; run by the
// poll pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/channels/calc.h"
#include "core/channels/channel.h"
#include "core/device/data_source.h"
#include "core/channels/equ_table.h"

class TIncludeStack;
class TScriptHost;
class TTimerList;
class IBusPortFactory;

class TDeviceList {
 public:
  // Runs the description parser over FileName (never raises: a failure is in
  // ErrorText). Port is the line's own bus port (borrowed here; the polling
  // thread's list owns it), or nullptr for a line without one. Ports creates
  // the ADDZAM ports (borrowed; nullptr: the program's factory).
  TDeviceList(const std::string& FileName, TResource* Port, bool OneConfig, IBusPortFactory* Ports = nullptr);
  // An empty list (tests and tools that build devices themselves).
  TDeviceList();
  virtual ~TDeviceList();
  TDeviceList(const TDeviceList&) = delete;
  TDeviceList& operator=(const TDeviceList&) = delete;

  // ---- virtual operations ----
  // Devices whose State equals State; all devices for 255. Inside a poll
  // pass the states are counted once, at the first call of the pass, and
  // every later call of that pass answers from that count.
  virtual int32_t CountByState(uint16_t State);
  virtual void ChannelChanged(TChannel* Channel);
  virtual void Warning(const std::string& Msg);
  virtual void PrepareChannels();

  // ---- run time (polling thread) ----
  bool Poll();
  // The script timers' round (after every device of a pass).
  void RunTimers();
  void ResendAll();
  void TimeChanged(TDateTime Delta);

  // ---- queries ----
  int32_t Count() const { return static_cast<int32_t>(Devices.size()); }
  TDataSource* Items(int32_t i) const { return Devices[static_cast<size_t>(i)].get(); }
  int32_t CountOnState(int32_t S) const;
  TDataSource* FindByAddress(uint8_t Address, uint16_t ID, uint8_t ZAMNumber) const;
  bool IsOneConfig() const { return NumberingMode == 0; }
  // Appends a device (owned) and makes the list its owner.
  void Add(std::unique_ptr<TDataSource> Device);

  // ---- start-up operations (main thread) ----
  void SetResource(TResource* Obj);

  // ---- fields ----
  std::vector<std::unique_ptr<TDataSource>> Devices;  // owned, file order
  std::unique_ptr<TChannelList> ChannelList;
  std::unique_ptr<TResource> PortList;  // the ADDZAM bus ports (a TZAMPortList)
  std::string ErrorText;
  IPollingThread* Thread = nullptr;  // borrowed
  uint16_t NextNumber = 1;
  std::unique_ptr<TIncludeStack> IncludeStack;
  int NumberingMode = 0;  // 0 automatic (one-file mode), 1 explicit (two-file mode)
  std::unique_ptr<TEQUTable> Equates;
  std::unique_ptr<TCalc> Calc;
  std::unique_ptr<TScriptHost> Script;
  std::unique_ptr<TTimerList> Timers;
  bool EnableException = false;

 private:
  // Reads one channel of a device that has just exchanged and reports it
  // when it changed.
  void PollChannel(TDataSource* Device, TChannel* Ch);

  uint32_t FPass = 0;         // serial number of the pass running; 0 outside a pass
  uint32_t FLastPass = 0;     // serial number of the last pass begun
  uint32_t FCountedPass = 0;  // the pass FStateCounts were taken in
  int32_t FStateCounts[256] = {};
};

// The first device whose ID equals Number, or nullptr.
TDataSource* FindDeviceByNumber(const TDeviceList& List, uint16_t Number);
// ReadParameters of every device; an exception in one is logged, that device
// is set to stError and left out of the poll (ParametersFailed), and the next
// follows.
void ReadDeviceParameters(TDeviceList& List);
// A parameter of Device that is no number, found at the start or when a
// driver reads it later: "ERROR reading parameters, device:..." naming the
// key and the value, and the device goes to stError out of the poll.
void ParametersFailed(TDataSource& Device, const EParameterError& E);
// Once, after the first exchange that leaves the device Ok (its readers have
// looked up what they read then, those a driver reads once its line works
// too): one warning line per parameter the device does not know,
// "<DEV>[<address>] unknown parameter <KEY> at line N file 'F'". A device
// whose parameters failed is left alone.
void TellUnknownParameters(TDataSource& Device);
void SetDefaultParameters(TDeviceList& List, const std::string& Name, const std::string& Value);
// Copies the channel file's records to their devices and to the list's channel list.
void DistributeChannels(TDeviceList& List, const TChannelList& Channels);

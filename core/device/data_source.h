// The base of every polled device: identity, period and due test, state,
// data readiness, exchange statistics, parameters, information items,
// sub-devices and debug logging. The poll pass knows devices only through
// the virtual operations below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/device_types.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/variant.h"

class TDeviceList;  // the device list of a polling thread (owner of the device)
struct TChannel;

// What a device needs of the polling thread that drives it.
class IPollingThread {
 public:
  virtual ~IPollingThread() = default;
  // True once the thread has been asked to stop.
  virtual bool Terminated() const = 0;
  // The flag behind Terminated, for the script engine to poll (none: the
  // script is never stopped from outside).
  virtual const std::atomic<bool>* TerminateFlag() const { return nullptr; }
  // Sleeps Ms milliseconds on the thread's clock; a stop request ends the
  // sleep (one made before it, at once). True when the thread is stopping.
  // By default the whole time passes and the flag is looked at before and
  // after it.
  virtual bool SleepUnlessStopped(int32_t Ms);
};

// A shared object handed to the devices with SetResource (the bus port list,
// the archive and access databases); each device class picks the kinds it
// needs with dynamic_cast and borrows them.
class TResource {
 public:
  virtual ~TResource() = default;
  // The poll pass of the line that owns it has ended: what it kept open for
  // the pass (a database connection) is closed. Nothing by default.
  virtual void PassEnded() {}
  // The polling thread of the line that owns it (borrowed): the resource's
  // own waits end when that thread is asked to stop. Nothing by default.
  virtual void AttachThread(IPollingThread*) {}
};

// A channel (DType, Addr) that is not ready.
struct TReadyItem {
  uint8_t DType = 0;
  uint16_t Addr = 0;
};

// A device fact (serial number, version ...) shown in the status output.
struct TInformItem {
  std::string Name;   // at most 30 characters
  std::string Value;  // at most 40 characters
};

// A device parameter as the description parser stored it (text, number or
// Boolean). Used is set by every typed reader that finds it.
struct TParameterItem {
  Variant Value;
  bool Used = false;
  // Where the parameter line is (line 0: given by no file).
  int32_t Line = 0;
  std::string File;
};

// One unit behind a device: one row of its sub-device table. Drivers derive
// their own rows from it.
class TSubDevice {
 public:
  TSubDevice() = default;
  virtual ~TSubDevice() = default;
  TSubDevice(const TSubDevice&) = delete;
  TSubDevice& operator=(const TSubDevice&) = delete;

  // The text of one column of this row.
  virtual std::string GetColumnText(int32_t Col) = 0;
  // "Ok", "Bad connection", "Failure", "Waiting" or "Unknown".
  std::string StateText() const;
  bool IsNotWaiting() const { return State != stWaiting; }

  TDeviceState State = stWaiting;
};

// A parameter whose value does not convert to the type asked: the message is
// the conversion's own ("Invalid variant type cast"); Name and Value say
// which parameter (as the description file names it) and what it holds.
class EParameterError : public EVariantError {
 public:
  EParameterError(const std::string& Msg, std::string AName, std::string AValue)
      : EVariantError(Msg), Name(std::move(AName)), Value(std::move(AValue)) {}
  std::string Name;
  std::string Value;
};

// The numbers a numeric parameter may take, both ends included; the
// reader's type narrows it further. Instead, when given, is what the warning
// line says in place of "default <Default> used" for a number outside (the
// key's default is no number: "the key is taken as absent"). With
// AboveTakesMax a number above Max takes Max, not the default (a time-out or
// a count whose bound only guards the line); with BelowTakesMin a number
// below Min takes Min.
struct TParamRange {
  double Min = -std::numeric_limits<double>::max();
  double Max = std::numeric_limits<double>::max();
  const char* Instead = nullptr;
  bool AboveTakesMax = false;
  bool BelowTakesMin = false;
};

// The Instead of a key that names one item of a list (a meter's address):
// a value outside counts as no key.
inline constexpr const char* kTakenAsAbsent = "the key is taken as absent";

// The unit a driver reads its PERIOD parameter in.
enum class TPeriodUnit { Seconds, Minutes };

// Parameter names compare without regard to case.
struct TParamNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TDataSource {
 public:
  TDataSource(uint8_t Address, uint16_t ID);
  virtual ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  // ---- Operations the engine calls (in slot order) ----

  // False while AllNotReady is set or (DType, Addr) is in NotReadyList.
  virtual bool IsDataReady(uint8_t DType, uint16_t Addr);
  // Called once at start-up for every configured channel of the device.
  virtual void PrepareChannel(uint8_t DType, uint16_t Addr);
  // One exchange cycle with the device.
  virtual void DoIO();
  // LastExchange := now; the immediate request is cleared.
  virtual void AfterIO();
  // Bytes of a channel value of that type (at most 16 are read; 0: none).
  virtual uint16_t GetDataSize(uint8_t DType);
  // Copies the channel's current value into Buf (ChannelValueSize bytes).
  virtual void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr);
  // A control value for a channel: Len bytes at Buf (17 from the upstream
  // server, 1 from the script). A driver never reads beyond Len.
  virtual void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr);
  // The system clock was moved by Delta days.
  virtual void ShiftTime(TDateTime Delta);
  virtual uint8_t GetChannelState(uint8_t DType, uint16_t Addr);
  // Base: DEBUG (integer, default 0). Drivers call it first.
  virtual void ReadParameters();
  // Link quality in percent from the exchange window; Addr unused in the base.
  virtual uint8_t GetQuality(uint16_t Addr);
  // A daemon-wide default from the main configuration; base ignores it.
  virtual void SetDefaultParameter(const std::string& Name, const std::string& Value);
  // The address for logs and status; base: HUXAddress in decimal.
  virtual std::string GetAddressText() const;
  virtual bool IsLinkDown();
  virtual void SetResource(TResource* Obj);
  // Due for DoIO in this pass.
  virtual bool NeedIO();
  virtual int32_t GetErrorCount();
  // Shape of a sub-device table in the status output (row 0: headings).
  virtual void GetSubTableInfo(int32_t Table, int32_t& ColCount, int32_t& RowCount, std::string& Caption);
  virtual std::string GetSubTableCell(int32_t Table, int32_t Col, int32_t Row);
  // The request the device sent last got no valid answer (the poll failed
  // on it): a device on a line lets its late answer settle before the next
  // request; base: nothing.
  virtual void RequestGivenUp() {}

  // ---- Services ----

  void SetPeriod(TDateTime APeriod) { Period = APeriod; }
  void ImmediatelyDoIO() { Immediate = true; }
  // stError (3) also sets every sub-device to 3.
  void SetState(uint8_t S);
  void SetAllDataReady();
  void SetDataReady(uint8_t DType, uint16_t Addr, bool Ready);
  // Replaces the value of the item Name (case counts) or appends an item.
  void SetInform(const std::string& Name, const std::string& Value);
  // "Name=Value" items separated by one blank (at most 255 characters).
  std::string GetInformText() const;
  // '+' for state 0, '-' for 3 and 4, '?' otherwise, one per sub-device.
  std::string SubDeviceStatesText() const;

  // "%s[%s] %s" (DeviceID, GetAddressText, Msg) at Priority (7 unless
  // given), always.
  void DeviceLog(const std::string& Msg, int Priority = 7) const;
  // " (device at line N file 'F')": where the device's line is, named as
  // the description parser names a line; "" for a device from no file.
  std::string DescriptionPlace() const;
  // A parameter the device cannot work without is missing: Line in the
  // debug log, and always the warning line of Line with DescriptionPlace.
  void RequiredParamMissing(const std::string& Line) const;
  void DebugLog(const std::string& Msg) const;         // when Debug >= 1
  void DebugLogVerbose(const std::string& Msg) const;  // when Debug >= 2
  void DebugAddr(int32_t Addr, const std::string& Text) const;
  void DebugDump(const std::string& Title, const uint8_t* Buf, int32_t Size) const;

  bool IsTerminated() const { return Thread != nullptr && Thread->Terminated(); }
  // A pause of a driver (its length may come from a parameter): Ms
  // milliseconds, ended early by a stop request of the polling thread. True
  // when the thread is stopping; without a thread a plain sleep.
  bool SleepUnlessStopped(int32_t Ms) const;
  void SetThread(IPollingThread* AThread) { Thread = AThread; }

  // The first definition of a name (any letter case) wins; Line and File
  // say where it is written.
  void AddParameter(const std::string& Name, const Variant& Value, int32_t Line = 0, const std::string& File = "");
  // Also a look-up of the key (see UnknownParameters).
  TParameterItem* FindParameter(const std::string& Name) const;
  // A key the device reads in another setting than this one (a box's keys
  // on a serial line): known, and not read.
  void KnownParameter(const std::string& Name) const { FAskedKeys.insert(Name); }
  // The parameters no reader of the device has looked up, by name: keys
  // the device does not know. A key numbered like one a reader looked up
  // (ADDR5 beside ADDR0, SNUM1.2 beside SNUM0.0: the same name with other
  // digits) is known, also where the list ended before it.
  std::vector<std::pair<std::string, const TParameterItem*>> UnknownParameters() const;
  const std::map<std::string, std::unique_ptr<TParameterItem>, TParamNameLess>& Parameters() const { return FParams; }

  // Typed readers: true and the converted value when the parameter exists
  // (and it is marked used); false and Default otherwise. A value that is no
  // number raises EParameterError ("Invalid variant type cast"). A number
  // outside Range, or one the reader's type cannot hold, is not taken: the
  // reader gives Default and false, as for an absent key, and logs once per
  // key at the warning level "<DEV>[<address>] <KEY> <value> is out of
  // range, default <Default> used" (Range.Instead in place of the part after
  // the comma when given); with Range.AboveTakesMax a number above the range
  // is taken as its Max, and the line ends "<Max> used". Fractions are
  // rounded for the integer readers (halves to the even neighbour) before
  // the range is looked at.
  bool GetParamInt(const std::string& Name, int32_t& Value, int32_t Default, const TParamRange& Range = {});
  // A negative number within 32 bits is taken as its unsigned 32-bit form
  // when Range takes that (-1: 4294967295), with the warning line
  // "<KEY> -1 is out of range, 4294967295 used". Field: the bits of the
  // value the caller uses (an address of a byte); Value stays whole, the
  // key's range ends at Field, and a negative value or one with bits beyond
  // Field names "<Value and Field> used" in the line (-1: "255 used").
  bool GetParamDWord(const std::string& Name, uint32_t& Value, uint32_t Default, const TParamRange& Range = {},
                     uint32_t Field = UINT32_MAX);
  // The low byte of the unsigned 32-bit reading: 300 gives 44, -1 gives 255,
  // with the warning line "<KEY> 300 is out of range, 44 used".
  bool GetParamByte(const std::string& Name, uint8_t& Value, uint8_t Default, const TParamRange& Range = {});
  bool GetParamFloat(const std::string& Name, double& Value, double Default, const TParamRange& Range = {});
  bool GetParamBool(const std::string& Name, bool& Value, bool Default);
  bool GetParamStr(const std::string& Name, std::string& Value, const std::string& Default);
  // Reads a number the driver checks against a list of its own (a line
  // speed among the ones it supports): the number as written, rounded to an
  // integer (halves to the even neighbour; one beyond 64 bits as it is), or
  // Default when absent. It applies no range and writes no line: the driver
  // says what it uses instead with ParamNotTaken. Range is what NumericKeys
  // records for the key.
  bool GetParamListed(const std::string& Name, double& Value, double Default, const TParamRange& Range = {});
  // The bounds of the parameters that can hold a line: a time-out or a pause
  // in milliseconds, and a count of retries where the driver states no
  // maximum of its own.
  static constexpr int32_t kMaxTimeoutMs = 60000;
  static constexpr int32_t kMaxRetries = 16;
  // Reads a time-out, retry or pause parameter: GetParamInt in 0..Max; a
  // number above Max takes Max, one below 0 the default.
  bool GetParamBounded(const std::string& Name, int32_t& Value, int32_t Default, int32_t Max);
  // Reads PERIOD, in the driver's unit: a number of 0 or more (0: polled
  // only on request); GetParamFloat otherwise.
  bool GetParamPeriod(double& Value, double Default);
  // Reads PERIOD as GetParamPeriod does in Unit, sets the poll period from
  // it and returns the value used. Raises as GetParamFloat does, leaving the
  // period as it was.
  double PeriodParam(TPeriodUnit Unit, double Default);
  // The numeric keys the readers were asked for so far, with the values
  // each takes as written (its range within the reader's type, or within
  // the bits ParamLowBits keeps); a number outside is refused, bounded or
  // cut, always with the warning line.
  const std::map<std::string, TParamRange, TParamNameLess>& NumericKeys() const { return FNumericKeys; }
  // Logs, once per key, that the value of Name is not taken and what is
  // used instead (Used: "default 9600", "19200" ...), as the readers do for
  // a number out of range; for the checks a driver makes beyond a range
  // (a speed among its supported ones).
  void ParamNotTaken(const std::string& Name, const std::string& Used);
  // Value of the key Name as a field of the bits of Mask takes it (an
  // address of a byte or of 16 bits): Value and Mask. A value with bits
  // beyond Mask gives the warning line "<KEY> <value> is out of range,
  // <Value and Mask> used".
  uint32_t ParamLowBits(const std::string& Name, uint32_t Value, uint32_t Mask);

  // ---- Fields ----

  std::vector<TReadyItem> NotReadyList;
  std::vector<std::unique_ptr<TInformItem>> InformItems;
  std::vector<std::unique_ptr<TSubDevice>> SubDevices;
  // Column headings of the sub-device table, in column order; drivers with
  // sub-devices fill it in their constructors.
  std::vector<std::string> SubDeviceHeadings;
  int32_t Debug = 0;
  IPollingThread* Thread = nullptr;  // borrowed; set by the poll pass
  bool Immediate = false;
  TDateTime LastExchange = 0.0;
  TDateTime Period = 0.0;  // days; 0: poll only on request
  uint8_t HUXAddress;
  uint8_t ZAMNumber = 0;
  uint16_t ID;
  std::string DeviceID = "NONE ";   // at most 10 characters
  std::string ProtocolID = "n\\a";  // at most 25 characters
  std::string HUXVersion = "n\\a";  // at most 10 characters
  uint16_t HUXVersionNumber = 0;
  TDeviceState State = stOk;
  uint8_t WindowExchanges = 0;
  uint8_t WindowFailures = 0;
  int32_t HUXNotAnswerCount = 0;
  int32_t HUXExchangeCount = 0;
  bool AllNotReady = false;
  uint16_t HUXVcc = 0;              // hundredths of a volt; 0: not read
  std::vector<TChannel*> Channels;  // borrowed; the channel list owns them
  std::string Comment;              // at most 40 characters
  // The device's line in the description file (line 0: from no file).
  std::string DescriptionFile;
  int32_t DescriptionLine = 0;
  TDeviceList* Owner = nullptr;  // borrowed
  bool TimeShifted = false;
  // Set when ReadParameters raised at start-up: the device is in stError and
  // the poll pass leaves it alone until the site is loaded again.
  bool ParametersFailed = false;
  // The keys the device does not know were named (after its first exchange).
  bool UnknownKeysTold = false;

 private:
  // Value of the parameter Name converted by Convert; a conversion that
  // fails raises EParameterError with the key and the value.
  template <class F>
  bool ReadParam(const std::string& Name, F Convert);
  // The parameter Name as a number (Integral: rounded) and whether it lies
  // within Range narrowed to Low..High; records the key and its range.
  struct TNumberRead {
    bool Given = false;
    bool Taken = false;
    bool Bounded = false;  // taken as the range's Max (AboveTakesMax)
    double Number = 0;
  };
  TNumberRead ReadNumber(const std::string& Name, TParamRange Range, double Low, double High, bool Integral);
  // The warning line of a number outside its key's range, once per key:
  // "<DEV>[<address>] <KEY> <value> is out of range, " + Tail.
  void OutOfRangeLine(const std::string& Name, const std::string& Tail);
  // The warning line of a read (Used: what the reader gives).
  void ReadWarning(const std::string& Name, const TNumberRead& Read, const std::string& Default,
                   const std::string& Used);

  std::map<std::string, std::unique_ptr<TParameterItem>, TParamNameLess> FParams;
  std::map<std::string, TParamRange, TParamNameLess> FNumericKeys;
  std::set<std::string, TParamNameLess> FNotTaken;  // keys whose warning line is written
  mutable std::set<std::string, TParamNameLess> FAskedKeys;  // every key a reader looked up
};

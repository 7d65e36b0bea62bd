// Copies the archives of one archive source of an archive device into the
// archive database, a little at a time: after each poll of its device a read
// pass identifies and registers the source once, measures the device's
// clock, and per archive type reads the records that have become due since
// the newest one stored (at most ArcPriority per type), fills gaps the
// instrument no longer holds with empty records and reads new event-log
// entries. Where to continue is always read from the database first, so a
// restart neither loses nor repeats records. No record stamped more than a
// day after the host's time is asked for or filled: a device clock that far
// ahead skips the pass. The first failed operation of the database ends the
// pass (the database logs why; the reader's debug line names what failed),
// and the type it failed on takes its position from the database again in
// the next pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/archive/archive_records.h"
#include "platform/rtl/clock.h"

class IArchiveStore;
struct TChannel;

// What a driver says of one archive source. An empty DevID: the source cannot
// be identified yet (no source). TypeSet bit n for archive type n;
// HDevNumber -1 when not given; Attrs: the source's own attributes.
struct TArchiveIdentity {
  std::string DevID;
  uint32_t TypeSet = 0;
  int32_t DevClassID = 0;
  std::string TypeName;
  std::string SerNum;
  std::string Version;
  std::string Description;
  TAttrRecord Attrs;
  int32_t HDevNumber = -1;
};

// The device whose archive sources the readers copy, as a reader sees it;
// the archive device implements it (its operations are described there).
// Index: the source number; Type: 0 .. 7; times in the device's own clock.
class IArchiveSource {
 public:
  virtual ~IArchiveSource() = default;

  // ---- archive operations ----
  virtual bool StopArchiveRead(TDateTime DeviceTime) = 0;
  virtual TArchiveIdentity GetArchiveIdentity(int32_t Index) = 0;
  virtual bool HasArchive(int32_t Index) = 0;
  virtual bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) = 0;
  virtual TDateTime GetDeviceClock(int32_t Index) = 0;
  virtual bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) = 0;
  virtual bool ReadLogRecords(int32_t Index, int32_t LastNumber, TDateTime FromTime, TLogRecords& Recs) = 0;
  virtual TDateTime GetArchiveTime(int32_t Index) = 0;
  virtual int32_t GetArchiveChannel(int32_t Index) = 0;
  virtual bool FindArchiveChannel() = 0;

  // ---- the device around them ----
  // The archive database (borrowed; nullptr: none attached).
  virtual IArchiveStore* ArchiveStore() const = 0;
  // Records read per archive type and pass at most.
  virtual int32_t ArchivePriority() const = 0;
  // True once the device's polling thread is stopping.
  virtual bool ArchiveStopping() const = 0;
  // A line of the device's debug log.
  virtual void ArchiveDebugLog(const std::string& Msg) const = 0;
  // "protocol:address" of the device.
  virtual std::string ArchiveAddress() const = 0;
  // The device's channels (borrowed).
  virtual const std::vector<TChannel*>& ArchiveChannels() const = 0;
  // Hardware device numbers the device's readers registered during this run.
  virtual std::vector<int32_t>& RegisteredHardware() = 0;
};

class TArchiveReader {
 public:
  // ADevice owns the reader.
  TArchiveReader(int32_t AIndex, IArchiveSource* ADevice);

  // One pass; exceptions of the device or the database pass through.
  void ReadPass();
  // Host time minus the clock offset last measured.
  TDateTime DeviceNow() const;

  // A record is due when DeviceNow is later than the newest stored plus this margin.
  static TDateTime DueMargin(int32_t Type);
  // Where a type starts when the database holds nothing and the device does
  // not say (the first record asked is the one after it).
  static TDateTime DefaultStart(int32_t Type, TDateTime DeviceTime);
  // The category id (before the first "_") and the hardware device id
  // (category, "_D_", the part after the last "_") of a source identity.
  static std::string CategoryOf(const std::string& DevID);
  static std::string HardwareIDOf(const std::string& DevID);

  std::unique_ptr<TAttrRecord> Attrs;
  int32_t Index;
  IArchiveSource* Device;  // borrowed: the owner
  int32_t DevClassID = 0;
  std::string DevID;
  std::string TypeName, SerNum, Version, Description;
  int32_t HDevNumber = -1;
  uint32_t TypeSet = 0;
  std::array<bool, kArchiveTypeCount> NeedInit;
  std::array<TDateTime, kArchiveTypeCount> LastTime{};
  std::array<TDateTime, kArchiveTypeCount> FirstTime{};
  TDateTime ClockOffset = 0.0;
  // No record after this time (the host's time and a day, at the pass's
  // start) is asked for or filled; a device clock after it skips the pass.
  TDateTime Limit = 0.0;
  bool NeedIdentity = true;
  bool NeedRegistration = true;
  bool NeedDBVersion = true;
  bool UsesDeviceModel = false;
  std::unique_ptr<TAttrRecord> HwAttrs;
  std::string HDevID;
  int32_t LastLogNumber = 0;

  // Times a record was not available: after this many passes in a row on the
  // same time the type's position is read again (the instrument may have
  // dropped it meanwhile).
  static constexpr int32_t kMissLimit = 3;
  std::array<TDateTime, kArchiveTypeCount> MissTime{};
  std::array<int32_t, kArchiveTypeCount> MissCount{};

 private:
  bool Identify();
  bool Register(IArchiveStore& DB);
  // The position of a type from the device and the database (NeedInit
  // stays set when the device cannot tell it). These three give false when
  // an operation of the database failed: the pass ends there, and the type
  // takes its position from the database again in the next one.
  bool Position(IArchiveStore& DB, int32_t Type);
  bool ReadLog(IArchiveStore& DB);
  bool ReadIntervals(IArchiveStore& DB, int32_t Type);
  bool Due(int32_t Type) const;
  // Tag 20: the address of the channel that names the source ("" without one).
  std::string ChannelAddressText() const;
  // Tags 8, 9 and 0: host address, program version, protocol and address.
  void AddHostAttributes(TAttrRecord& To) const;
  void WriteAttributes(IArchiveStore& DB, const std::string& ID, const TAttrRecord* A, const char* What);
  // Logs What followed by the database's last error; false.
  bool Failed(const IArchiveStore& DB, const char* What) const;
  void NoteMiss(int32_t Type, TDateTime T);
};

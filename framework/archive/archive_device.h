// The base of every device whose instrument keeps archives (interval records
// and an event log): the archive operations a driver overrides to describe
// and read its archive sources, one archive reader per source, and the hook
// that runs the readers after every poll of the device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/archive/archive_reader.h"
#include "framework/archive/archive_records.h"
#include "framework/archive/archive_store.h"
#include "framework/bus/hux_device.h"

class TArchiveDevice : public THUXDevice, public IArchiveSource {
 public:
  // APort: the polling thread's own bus port (borrowed, may be nullptr).
  TArchiveDevice(TZAMPort* APort, uint8_t Address, uint16_t ID);
  ~TArchiveDevice() override;

  // Stamps the exchange, then reads the archives when USEARCHIVES is on and
  // an archive database is attached.
  void AfterIO() override;
  // DEBUG, then ARCPRIORITY (default 4) and USEARCHIVES (default false).
  void ReadParameters() override;
  // Takes the thread's bus port list and the archive database (borrowed).
  void SetResource(TResource* Obj) override;

  // ---- Archive operations (Index: the source number; Type: 0 .. 7; times
  // in the device's own clock) ----

  // True ends the reading of the current archive type for this pass. Base: false.
  bool StopArchiveRead(TDateTime DeviceTime) override;
  // Describes source Index. Base: an empty identity (no source).
  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  // False skips the source for this pass. Base: false.
  bool HasArchive(int32_t Index) override;
  // The oldest record of the type the instrument still holds (0: not said);
  // false: the device cannot tell. Base: 0 and true.
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  // The instrument's present time; exactly 0 ends the pass. Base: host time.
  TDateTime GetDeviceClock(int32_t Index) override;
  // Fills Rec with the record stamped Time; true with no field is an empty
  // record; false: not available now. Base: false.
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;
  // Appends, oldest first, the entries after the newest one stored (number
  // LastNumber, time FromTime); false: the log was not read. Base: false.
  bool ReadLogRecords(int32_t Index, int32_t LastNumber, TDateTime FromTime, TLogRecords& Recs) override;
  // The time up to which the interval archives are complete (consulted for
  // sources with an event log). Base: GetReaderTime(Index).
  TDateTime GetArchiveTime(int32_t Index) override;
  // The device-side channel address that names the source. Base: Index.
  int32_t GetArchiveChannel(int32_t Index) override;
  // True: the source is named by the channel with that address; false: by
  // the device's first channel. Base: true.
  bool FindArchiveChannel() override;

  // ---- Services for drivers ----

  // Replaces the readers by Count new ones for the sources 0 .. Count - 1.
  void CreateReaders(int32_t Count);
  // One read pass of every reader in order; stops when the thread is stopping.
  void ReadArchives();
  // The instrument's present time as the reader of source Index last
  // measured it; 0 for an Index without a reader.
  TDateTime GetReaderTime(int32_t Index) const;
  // A double field; a NaN raises Exception("try add NAN to archive record").
  static std::unique_ptr<TARCRecordField> MakeArcFieldSingle(int32_t ParamID, float Value);
  static std::unique_ptr<TARCRecordField> MakeArcFieldDouble(int32_t ParamID, double Value);
  // An integer field: the value first, the parameter number second.
  static std::unique_ptr<TARCRecordField> MakeArcFieldInt(int32_t Value, int32_t ParamID);
  static std::unique_ptr<TLogRecordField> MakeLogField(int32_t Code, int32_t AddInfo, int32_t Number, TDateTime Time);

  std::vector<std::unique_ptr<TArchiveReader>> Readers;
  // Hardware device numbers this device's readers registered during this run.
  std::vector<int32_t> HardwareDevices;
  IArchiveStore* ArcDataBase = nullptr;  // borrowed
  bool UseArchives = false;
  int32_t ArcPriority = 4;

 private:
  // What the readers see of the device beside the archive operations.
  IArchiveStore* ArchiveStore() const override { return ArcDataBase; }
  int32_t ArchivePriority() const override { return ArcPriority; }
  bool ArchiveStopping() const override { return IsTerminated(); }
  void ArchiveDebugLog(const std::string& Msg) const override { DebugLog(Msg); }
  std::string ArchiveAddress() const override { return ProtocolID + ":" + GetAddressText(); }
  const std::vector<TChannel*>& ArchiveChannels() const override { return Channels; }
  std::vector<int32_t>& RegisteredHardware() override { return HardwareDevices; }
};

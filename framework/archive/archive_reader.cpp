/*
 * Keeps, for each archive type, a position: the stamp of the newest record dealt with. ReadPass
 * first settles identity and registration, then measures the clock that DeviceNow, Due and
 * DefaultStart depend on, then lets Position and the two reading methods work through the types in
 * TypeSet. While reading, a position moves only after a record was stored, a gap was filled or a
 * log was read. The Need flags carry an unfinished step over to the next pass.
 */
#include "framework/archive/archive_reader.h"

#include <algorithm>
#include <utility>

#include "core/channels/channel.h"
#include "core/support/program_info.h"
#include "core/support/time_helpers.h"
#include "framework/archive/archive_store.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr size_t kIdentityWidth = 50;
constexpr size_t kVersionWidth = 16;

std::string Cut(const std::string& S, size_t Width) { return S.size() > Width ? S.substr(0, Width) : S; }

TDateTime MinusMinutes(TDateTime T, int64_t Minutes) { return MsToDateTime(DateTimeToMs(T) - Minutes * kMsPerMinute); }

TDateTime Steps(int32_t Type, TDateTime T, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i) T = PrevArchiveTime(Type, T);
  return T;
}

// A is later than B by a millisecond or more.
bool LaterBy1Ms(TDateTime A, TDateTime B) { return DateTimeToMs(A) - DateTimeToMs(B) >= 1; }

bool IsZeroTime(TDateTime T) { return DateTimeToMs(T) == 0; }

std::string TimeText(TDateTime T) { return FormatDateTime("dd-mm-yyyy hh:nn", T); }

// How far after the host's time a record may lie: an instrument clock ahead
// of that would fill the archive with records of times to come, and the
// reader, continuing from the newest one stored, would stay silent until
// those times pass.
constexpr TDateTime kAheadLimit = 1.0;

}  // namespace

TArchiveReader::TArchiveReader(int32_t AIndex, IArchiveSource* ADevice)
    : Attrs(std::make_unique<TAttrRecord>()), Index(AIndex), Device(ADevice), HwAttrs(std::make_unique<TAttrRecord>()) {
  NeedInit.fill(true);
}

// The offset is host minus device: a host at 12:05 and an instrument at 12:00 give 5 minutes, and
// this returns 12:00. Between measurements the result runs on with the host clock.
TDateTime TArchiveReader::DeviceNow() const { return Now() - ClockOffset; }

// A stamp is the start of a period, so the margin spans two periods, the stored one and the one
// wanted, plus some slack in the shorter types. For hours it is 130 minutes: with 10:00 stored,
// the 11:00 record ends at 12:00 and is due after 12:10. Months and years take the longest case,
// 62 and 732 days. The log has no period and just waits 30 minutes.
TDateTime TArchiveReader::DueMargin(int32_t Type) {
  static constexpr int64_t minutes[kArchiveTypeCount] = {0, 11, 70, 130, 2 * 1440 + 30, 62 * 1440, 732 * 1440, 30};
  if (Type < 0 || Type >= kArchiveTypeCount) return 0.0;
  if (Type == atMinute) return 132.0 / 86400.0;
  return static_cast<double>(minutes[Type]) / 1440.0;
}

TDateTime TArchiveReader::DefaultStart(int32_t Type, TDateTime DeviceTime) {
  switch (Type) {
    case atMinute:
      return MinusMinutes(TruncToMinutes(1, DeviceTime), 300);
    case atMinute5:
      // 289 steps rather than 288, since the first record asked is one step later and so lies 24
      // hours before the truncated time. The 49 half hours below work the same way.
      return MinusMinutes(TruncToMinutes(5, DeviceTime), 289 * 5);
    case atMinute30:
      return MinusMinutes(TruncToMinutes(30, DeviceTime), 49 * 30);
    case atHour:
      return MinusMinutes(TruncToHour(DeviceTime), 35 * 1440);
    case atDay:
      return MinusMinutes(ArchiveStartToTime(atDay, DeviceTime), 60 * 1440);
    case atMonth:
      return Steps(atMonth, ArchiveStartToTime(atMonth, DeviceTime), 13);
    case atYear:
      return Steps(atYear, ArchiveStartToTime(atYear, DeviceTime), 5);
    case atLog:
      return MinusMinutes(ArchiveStartToTime(atDay, DeviceTime), 120 * 1440);
    default:
      return 0.0;
  }
}

std::string TArchiveReader::CategoryOf(const std::string& ID) {
  size_t p = ID.find('_');
  return p == std::string::npos ? std::string() : ID.substr(0, p);
}

// AB_12_7 gives AB_D_7, so sources that differ only in the middle part share one hardware device.
// Without an underscore the category is empty and the whole identity follows _D_.
std::string TArchiveReader::HardwareIDOf(const std::string& ID) {
  size_t p = ID.rfind('_');
  return Cut(CategoryOf(ID) + "_D_" + (p == std::string::npos ? ID : ID.substr(p + 1)), kIdentityWidth);
}

bool TArchiveReader::Due(int32_t Type) const {
  if (Type < 0 || Type >= kArchiveTypeCount) return false;
  return DateTimeToMs(DeviceNow()) > DateTimeToMs(LastTime[Type]) + DateTimeToMs(DueMargin(Type));
}

std::string TArchiveReader::ChannelAddressText() const {
  const TChannel* found = nullptr;
  if (!Device->ArchiveChannels().empty()) {
    if (Device->FindArchiveChannel()) {
      const int32_t want = Device->GetArchiveChannel(Index);
      for (const TChannel* c : Device->ArchiveChannels()) {
        // Only the low byte of the channel's address is compared, as 0 to 255, so a wanted number
        // outside that range matches no channel.
        if (static_cast<int32_t>(static_cast<uint8_t>(c->Addr)) == want) {
          found = c;
          break;
        }
      }
    } else {
      found = Device->ArchiveChannels().front();
    }
  }
  if (!found) return std::string();
  return StrFmt("%d.%d.%d.%d", found->A1, found->A2, found->A3, found->A4);
}

void TArchiveReader::AddHostAttributes(TAttrRecord& To) const {
  To.Add(atagHostAddress, LocalIP());
  To.Add(atagVersion, KELVA_PROGRAM_VERSION);
  To.Add(atagAddress, Device->ArchiveAddress());
}

void TArchiveReader::WriteAttributes(IArchiveStore& DB, const std::string& ID, const TAttrRecord* A, const char* What) {
  // A failure is only logged.
  if (DB.WriteAttribute(ID, A))
    Device->ArchiveDebugLog(std::string(What) + " writen successfully");
  else
    Device->ArchiveDebugLog(std::string("can't write ") + What);
}

bool TArchiveReader::Failed(const IArchiveStore& DB, const char* What) const {
  Device->ArchiveDebugLog(What + DB.LastError());
  return false;
}

// An empty DevID, or no HDevNumber under the device model, leaves NeedIdentity set, and the driver
// is asked again in the next pass. UsesDeviceModel must be known before this runs.
bool TArchiveReader::Identify() {
  TArchiveIdentity id = Device->GetArchiveIdentity(Index);
  DevID = Cut(id.DevID, kIdentityWidth);
  TypeSet = id.TypeSet;
  DevClassID = id.DevClassID;
  TypeName = Cut(id.TypeName, kIdentityWidth);
  SerNum = Cut(id.SerNum, kIdentityWidth);
  Version = std::move(id.Version);
  Description = Cut(id.Description, kIdentityWidth);
  Attrs = std::make_unique<TAttrRecord>(std::move(id.Attrs));
  HDevNumber = id.HDevNumber;
  Attrs->Add(atagChannel, ChannelAddressText());
  if (DevID.empty()) return false;
  Version = Cut(Version, kVersionWidth);
  if (UsesDeviceModel) {
    if (HDevNumber == -1) {
      Device->ArchiveDebugLog("WARNING: HDDevNumber not assigned, read archive not possible");
      return false;
    }
  } else {
    AddHostAttributes(*Attrs);
    Description = Cut(Device->ArchiveAddress() + " " + Description, kIdentityWidth);
    Description = Cut("IP:" + LocalIP() + " " + Description, kIdentityWidth);
  }
  NeedIdentity = false;
  return true;
}

// Under the device model the hardware is registered once per HDevNumber, then each source as a
// virtual device that refers to its id, so the hardware must come first.
bool TArchiveReader::Register(IArchiveStore& DB) {
  if (UsesDeviceModel) {
    const std::string category = CategoryOf(DevID);
    HDevID = HardwareIDOf(DevID);
    auto& known = Device->RegisteredHardware();
    if (std::find(known.begin(), known.end(), HDevNumber) == known.end()) {
      if (!DB.Reg_Device(HDevID, DevClassID, category, TypeName, SerNum, Version))
        return Failed(DB, "ERROR: can't registered hdevice in database: ");
      Device->ArchiveDebugLog(
          StrFmt("register hardware device: HDevID:%s DevClassID:%d DevCatID:%s TypeName:'%s' "
                 "SerNum:%s Version:'%s'",
                 HDevID.c_str(), static_cast<int>(DevClassID), category.c_str(), TypeName.c_str(), SerNum.c_str(),
                 Version.c_str()));
      known.push_back(HDevNumber);
      HwAttrs = std::make_unique<TAttrRecord>();
      AddHostAttributes(*HwAttrs);
      for (const auto& a : *Attrs)
        if (a->IsPlain()) CopyAttrField(*a, *HwAttrs);
      WriteAttributes(DB, HDevID, HwAttrs.get(), "hdevice attributes");
    }
    if (!DB.Reg_VDevice(DevID, HDevID)) return Failed(DB, "ERROR: can't registered vdevice in database: ");
    Device->ArchiveDebugLog(StrFmt("register virtual device: VDevID:%s HDevID:%s", DevID.c_str(), HDevID.c_str()));
  } else {
    if (!DB.RegisterArchive(DevID, DevClassID, TypeName, SerNum, Version, Description))
      return Failed(DB, "ERROR: can't registered in database: ");
    Device->ArchiveDebugLog(StrFmt("register source: DevID:%s DevClassID:%d TypeName:'%s' SerNum:%s Version:'%s'",
                                   DevID.c_str(), static_cast<int>(DevClassID), TypeName.c_str(), SerNum.c_str(),
                                   Version.c_str()));
  }
  WriteAttributes(DB, DevID, Attrs.get(), "attributes");
  // Attrs is null from here on. A failed registration returns earlier and keeps it for the next
  // pass; a failed attribute write is not repeated.
  Attrs.reset();
  NeedRegistration = false;
  return true;
}

bool TArchiveReader::Position(IArchiveStore& DB, int32_t Type) {
  TDateTime start = 0.0;
  if (!Device->GetDateTimeFirstRecord(Index, Type, start)) {
    Device->ArchiveDebugLog("ERROR: can't read DateTime of first record in device");
    return true;
  }
  const TDateTime first = ArchiveStartToTime(Type, start);
  TDateTime stored = 0.0;
  int32_t number = -1;
  if (!DB.GetTimeLastDBRecord(DevID, RecTypeID(Type), stored, number))
    return Failed(DB, "ERROR: can't read LastDateTime from database: ");
  // With nothing stored, the position goes one step before the oldest record: if the hours begin
  // at 08:00 it becomes 07:00, and 08:00 is asked first. The log has no step and keeps the first
  // time itself.
  if (IsZeroTime(stored)) stored = IsZeroTime(first) ? DefaultStart(Type, DeviceNow()) : PrevArchiveTime(Type, first);
  LastTime[Type] = stored;
  FirstTime[Type] = first;
  if (Type == atLog) LastLogNumber = number;
  MissCount[Type] = 0;
  NeedInit[Type] = false;
  return true;
}

bool TArchiveReader::ReadLog(IArchiveStore& DB) {
  if (!Due(atLog)) return true;
  TLogRecords recs;
  if (!Device->ReadLogRecords(Index, LastLogNumber, LastTime[atLog], recs)) return true;
  if (recs.Empty()) {
    // Moving the position to the present makes the next query wait out the 30-minute margin.
    // LastLogNumber stays, so the driver still knows the newest stored entry.
    LastTime[atLog] = DeviceNow();
    return true;
  }
  if (!DB.WriteLogRecord(DevID, recs)) {
    // The entries may be stored all the same (an unanswered commit).
    NeedInit[atLog] = true;
    return Failed(DB, "ERROR: can't insert log records to database: ");
  }
  // This is an entry's own time, so if the newest entry is over 30 minutes old the log is due
  // again in the next pass, until a read finds nothing new.
  LastTime[atLog] = recs.LastTime(LastTime[atLog]);
  LastLogNumber = recs.LastNumber();
  return true;
}

// Counts misses in a row on one stamp; another stamp starts again at 1. After the third, Position
// runs again in the next pass, and if the instrument then reports a later first record,
// ReadIntervals fills the hole and moves past T.
void TArchiveReader::NoteMiss(int32_t Type, TDateTime T) {
  if (MissCount[Type] > 0 && DateTimeToMs(MissTime[Type]) == DateTimeToMs(T)) {
    ++MissCount[Type];
  } else {
    MissTime[Type] = T;
    MissCount[Type] = 1;
  }
  if (MissCount[Type] >= kMissLimit) {
    Device->ArchiveDebugLog("record " + TimeText(T) + " not available, position of archive is read again");
    MissCount[Type] = 0;
    NeedInit[Type] = true;
  }
}

// Takes the periods strictly in order and stops at the first record it can't get, so no later one
// is stored past it. ArchivePriority limits the records asked of the device, not the gap fills.
bool TArchiveReader::ReadIntervals(IArchiveStore& DB, int32_t Type) {
  int32_t count = 0;
  while (Due(Type) && count < Device->ArchivePriority() && !Device->StopArchiveRead(DeviceNow()) &&
         !Device->ArchiveStopping()) {
    const TDateTime t = NextArchiveTime(Type, LastTime[Type]);
    // With a log in the set, record t must have ended within the complete part of the archives:
    // the 10:00 hour needs GetArchiveTime to be 11:00 or later.
    if ((TypeSet & (1u << atLog)) && LaterBy1Ms(NextArchiveTime(Type, t), Device->GetArchiveTime(Index))) break;
    if (LaterBy1Ms(t, Limit)) break;
    // With 05:00 stored and 09:00 the oldest held, t is 06:00 and the fill runs to 08:00, so 09:00
    // is asked next. An unknown FirstTime is 0 and starts no fill.
    if (LaterBy1Ms(FirstTime[Type], t)) {
      // The instrument no longer holds t: the gap becomes empty records, up
      // to the host's time and a day at most.
      TDateTime to = PrevArchiveTime(Type, FirstTime[Type]);
      if (LaterBy1Ms(to, Limit)) to = Limit;
      TDateTime last = 0.0;
      if (!DB.FillEmptyDBRecords(DevID, Type, t, to, last)) {
        NeedInit[Type] = true;
        return Failed(DB, "ERROR: can't fill empty records: ");
      }
      Device->ArchiveDebugLog(StrFmt("filling empty records for '%s' from %s to %s is executed successfully",
                                     DevID.c_str(), TimeText(t).c_str(), TimeText(last).c_str()));
      // A fill that does not move the position would be asked for again and again.
      if (!LaterBy1Ms(last, LastTime[Type])) break;
      LastTime[Type] = last;
      continue;
    }
    ++count;
    TARCRecord rec;
    if (!Device->GetArchiveRecord(Index, Type, t, rec)) {
      NoteMiss(Type, t);
      break;
    }
    MissCount[Type] = 0;
    if (!DB.WriteDBRecord(DevID, RecTypeID(Type), t, rec)) {
      Failed(DB, "ERROR:can't put record to database:");
      if (DB.RecordWritten())
        Device->ArchiveDebugLog(
            "suspicion on 'duplication key error', attempt of repeated request of time of last record");
      // The record may be stored all the same (a failed or unanswered
      // commit): the next pass takes its position from the database.
      NeedInit[Type] = true;
      return false;
    }
    LastTime[Type] = t;
  }
  return true;
}

// The order matters: the database version decides which identity is needed, the identity is what
// gets registered, and records are written under a registered DevID.
void TArchiveReader::ReadPass() {
  if (!Device->HasArchive(Index)) return;
  IArchiveStore* db = Device->ArchiveStore();
  if (!db) return;
  if (NeedDBVersion) {
    if (!db->GetDBVersion()) return;
    NeedDBVersion = false;
    UsesDeviceModel = db->UsesDeviceModel();
  }
  if (NeedIdentity && !Identify()) return;
  if (NeedRegistration && !Register(*db)) return;
  const TDateTime clock = Device->GetDeviceClock(Index);
  if (clock == 0.0) return;
  const TDateTime now = Now();
  // Must be set before the loop: Position and Due would otherwise use the offset of an earlier
  // pass, or 0 in the first.
  ClockOffset = now - clock;
  Limit = now + kAheadLimit;
  if (LaterBy1Ms(clock, Limit)) {
    Device->ArchiveDebugLog("device clock ahead of host time: " + DateTimeText(clock) +
                     ", archive not read");
    return;
  }
  for (int32_t type = 0; type < kArchiveTypeCount; ++type) {
    if (!(TypeSet & (1u << type))) continue;
    if (NeedInit[type]) {
      if (!Position(*db, type)) return;
      if (NeedInit[type]) continue;  // the device cannot tell yet
    }
    if (!(type == atLog ? ReadLog(*db) : ReadIntervals(*db, type))) return;
    if (Device->ArchiveStopping()) return;
  }
}

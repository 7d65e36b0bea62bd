// The hour archives of the radio metering device: every counter of every
// room is one archive source (Index = room number x 4 + counter number) with
// an hour archive. The blocks keep no history, so the device answers the
// archive reader from the current readings: the record stamped with the hour
// before the current one holds the reading the counter has when the reader
// asks for it, and every other hour the reader still lacks is stored empty.
// A source is offered once its block has sent a reading.
#include "core/support/time_helpers.h"
#include "drivers/metering/davr.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr int32_t CountersPerRoom = 4;

// Record fields: the reading (units), the two extra values of block type 2
// and the status sum of block types 2 and 3.
constexpr int32_t ReadingParam = 5, Extra1Param = 9, Extra2Param = 53, StatusParam = 39;
// Status sum: bit 0 of the room's status, the counter's NAMUR, the valve's
// bit 5, no reading in the last frame of a type 3 block.
constexpr int StatusAltBit0 = 1, StatusNamur = 2, StatusValveFlagB = 4, StatusNoReading = 8;

// Attribute tags of a source: the counter number, the counter type, and with
// USEATTR the counter's serial and type texts.
constexpr int32_t TagCounter = 11, TagCounterType = 15, TagCounterSerial = 18, TagCounterTypeText = 19;

// The room and counter of a source; both nullptr for an Index naming none.
struct TSource {
  TRoomObject* Room = nullptr;
  TCounter* Counter = nullptr;
  int32_t K = 0;
};

TSource SourceOf(const TRoomList& Rooms, int32_t Index) {
  TSource s;
  if (Index < 0) return s;
  s.Room = Rooms.ByIndex(Index / CountersPerRoom);
  s.K = Index % CountersPerRoom;
  if (s.Room != nullptr) s.Counter = s.Room->Counters[s.K].get();
  return s;
}

// The oldest record the device can give: the hour before the current one.
TDateTime LastHour() { return PrevArchiveTime(atHour, Now()); }

}  // namespace

bool TDAVRDevice::HasArchive(int32_t Index) {
  const TSource s = SourceOf(Rooms, Index);
  if (s.Counter == nullptr) return false;
  switch (s.Counter->Kind) {
    case 1: return s.Counter->HasTime() && (!s.Counter->SerialText.empty() || !UseAttr);
    case 2:
    case 3: return s.Counter->HasTime();
    default: return false;
  }
}

TArchiveIdentity TDAVRDevice::GetArchiveIdentity(int32_t Index) {
  const TSource s = SourceOf(Rooms, Index);
  if (s.Counter == nullptr) {
    return {};
  }
  TArchiveIdentity Id;
  const TRoomObject& room = *s.Room;
  const TCounter& c = *s.Counter;
  Id.TypeSet = 1u << atHour;
  Id.DevClassID = room.DevClass();
  Id.TypeName = room.TypeName();
  Id.SerNum = room.ArchiveText();
  Id.Version = IntToStr(room.Version);
  Id.HDevNumber = Index / CountersPerRoom + 1;
  const std::string id = room.IDText();
  switch (c.Kind) {
    case 1: Id.DevID = StrFmt("DAV2_VD%d_R%s", s.K, id.c_str()); break;
    case 2: Id.DevID = StrFmt("LUVEM_VD%d_%s", s.K, id.c_str()); break;
    case 3: Id.DevID = StrFmt("PIRL_VD%d_%s", s.K, id.c_str()); break;
    default: Id.DevID.clear(); break;  // never reported: no archive
  }
  if (c.Kind == 1 && UseAttr) {
    Id.Attrs.Add(TagCounterSerial, c.SerialText);
    Id.Attrs.Add(TagCounterTypeText, c.TypeText);
  }
  Id.Attrs.Add(TagCounter, IntToStr(s.K));
  Id.Attrs.Add(TagCounterType, "0");
  return Id;
}

bool TDAVRDevice::GetDateTimeFirstRecord(int32_t, int32_t Type, TDateTime& Start) {
  Start = Type == atHour ? LastHour() : 0.0;
  return true;
}

TDateTime TDAVRDevice::GetDeviceClock(int32_t) { return Now(); }

int32_t TDAVRDevice::GetArchiveChannel(int32_t Index) { return Index / CountersPerRoom; }

bool TDAVRDevice::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  const TSource s = SourceOf(Rooms, Index);
  DebugLog(StrFmt("reading hour archive SubDevID:%d RoomID:'%s' Channel:%d for %s", Index,
                  s.Room != nullptr ? s.Room->IDText().c_str() : "", s.K,
                  DateTimeText(Time).c_str()));
  const bool due = Type == atHour && s.Counter != nullptr && DateTimeToMs(Time) == DateTimeToMs(LastHour());
  if (!due) {
    DebugLog("archive data not found");
    return true;
  }
  const TRoomObject& room = *s.Room;
  const TCounter& c = *s.Counter;
  if (c.IsStale()) {
    DebugLog("archive data not found: only ancient data");
    return true;
  }
  try {
    Rec.Add(MakeArcFieldDouble(ReadingParam, c.AsDouble()));
    if (c.Kind == 2) {
      Rec.Add(MakeArcFieldSingle(Extra1Param, static_cast<float>(c.Extra1)));
      Rec.Add(MakeArcFieldSingle(Extra2Param, static_cast<float>(c.Extra2)));
    }
    if (c.Kind == 2 || c.Kind == 3) {
      int status =
          (room.AltBit0 ? StatusAltBit0 : 0) + (c.Namur ? StatusNamur : 0) + (room.Valve.FlagB ? StatusValveFlagB : 0);
      if (c.Kind == 3 && room.NoReading) status += StatusNoReading;
      Rec.Add(MakeArcFieldSingle(StatusParam, static_cast<float>(status)));
    }
  } catch (const std::exception& e) {
    // the reader asks again in its next pass
    Rec.Clear();
    DebugLog(e.what());
    return false;
  }
  DebugLog("archive record read succefully");
  return true;
}

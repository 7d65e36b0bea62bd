// The vocabulary in which archive devices hand their archives to the archive
// reader and the archive database: the eight archive types with their time
// stepping, one interval record of values, the attributes of an archive
// source and a batch of event-log entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/variant.h"

// Archive type codes. Interval records are stamped with the start of the
// period they cover.
enum TArchiveType : int32_t {
  atMinute = 0,    // 1 minute, a whole minute
  atMinute5 = 1,   // 5 minutes, a whole minute
  atMinute30 = 2,  // 30 minutes, a whole minute
  atHour = 3,      // the start of an hour
  atDay = 4,       // midnight
  atMonth = 5,     // midnight of the first day of the month
  atYear = 6,      // midnight of 1 January
  atLog = 7,       // the event log: entries carry their own times and numbers
};
constexpr int32_t kArchiveTypeCount = 8;

// The database's record type id of an archive type: 0, 5, 6, 1, 2, 3, 4 for
// types 0 .. 6 and -1 (the event-log table) for type 7 and any other code.
int32_t RecTypeID(int32_t Type);

// The time stamp of the record after the one stamped T: the minute types drop
// seconds and add 1, 5 or 30 minutes (no realignment to a multiple of 5 or
// 30); hour, day, month and year step from the start of T's period. Type 7
// and any other code give T.
TDateTime NextArchiveTime(int32_t Type, TDateTime T);
// The same truncations with the step taken backwards.
TDateTime PrevArchiveTime(int32_t Type, TDateTime T);
// The record time stamp of a first-record time a device reports: less than a
// millisecond from 0 gives 0 (not known); hour, day, month and year types
// truncate to their period; the minute types and the event log keep Start.
TDateTime ArchiveStartToTime(int32_t Type, TDateTime Start);

// A list that owns its items, in the order they were added.
template <class T>
class TOwnedList {
 public:
  TOwnedList() = default;
  TOwnedList(const TOwnedList&) = delete;
  TOwnedList& operator=(const TOwnedList&) = delete;
  TOwnedList(TOwnedList&&) = default;
  TOwnedList& operator=(TOwnedList&&) = default;

  // Takes ownership of Item (nullptr is ignored).
  void Add(std::unique_ptr<T> Item) {
    if (Item) FItems.push_back(std::move(Item));
  }
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  const T& operator[](size_t Index) const { return *FItems[Index]; }
  T& operator[](size_t Index) { return *FItems[Index]; }
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<std::unique_ptr<T>> FItems;
};

// One value of an interval record.
class TARCRecordField {
 public:
  static constexpr uint16_t KindDouble = 5;
  static constexpr uint16_t KindInteger = 3;

  // A double field (Create).
  TARCRecordField(int32_t AParamID, double AValue);
  // An integer field: the value first, the parameter number second.
  static std::unique_ptr<TARCRecordField> CreateInt(int32_t AValue, int32_t AParamID);

  // The value as a double (an integer converts exactly).
  double AsDouble() const { return Value.AsFloat(); }

  Variant Value;
  int32_t ParamID;
  uint16_t Kind;  // KindDouble or KindInteger
};

// One interval record; a record without fields stands for an empty record.
class TARCRecord : public TOwnedList<TARCRecordField> {
 public:
  // The value of the first field with this parameter number; raises
  // Exception("tag not found") when there is none.
  double FindValue(uint16_t AParamID) const;
};

// Appends to Dst a double field for every field of Src, in order.
void CopyArcRecord(const TARCRecord& Src, TARCRecord& Dst);
// The same fields (parameter numbers and values) in the same order.
bool SameArcRecord(const TARCRecord& A, const TARCRecord& B);

// One attribute of an archive source: the attribute id (0 .. 24 in the
// database) and its text (at most 255 bytes).
class TAttrRecordField {
 public:
  TAttrRecordField(int32_t ATag, const std::string& AText);
  // True for the tags a source passes on to its hardware device (0 and 14).
  bool IsPlain() const { return Tag == 0 || Tag == 14; }

  int32_t Tag;
  std::string Text;
};

// Attribute tags the framework writes itself.
enum TAttrTag : int32_t {
  atagAddress = 0,         // ADDR: protocol text ":" address text
  atagHostAddress = 8,     // IPAD: the host's own network address
  atagVersion = 9,         // PVER: the program version
  atagDeviceAddress = 14,  // DVAD
  atagChannel = 20,        // LMCH: the address of the channel that names the source
};

class TAttrRecord : public TOwnedList<TAttrRecordField> {
 public:
  void Add(int32_t Tag, const std::string& Text) { TOwnedList::Add(std::make_unique<TAttrRecordField>(Tag, Text)); }
  using TOwnedList::Add;
};

// Appends a copy of Src (same tag and text) to Dst.
void CopyAttrField(const TAttrRecordField& Src, TAttrRecord& Dst);

// One event-log entry.
class TLogRecordField {
 public:
  TLogRecordField(int32_t ACode, int32_t AAddInfo, int32_t ANumber, TDateTime ATime)
      : Code(ACode), AddInfo(AAddInfo), Number(ANumber), Time(ATime) {}

  int32_t Code;
  int32_t AddInfo;
  int32_t Number;  // the entry's running number in the instrument
  TDateTime Time;
};

// Event-log entries, oldest first.
class TLogRecords : public TOwnedList<TLogRecordField> {
 public:
  // The latest entry time, or Start when no entry is later than Start.
  TDateTime LastTime(TDateTime Start) const;
  // The number of the last entry in list order (not the largest); 0 when empty.
  int32_t LastNumber() const;
};

/*
 * Adds archive reading to a polled device: AfterIO runs the readers in turn once the parameters
 * have enabled archives and SetResource has supplied a store. Most virtual methods here are
 * neutral defaults for a driver to override. Until CreateReaders has filled the list, a pass does
 * nothing.
 */
#include "framework/archive/archive_device.h"

#include <cmath>

#include "framework/archive/archive_reader.h"
#include "platform/rtl/exception.h"

TArchiveDevice::TArchiveDevice(TZAMPort* APort, uint8_t Address, uint16_t ID) : THUXDevice(APort, Address, ID) {}

TArchiveDevice::~TArchiveDevice() = default;

void TArchiveDevice::AfterIO() {
  THUXDevice::AfterIO();
  if (UseArchives && ArcDataBase) ReadArchives();
}

void TArchiveDevice::ReadParameters() {
  THUXDevice::ReadParameters();
  GetParamInt("ARCPRIORITY", ArcPriority, 4);
  GetParamBool("USEARCHIVES", UseArchives, false);
}

void TArchiveDevice::SetResource(TResource* Obj) {
  THUXDevice::SetResource(Obj);
  // An object of another kind, or null, fails the cast and leaves the earlier store in place.
  if (auto* db = dynamic_cast<IArchiveStore*>(Obj)) ArcDataBase = db;
}

bool TArchiveDevice::StopArchiveRead(TDateTime) { return false; }

TArchiveIdentity TArchiveDevice::GetArchiveIdentity(int32_t) { return {}; }

bool TArchiveDevice::HasArchive(int32_t) { return false; }

bool TArchiveDevice::GetDateTimeFirstRecord(int32_t, int32_t, TDateTime& Start) {
  Start = 0.0;
  return true;
}

TDateTime TArchiveDevice::GetDeviceClock(int32_t) { return Now(); }

bool TArchiveDevice::GetArchiveRecord(int32_t, int32_t, TDateTime, TARCRecord&) { return false; }

bool TArchiveDevice::ReadLogRecords(int32_t, int32_t, TDateTime, TLogRecords&) { return false; }

TDateTime TArchiveDevice::GetArchiveTime(int32_t Index) { return GetReaderTime(Index); }

int32_t TArchiveDevice::GetArchiveChannel(int32_t Index) { return Index; }

bool TArchiveDevice::FindArchiveChannel() { return true; }

// Destroys the previous readers first, so it must not run from inside a ReadPass, while
// ReadArchives walks the list.
void TArchiveDevice::CreateReaders(int32_t Count) {
  Readers.clear();
  for (int32_t i = 0; i < Count; ++i) Readers.push_back(std::make_unique<TArchiveReader>(i, this));
}

void TArchiveDevice::ReadArchives() {
  for (auto& r : Readers) {
    r->ReadPass();
    // Tested after each reader, so a stop request waits for the current pass at most.
    if (IsTerminated()) break;
  }
}

TDateTime TArchiveDevice::GetReaderTime(int32_t Index) const {
  // The negative test must precede the cast, which would turn -1 into a huge index.
  if (Index < 0 || static_cast<size_t>(Index) >= Readers.size()) return 0.0;
  return Readers[static_cast<size_t>(Index)]->DeviceNow();
}

std::unique_ptr<TARCRecordField> TArchiveDevice::MakeArcFieldSingle(int32_t ParamID, float Value) {
  return MakeArcFieldDouble(ParamID, Value);
}

std::unique_ptr<TARCRecordField> TArchiveDevice::MakeArcFieldDouble(int32_t ParamID, double Value) {
  // Raised before a field exists, so the caller has to leave out a missing value itself.
  if (std::isnan(Value)) throw Exception("try add NAN to archive record");
  return std::make_unique<TARCRecordField>(ParamID, Value);
}

// Value comes first here, unlike in the float and double versions; swapped arguments would still
// compile.
std::unique_ptr<TARCRecordField> TArchiveDevice::MakeArcFieldInt(int32_t Value, int32_t ParamID) {
  return TARCRecordField::CreateInt(Value, ParamID);
}

std::unique_ptr<TLogRecordField> TArchiveDevice::MakeLogField(int32_t Code, int32_t AddInfo, int32_t Number,
                                                              TDateTime Time) {
  return std::make_unique<TLogRecordField>(Code, AddInfo, Number, Time);
}

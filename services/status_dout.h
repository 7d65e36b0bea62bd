// The device status file of a polling line (dout.xml, dout<n>.xml).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/polling/kelva_thread.h"
#include "platform/rtl/clock.h"
#include "services/status_files.h"

class TDataSource;

// Request counts of a database of the line.
struct TDatabaseStatus {
  int32_t Requests = 0;
  int32_t Successes = 0;
  std::string LastError;  // empty: shown as "Ok"
};

// A database of a polling line that can tell its request counts; the line's
// archive and access databases implement it.
class IDatabaseStatusSource {
 public:
  virtual ~IDatabaseStatusSource() = default;
  virtual TDatabaseStatus DatabaseStatus() const = 0;
};

// The devices of a polling line in list order (the device list's own vector).
using TDeviceVector = std::vector<std::unique_ptr<TDataSource>>;

// What the device status file shows of a polling line besides its devices.
struct TLineStatus {
  TDateTime PassDuration = 0;              // the last poll pass, in days
  std::optional<TDatabaseStatus> Archive;  // absent: the line has no archive database
  std::optional<TDatabaseStatus> Access;   // absent: the line has no access database
};

// ---------------------------------------------------------------- texts of a channel

// The characters up to the first NUL, at most Max of them.
std::string CharsToShortStr(const char* Chars, size_t Max);
// A channel value (16 bytes, little-endian) as text by its data type;
// "unprintable data" for types that have no text form.
std::string ValueText(uint16_t DType, const uint8_t* Value);
// The text of a lift state byte: "5:moving", "19:moving+P", "30:???".
std::string LiftStateText(uint8_t N);

// ---------------------------------------------------------------- document

// The document: with First only the root with dnr "-1" (no data collected
// yet), else the line's statistics and every device with its channels and
// sub-device tables, for the time T and the counter.
std::string BuildDOutDocument(const TDeviceVector& Devices, const TLineStatus& Line, bool First, TDateTime T,
                              uint8_t Counter);

// Writes the file of polling line Index by the rewrite rule: dout<Index>.xml
// when the configuration names its number of lines (HasLineCount), else
// dout.xml; under semaphore Index either way. True when written. The file
// written with First counts as never written: the next call replaces it.
bool WriteDOut(TStatusFileState& State, bool HasLineCount, int Index, bool First, const TDeviceVector& Devices,
               const TLineStatus& Line);

// The status-file writer of a polling thread: keeps the writer state of the
// line's file and writes it from the thread's device list, pass duration and
// databases. A channel that got its first value since the last write makes
// the file due at once, read or not: a meter list reads one meter per pass,
// and each meter's first values would else wait for a reader and the
// exchange after it, a whole PERIOD later.
class TDOutWriter : public IStatusWriter {
 public:
  // HasLineCount: the main configuration gives KELVACOUNT (dout<n>.xml).
  explicit TDOutWriter(bool HasLineCount) : FHasLineCount(HasLineCount) {}
  bool WriteDOut(const TKelvaThread& Thread, bool First) override;
  const TStatusFileState& State() const { return FState; }

 private:
  bool FHasLineCount;
  TStatusFileState FState;
  size_t FReadyChannels = 0;  // channels with a value at the last write
};

#include "services/db/db_connection.h"

#include "core/support/logger.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

std::string CutText(const std::string& Text, size_t Max) { return Text.size() > Max ? Text.substr(0, Max) : Text; }

std::string DateTimeToSQL(TDateTime Time) {
  TDateParts p = DecodeDateTime(Time);
  return StrFmt("%04u-%02u-%02u %02u:%02u:%02u", p.Year, p.Month, p.Day, p.Hour, p.Min, p.Sec);
}

bool IsIntegrityViolation(const std::string& Message) { return Message.compare(0, 3, "[23") == 0; }

// ---- TDBField --------------------------------------------------------------

TDBField TDBField::String(const std::string& v) { return TDBField(TDBFieldKind::String, Variant(CutText(v))); }

std::string TDBField::AsString() const {
  switch (FKind) {
    case TDBFieldKind::Null: return std::string();
    case TDBFieldKind::Single: return FloatToStrGeneral(FValue.RawFloat(), 7);
    case TDBFieldKind::DateTime: return DateTimeToSQL(FValue.RawFloat());
    default: return CutText(FValue.AsString());
  }
}

// ---- TDBConnection ---------------------------------------------------------

TDBConnection::TDBConnection(const std::string& ConnStr, int32_t ConTimeout, int32_t RunTimeout)
    : FConnStr(CutText(ConnStr)), FConTimeout(ConTimeout), FRunTimeout(RunTimeout) {}

TDBConnection::~TDBConnection() = default;

void TDBConnection::Disconnect() {
  ClearRow();
  FInTransaction = false;
  FBatching = false;
  FBatchFlags.clear();
}

void TDBConnection::BeginBatch() {
  if (FBatching) return;
  FBatchFlags.clear();
  FAnswersLost = false;
  FBatching = OpenBatch();
}

void TDBConnection::EndBatch() {
  if (!FBatching) return;
  FBatching = false;
  size_t ran = 0;
  try {
    CloseBatch(ran, FAnswersLost);
  } catch (...) {
    // The failed statement and those after it did not run.
    if (ran < FBatchFlags.size()) FInTransaction = FBatchFlags[ran];
    FBatchFlags.clear();
    throw;
  }
  FBatchFlags.clear();
}

void TDBConnection::ExecSQL(const std::string&, const TDBValues&) { ++FRequests; }

void TDBConnection::Open(const std::string&, const TDBValues&) { ++FRequests; }

void TDBConnection::Next() { ClearRow(); }

void TDBConnection::Close() { ClearRow(); }

const TDBField& TDBConnection::Fields(int32_t Index) const {
  if (Index < 0 || Index >= FieldCount()) throw EDBError("field index out of range: " + std::to_string(Index));
  return *FRow[static_cast<size_t>(Index)];
}

void TDBConnection::StartTransaction() {
  if (FInTransaction) Log(LOG_WARNING, "there is already a transaction in progress");
  ExecSQL("START TRANSACTION;", {});
  FInTransaction = true;
}

void TDBConnection::Rollback() {
  if (!FInTransaction) Log(LOG_WARNING, "there is no transaction in progress");
  ExecSQL("ROLLBACK;", {});
  FInTransaction = false;
}

void TDBConnection::Commit() {
  if (!FInTransaction) Log(LOG_WARNING, "there is no transaction in progress");
  ExecSQL("COMMIT;", {});
  FInTransaction = false;
}

TDBBatch::~TDBBatch() {
  if (FEnded) return;
  try {
    FConnection.EndBatch();
  } catch (...) {
    // the failure that left the scope is the one reported
  }
}

// ---- PostgreSQL date and time texts -------------------------------------

TDateTime ParsePQDate(const std::string& Text) {
  return EncodeDate(StrToInt(Copy(Text, 1, 4)), StrToInt(Copy(Text, 6, 2)), StrToInt(Copy(Text, 9, 2)));
}

TDateTime ParsePQTime(const std::string& Text) {
  int h = StrToInt(Copy(Text, 1, 2));
  int m = StrToInt(Copy(Text, 4, 2));
  int s = StrToInt(Copy(Text, 7, 2));
  int ms = 0;
  if (Copy(Text, 9, 1) == ".") {
    std::string frac = Copy(Text, 10, 3);
    size_t n = 0;
    while (n < frac.size() && frac[n] >= '0' && frac[n] <= '9') ++n;
    if (n > 0 && (n == frac.size() || n == 3)) {
      ms = StrToInt(frac.substr(0, n));
      if (n == 1) ms *= 100;
      if (n == 2) ms *= 10;
    }
  }
  return EncodeTime(h, m, s, ms);
}

TDateTime ParsePQTimestamp(const std::string& Text) {
  return ParsePQDate(Copy(Text, 1, 10)) + ParsePQTime(Copy(Text, 12, 12));
}

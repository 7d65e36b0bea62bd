#include "services/db/db_connection.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/logger.h"
#include "platform/rtl/datetime.h"

namespace {

const char* const kBadCast = "Invalid variant type cast";

bool TextToFloat(const std::string& s, double& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && (*b == ' ' || *b == '\t')) ++b;
  while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
  if (b < e && *b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, v);
  return r.ec == std::errc() && r.ptr == e;
}

// Reads a decimal integer as the run-time library does; raises EConvertError.
int ReadInt(const std::string& s) {
  int v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b < e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  if (b == e || r.ec != std::errc() || r.ptr != e) throw EConvertError("\"" + s + "\" is an invalid integer");
  return v;
}

// Copy of Pascal: 1-based start, count, clipped to the text.
std::string Copy(const std::string& s, size_t start, size_t count) {
  if (start < 1 || start > s.size()) return std::string();
  return s.substr(start - 1, count);
}

}  // namespace

std::string CutText(const std::string& Text, size_t Max) {
  return Text.size() > Max ? Text.substr(0, Max) : Text;
}

// ---- TDBField --------------------------------------------------------------

TDBField TDBField::Make(TDBFieldKind Kind, int64_t Int, double Float, std::string Str) {
  TDBField f;
  f.FKind = Kind;
  f.FInt = Int;
  f.FFloat = Float;
  f.FStr = std::move(Str);
  return f;
}

TDBField TDBField::Boolean(bool v) { return Make(TDBFieldKind::Boolean, v ? 1 : 0, 0, {}); }
TDBField TDBField::Char(char v) { return Make(TDBFieldKind::Char, static_cast<uint8_t>(v), 0, {}); }
TDBField TDBField::SmallInt(int16_t v) { return Make(TDBFieldKind::SmallInt, v, 0, {}); }
TDBField TDBField::Integer(int32_t v) { return Make(TDBFieldKind::Integer, v, 0, {}); }
TDBField TDBField::Single(float v) { return Make(TDBFieldKind::Single, 0, v, {}); }
TDBField TDBField::Double(double v) { return Make(TDBFieldKind::Double, 0, v, {}); }
TDBField TDBField::DateTime(TDateTime v) { return Make(TDBFieldKind::DateTime, 0, v, {}); }
TDBField TDBField::String(std::string v) { return Make(TDBFieldKind::String, 0, 0, CutText(v)); }

std::string TDBField::AsString() const {
  char buf[64];
  switch (FKind) {
    case TDBFieldKind::Null:
      return std::string();
    case TDBFieldKind::String:
      return FStr;
    case TDBFieldKind::Boolean:
      return FInt ? "True" : "False";
    case TDBFieldKind::Char:
      return std::string(1, static_cast<char>(FInt));
    case TDBFieldKind::SmallInt:
    case TDBFieldKind::Integer:
      return std::to_string(FInt);
    case TDBFieldKind::Single:
      std::snprintf(buf, sizeof buf, "%.7g", FFloat);
      return buf;
    case TDBFieldKind::Double:
      std::snprintf(buf, sizeof buf, "%.15g", FFloat);
      return buf;
    case TDBFieldKind::DateTime: {
      TDateParts p = DecodeDateTime(FFloat);
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", p.Year, p.Month, p.Day, p.Hour, p.Min, p.Sec);
      return buf;
    }
  }
  return std::string();
}

double TDBField::AsFloat() const {
  switch (FKind) {
    case TDBFieldKind::Null:
      break;
    case TDBFieldKind::Boolean:
      return FInt ? -1.0 : 0.0;
    case TDBFieldKind::SmallInt:
    case TDBFieldKind::Integer:
      return static_cast<double>(FInt);
    case TDBFieldKind::Single:
    case TDBFieldKind::Double:
    case TDBFieldKind::DateTime:
      return FFloat;
    case TDBFieldKind::Char:
    case TDBFieldKind::String: {
      double v;
      if (TextToFloat(AsString(), v)) return v;
      break;
    }
  }
  throw EVariantError(kBadCast);
}

int32_t TDBField::AsInteger() const {
  switch (FKind) {
    case TDBFieldKind::Boolean:
      return FInt ? -1 : 0;
    case TDBFieldKind::SmallInt:
    case TDBFieldKind::Integer:
      return static_cast<int32_t>(FInt);
    default:
      break;
  }
  double v = AsFloat();  // raises for null and texts that are no number
  v = std::nearbyint(v);  // the default rounding mode: halves to even
  if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()))
    throw EVariantError(kBadCast);
  return static_cast<int32_t>(v);
}

// ---- TDBConnection ---------------------------------------------------------

TDBConnection::TDBConnection(const std::string& ConnStr, int32_t ConTimeout, int32_t RunTimeout)
    : FConnStr(CutText(ConnStr)), FConTimeout(ConTimeout), FRunTimeout(RunTimeout) {}

TDBConnection::~TDBConnection() = default;

void TDBConnection::Disconnect() {
  ClearRow();
  FInTransaction = false;
}

void TDBConnection::ExecSQL(const std::string&, const TDBValues&) { ++FRequests; }

void TDBConnection::Open(const std::string&, const TDBValues&) { ++FRequests; }

void TDBConnection::Next() { ClearRow(); }

void TDBConnection::Close() { ClearRow(); }

const TDBField& TDBConnection::Fields(int32_t Index) const {
  if (Index < 0 || Index >= FieldCount())
    throw EDBError("field index out of range: " + std::to_string(Index));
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

// ---- PostgreSQL date and time texts -------------------------------------

TDateTime ParsePQDate(const std::string& Text) {
  return EncodeDate(ReadInt(Copy(Text, 1, 4)), ReadInt(Copy(Text, 6, 2)), ReadInt(Copy(Text, 9, 2)));
}

TDateTime ParsePQTime(const std::string& Text) {
  int h = ReadInt(Copy(Text, 1, 2));
  int m = ReadInt(Copy(Text, 4, 2));
  int s = ReadInt(Copy(Text, 7, 2));
  int ms = 0;
  if (Copy(Text, 9, 1) == ".") {
    std::string frac = Copy(Text, 10, 3);
    size_t n = 0;
    while (n < frac.size() && frac[n] >= '0' && frac[n] <= '9') ++n;
    if (n > 0 && (n == frac.size() || n == 3)) {
      ms = ReadInt(frac.substr(0, n));
      if (n == 1) ms *= 100;
      if (n == 2) ms *= 10;
    }
  }
  return EncodeTime(h, m, s, ms);
}

TDateTime ParsePQTimestamp(const std::string& Text) {
  return ParsePQDate(Copy(Text, 1, 10)) + ParsePQTime(Copy(Text, 12, 12));
}

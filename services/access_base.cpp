/*
 * Asks a database for key decisions, records key events in it and caches the superkeys. Each
 * operation puts a TOperation on the stack, which connects the shared FConnection; its destructor
 * closes the query and disconnects, so rows must be read before it leaves scope. CheckKey and
 * WriteLog log a failure and raise it again, while RefreshSuperKeys turns it into false. The
 * cached list and its load time outlive the operations.
 */
#include "services/access_base.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/support/logger.h"
#include "platform/rtl/exception.h"
#include "services/db/odbc_connection.h"
#include "services/db/pg_connection.h"

namespace {

// TDateTime counts days, so the limit is 1440 minutes / 144.
constexpr TDateTime kSuperKeysAge = 1.0 / 144.0;  // 10 minutes
const char* const kSuperKeysQuery = "SELECT code FROM keys WHERE superkey AND enabled LIMIT 1000";

std::unique_ptr<TDBConnection> MakeConnection(const std::string& ConnStr, int32_t Kind, int32_t RunTimeout,
                                              int32_t ConTimeout) {
  // The connection classes take the connect time-out first, the reverse of this function's
  // parameter order.
  if (Kind == 1) return std::make_unique<TODBCDBConnection>(ConnStr, ConTimeout, RunTimeout);
  if (Kind == 2) return std::make_unique<TPQDBConnection>(ConnStr, ConTimeout, RunTimeout);
  throw EDBError("unknown database kind " + std::to_string(Kind));
}

// Closes the query and the link when the operation ends, however it ends.
class TOperation {
 public:
  explicit TOperation(TDBConnection& C) : FC(C) { FC.Connect(); }
  ~TOperation() {
    // Separate try blocks let the disconnect run even when closing raises, and no exception may
    // leave a destructor.
    try {
      if (FOpened) FC.Close();
    } catch (...) {
    }
    try {
      FC.Disconnect();
    } catch (...) {
    }
  }
  TOperation(const TOperation&) = delete;
  TOperation& operator=(const TOperation&) = delete;

  void Open(const std::string& Statement, const TDBValues& Values) {
    // Set before the call, so that a statement failing in Open is still closed.
    FOpened = true;
    FC.Open(Statement, Values);
  }

 private:
  TDBConnection& FC;
  bool FOpened = false;
};

}  // namespace

TAccessBase::TAccessBase(const std::string& ConnStr, int32_t Kind, int32_t RunTimeout, int32_t ConTimeout)
    : FConnection(MakeConnection(ConnStr, Kind, RunTimeout, ConTimeout)) {}

TAccessBase::TAccessBase(std::unique_ptr<TDBConnection> Connection) : FConnection(std::move(Connection)) {}

TAccessBase::~TAccessBase() = default;

int32_t TAccessBase::CheckKey(const std::string& Code, int32_t Gate, int32_t Direction, int32_t Flag) {
  try {
    int64_t answer = 0;
    {
      TOperation op(*FConnection);
      op.Open("SELECT check_key(?, ?, ?, ?)",
              {CutText(Code), std::to_string(Gate), std::to_string(Direction), std::to_string(Flag)});
      if (!FConnection->Eof()) {
        const TDBField& f = FConnection->Fields(0);
        // Read at 64 bits so the range check sees the whole number: 4294967297 cast straight to 32
        // bits would become 1.
        answer = f.IsNull() ? f.AsInteger() /* raises */ : f.Value().AsInt64();
      }
    }
    // A wider number would wrap into another answer (even into 1).
    if (answer < std::numeric_limits<int32_t>::min() || answer > std::numeric_limits<int32_t>::max())
      throw EConvertError("check_key answer out of range: " + std::to_string(answer));
    return static_cast<int32_t>(answer);
  } catch (const Exception& e) {
    Log(LOG_ERR, "can't check key: " + e.Message());
    throw;
  }
}

void TAccessBase::WriteLog(const std::string& Code, int32_t Gate, int32_t Direction, int32_t Result) {
  try {
    TOperation op(*FConnection);
    // The values follow the column list, direction before gate, not the order of the method's
    // parameters.
    FConnection->ExecSQL("INSERT INTO log (code, direction, gate_id, result) VALUES (?, ?, ?, ?)",
                         {CutText(Code), std::to_string(Direction), std::to_string(Gate), std::to_string(Result)});
  } catch (const Exception& e) {
    Log(LOG_ERR, "can't write access log: " + e.Message());
    throw;
  }
}

bool TAccessBase::RefreshSuperKeys() {
  TDateTime now = Now();
  // With the clock set back 15 minutes the absolute difference is 15 and forces a load; a signed
  // one would keep the old list until the clock caught up.
  if (std::fabs(now - FSuperKeysLoaded) <= kSuperKeysAge) return true;
  try {
    LoadSuperKeys();
  } catch (const Exception& e) {
    Log(LOG_ERR, "can't read superkeys: " + e.Message());
    return false;
  }
  Log(LOG_INFO, "successfully read " + std::to_string(FSuperKeys.size()) + " superkey[s]");
  FSuperKeysLoaded = now;
  return true;
}

// Leaves FSuperKeysLoaded alone, so after a direct call RefreshSuperKeys still judges the age by
// its own last load.
void TAccessBase::LoadSuperKeys() {
  TOperation op(*FConnection);
  op.Open(kSuperKeysQuery, {});
  FSuperKeys.clear();
  for (; !FConnection->Eof(); FConnection->Next()) FSuperKeys.push_back(FConnection->Fields(0).AsString());
}

TDatabaseStatus TAccessBase::DatabaseStatus() const {
  TDatabaseStatus s;
  s.Requests = FConnection->Requests();
  s.Successes = FConnection->Successes();
  return s;
}

void TAccessBase::AttachThread(IPollingThread* Thread) { FConnection->PauseWith(Thread); }

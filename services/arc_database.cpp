#include "services/arc_database.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "core/support/logger.h"
#include "core/support/number_helpers.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/paths.h"
#include "platform/rtl/str_utils.h"
#include "services/db/odbc_connection.h"
#include "services/db/pg_connection.h"

namespace {

constexpr uint16_t kArchiveRegistration = 0x0300;  // 3.0
constexpr uint16_t kDeviceModel = 0x0400;          // 4.0
constexpr uint16_t kFastFill = 0x0408;             // 4.8
constexpr int32_t kMaxFillCount = 200;             // one slow fill stores at most 201 records

std::string Int(int32_t V) { return std::to_string(V); }

}  // namespace

uint16_t ParseDBVersion(const std::string& Text) {
  size_t p = Text.find('.');
  if (p == std::string::npos) return 0;
  int32_t major = 0, minor = 0;
  if (!TryStrToInt(Text.substr(0, p), major) || !TryStrToInt(Text.substr(p + 1), minor)) return 0;
  return static_cast<uint16_t>(major * 256 + minor);
}

std::string AttributeName(int32_t AttrID) {
  static const char* const names[] = {"ADDR", "DUFD", "DURT", "FORQ", "GMNF", "GMNR", "GMXF", "GMXR", "IPAD",
                                      "PVER", "SYST", "VDIX", "REPD", "REPT", "DVAD", "CTYP", "KVLT", "KCUR",
                                      "SRSN", "SRTP", "LMCH", "GMN3", "GMX3", "DUT3", "TMHV"};
  if (AttrID < 0 || AttrID >= static_cast<int32_t>(std::size(names))) return std::string();
  return names[AttrID];
}

TARCDataBase::TARCDataBase(const std::string& ConnStr, int32_t Kind, int32_t RunTimeout, int32_t ConTimeout) {
  if (Kind == 1)
    Connection = std::make_unique<TODBCDBConnection>(ConnStr, ConTimeout, RunTimeout);
  else if (Kind == 2)
    Connection = std::make_unique<TPQDBConnection>(ConnStr, ConTimeout, RunTimeout);
  // A record whose commit went unanswered may still be stored by the server
  // process that had it: the next operation waits until that one is gone, so
  // that where the archive ends is read only once it can no longer change.
  if (Connection) Connection->SetSettleLostAnswers(true);
}

TARCDataBase::~TARCDataBase() = default;

template <class F>
bool TARCDataBase::Frame(const char* Op, F&& Body) {
  // The connect failed earlier in this pass: LastError still tells why.
  if (FConnectFailed) return false;
  try {
    if (!Connection) throw Exception("unknown kind of database connection");
    try {
      Connection->Connect();
    } catch (const EDBDeferred& e) {
      // Not tried: what the last try found stays the line's message, and
      // was logged then.
      FConnectFailed = true;
      FLastError = CutText(e.Message());
      return false;
    } catch (...) {
      FConnectFailed = true;
      throw;
    }
    try {
      Body();
    } catch (...) {
      Connection->Disconnect();
      throw;
    }
    FLastError.clear();
    return true;
  } catch (const Exception& e) {
    FLastError = CutText(e.Message());
  } catch (...) {
    FLastError = std::string("unknown error in ") + Op + "()";
  }
  if (!FLastError.empty()) Log(LOG_ERR, FLastError);
  return false;
}

template <class F>
void TARCDataBase::Transaction(F&& Body) {
  Connection->StartTransaction();
  try {
    Body();
  } catch (...) {
    // When the rollback fails too, its failure is the one reported.
    Connection->Rollback();
    throw;
  }
}

bool TARCDataBase::GetDBVersion() {
  if (!VersionUnknown) return true;
  bool ok = Frame("GetDBVersion", [&] {
    Connection->Open("SELECT val FROM dbprops WHERE propid = 'DBVER'", {});
    if (Connection->Eof()) throw Exception("can't read version of database");
    DBVersion = ParseDBVersion(Connection->Fields(0).AsString());
    VersionUnknown = false;
    Connection->Close();
  });
  if (!ok) return false;
  Log(LOG_INFO, StrFmt("version of database: %d.%d", DBVersion >> 8, DBVersion & 0xFF));
  if (VersionAtLeast(kArchiveRegistration)) Log(LOG_INFO, "using registration of archive record");
  if (VersionAtLeast(kDeviceModel)) Log(LOG_INFO, "using hardware and virtual device model");
  if (VersionAtLeast(kFastFill)) Log(LOG_INFO, "using fast fill of empty records");
  return true;
}

bool TARCDataBase::UsesArchiveRegistration() { return GetDBVersion() && VersionAtLeast(kArchiveRegistration); }

bool TARCDataBase::UsesDeviceModel() { return GetDBVersion() && VersionAtLeast(kDeviceModel); }

bool TARCDataBase::UsesFastFill() { return GetDBVersion() && VersionAtLeast(kFastFill); }

bool TARCDataBase::GetTimeLastDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime& Time, int32_t& Number) {
  return Frame("GetTimeLastDBRecord", [&] {
    if (RecTypeID >= 0)
      Connection->Open("SELECT * FROM get_time_of_last_record(?, ?)", {Int(RecTypeID), DevID});
    else
      Connection->Open("SELECT dt, number FROM datalog WHERE devid = ? ORDER BY datalogid DESC LIMIT 1", {DevID});
    Time = 0;
    Number = -1;
    // A row whose time is null stands for nothing stored, as no row does.
    if (!Connection->Eof() && !Connection->Fields(0).IsNull()) {
      Time = Connection->Fields(0).AsFloat();
      if (Connection->FieldCount() > 1 && !Connection->Fields(1).IsNull()) Number = Connection->Fields(1).AsInteger();
    }
    Connection->Close();
  });
}

bool TARCDataBase::WriteDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime Time,
                                 const TARCRecord& Fields) {
  FRecordWritten = false;
  const std::string time = DateTimeToSQL(Time);
  return Frame("WriteDBRecord", [&] {
    // The whole transaction goes out at once where the back end can. Where a
    // failure stands is told by the statements that ran before it: none (the
    // start failed, nothing to roll back), all but the commit, or some; or
    // the answers were lost after the commit went out.
    const int32_t before = Connection->Successes();
    int32_t statements = 0;  // the statements between the start and the commit
    auto failed = [&](bool StoredKey) {
      const int32_t ran = Connection->Successes() - before;
      const bool lost = Connection->AnswersLost();
      // Every statement ran and the commit failed, a key that is stored
      // already, or an outcome not known: the record is there or may be, and
      // the reader must ask where the archive ends.
      if (ran > statements || StoredKey || lost) FRecordWritten = true;
      // Without the answers the link is of no more use: closing it ends the
      // transaction at the server.
      if (ran == 0 || lost) return;
      // When the rollback fails too, its failure is the one reported.
      Connection->Rollback();
    };
    try {
      TDBBatch batch(*Connection);
      Connection->StartTransaction();
      for (const auto& f : Fields) {
        const double v = f->AsDouble();
        if (IsBadFloat(v)) {
          Log(LOG_WARNING, DevID + ": try insert bad double value");
          continue;
        }
        Connection->ExecSQL("INSERT INTO data (devid, rectypeid, dt, paramid, val) VALUES (?, ?, ?, ?, ?)",
                            {DevID, Int(RecTypeID), time, Int(f->ParamID), FloatToShortStr(v)});
        ++statements;
      }
      if (Fields.Empty()) {
        Connection->ExecSQL("INSERT INTO data (devid, rectypeid, dt, paramid) VALUES (?, ?, ?, ?)",
                            {DevID, Int(RecTypeID), time, "0"});
        ++statements;
      }
      if (VersionAtLeast(kArchiveRegistration)) {
        Connection->ExecSQL("SELECT reg_archrec(?, ?, ?)", {DevID, Int(RecTypeID), time});
        ++statements;
      }
      Connection->Commit();
      batch.End();
    } catch (const EDBError& e) {
      failed(IsIntegrityViolation(e.Message()));
      throw;
    } catch (...) {
      failed(false);
      throw;
    }
    FRecordWritten = true;
  });
}

bool TARCDataBase::WriteAttribute(const std::string& DevID, const TAttrRecord* Attrs) {
  if (!Attrs) {
    FLastError = "internal error: AttrRecord not aasigned";
    Log(LOG_ERR, FLastError);
    return false;
  }
  if (Attrs->Empty()) {
    FLastError.clear();
    return true;
  }
  return Frame("WriteAttribute", [&] {
    Transaction([&] {
      for (const auto& a : *Attrs) {
        if (a->Tag < 0 || a->Tag > 24) throw Exception("invalid value of AttrID");
        Connection->ExecSQL("SELECT set_attrval(?, ?, ?)", {DevID, AttributeName(a->Tag), a->Text});
      }
      Connection->Commit();
    });
  });
}

bool TARCDataBase::FillEmptyDBRecords(const std::string& DevID, int32_t ArchiveType, TDateTime From, TDateTime To,
                                      TDateTime& Last) {
  const std::string id = Int(RecTypeID(ArchiveType));
  if (VersionAtLeast(kFastFill)) {
    return Frame("FillEmptyDBRecords", [&] {
      Connection->ExecSQL("SELECT reg_empty_archrecs(?, ?, ?)", {DevID, id, DateTimeToSQL(To)});
      Last = To;
    });
  }
  return Frame("FillEmptyDBRecords", [&] {
    Transaction([&] {
      TDateTime t = From;
      int32_t count = 0;
      for (;;) {
        const std::string time = DateTimeToSQL(t);
        Connection->ExecSQL("INSERT INTO data (devid, rectypeid, dt, paramid) VALUES (?, ?, ?, ?)",
                            {DevID, id, time, "0"});
        if (VersionAtLeast(kArchiveRegistration)) Connection->ExecSQL("SELECT reg_archrec(?, ?, ?)", {DevID, id, time});
        Last = t;
        t = NextArchiveTime(ArchiveType, t);
        ++count;
        if (DateTimeToMs(t) - DateTimeToMs(To) > 1 || count > kMaxFillCount) break;
      }
      Connection->Commit();
    });
  });
}

bool TARCDataBase::WriteLogRecord(const std::string& DevID, const TLogRecords& Events) {
  if (Events.Empty()) {
    FLastError.clear();
    return true;
  }
  return Frame("WriteLogRecord", [&] {
    Transaction([&] {
      for (const auto& e : Events)
        Connection->ExecSQL("INSERT INTO datalog (devid, dt, code, addinfo, number) VALUES (?, ?, ?, ?, ?)",
                            {DevID, DateTimeToSQL(e->Time), Int(e->Code), Int(e->AddInfo), Int(e->Number)});
      Connection->Commit();
    });
  });
}

bool TARCDataBase::RegisterArchive(const std::string& DevID, int32_t DevClassID, const std::string& TypeName,
                                   const std::string& SerNum, const std::string& Version,
                                   const std::string& Description) {
  if (!GetDBVersion()) return false;
  return Frame("RegisterArchive", [&] {
    if (Description.empty())
      Connection->ExecSQL("SELECT add_device(?, ?, ?, ?, ?)", {DevID, Int(DevClassID), TypeName, SerNum, Version});
    else
      Connection->ExecSQL("SELECT add_device(?, ?, ?, ?, ?, ?)",
                          {DevID, Int(DevClassID), TypeName, SerNum, Version, Description});
  });
}

bool TARCDataBase::Reg_Device(const std::string& HDevID, int32_t DevClassID, const std::string& DevCatID,
                              const std::string& TypeName, const std::string& SerNum, const std::string& Version) {
  if (!GetDBVersion()) return false;
  return Frame("Reg_Device", [&] {
    Connection->ExecSQL("SELECT reg_device(?, ?, ?, ?, ?, ?)",
                        {HDevID, Int(DevClassID), DevCatID, TypeName, SerNum, Version});
  });
}

bool TARCDataBase::Reg_VDevice(const std::string& VDevID, const std::string& HDevID) {
  return Frame("Reg_VDevice", [&] { Connection->ExecSQL("SELECT reg_vdevice(?, ?)", {VDevID, HDevID}); });
}

int32_t TARCDataBase::RequestCount() const { return Connection ? Connection->Requests() : 0; }

int32_t TARCDataBase::SuccessCount() const { return Connection ? Connection->Successes() : 0; }

TDatabaseStatus TARCDataBase::DatabaseStatus() const { return {RequestCount(), SuccessCount(), FLastError}; }

void TARCDataBase::PassEnded() {
  FConnectFailed = false;
  if (Connection) Connection->Disconnect();
}

void TARCDataBase::AttachThread(IPollingThread* Thread) {
  if (Connection) Connection->PauseWith(Thread);
}

void TARCDataBase::SetSessionNames(const TSessionNames& Names) {
  if (Connection) Connection->SetSessionNames(Names);
}

std::string ArchiveSessionPrefix(const std::string& ConfigFile) {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(ConfigFile, ec);
  if (ec) file = ConfigFile;
  // The machine's identity tells apart machines installed from one image
  // (same host name, same path); a machine without one has it empty.
  std::string machine;
  {
    std::ifstream in(SystemPath("/etc/machine-id"));
    if (in) std::getline(in, machine);
    machine = Trim(machine.substr(0, 128));
  }
  // FNV-1a, 64 bits, of the machine's identity, the host name and the file's path.
  uint64_t h = 14695981039346656037ull;
  for (const std::string& part :
       {machine, std::string(1, '\0'), std::string(host), std::string(1, '\0'), file.lexically_normal().string()})
    for (unsigned char c : part) h = (h ^ c) * 1099511628211ull;
  return StrFmt("kelvad %016llx ", static_cast<unsigned long long>(h));
}

std::string NewArchiveRun() {
  std::random_device entropy;
  const uint64_t run = (static_cast<uint64_t>(entropy()) << 32 | entropy()) & 0xFFFFFFFFFFFFull;
  return StrFmt("%012llx", static_cast<unsigned long long>(run));
}

TSessionNames ArchiveSessionNames(const std::string& ConfigFile, const std::string& Run, int32_t Line) {
  TSessionNames names;
  names.Daemon = ArchiveSessionPrefix(ConfigFile);
  names.Run = names.Daemon + Run + " ";
  names.Name = names.Run + StrFmt("line %d", static_cast<int>(Line));
  return names;
}

/*
 * Reads the daemon's main configuration into a TKelvaSite: daemon-wide settings first, then one
 * TLineConfig per polling line. Load throws when the file cannot be read or a mandatory setting is
 * absent, and LoadSite turns that into a message, clean-up and process exit, so its caller either
 * gets a complete site or does not get control back. Along the way Load registers the
 * configuration files with the TFileSpy.
 */
#include "core/daemon_site.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/ini_file.h"
#include "core/logger.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/str_utils.h"

namespace {

// Upper bound for KELVACOUNT; a larger count stops the load.
constexpr int kMaxLines = 8;

// The settings of one polling line, read from the main configuration.
struct TLineConfig {
  int Index = 0;
  bool UseUDP = false;
  bool UseZAMM = false;
  bool UseZAMME = false;
  std::string ZAMMEIP;
  std::string HUX;
  std::string GateIP = "127.0.0.1";
  int32_t GatePort = 4000;
  std::string DeviceIni;
  std::string ChannelIni;
  struct TDB {
    bool Use = false;
    int Kind = 0;  // 1 ODBC, 2 PostgreSQL
    std::string Conn;
    int32_t ConTimeout = 15;
    int32_t RunTimeout = 15;
  } Archives, Access;
  // Daemon-wide default parameters handed to every device of the line.
  std::vector<std::pair<std::string, std::string>> Defaults;
};

// The defaults of the settings are repeated in the read calls of Load, which overwrite them, so
// change both together.
struct TMainConfig {
  int LineCount = 1;
  bool Numbered = false;
  bool UseServerClock = false;
  std::string ServerIP;
  int32_t ServerPort = 3000;
  std::string Login;
  std::string Password;
  int32_t TcpTimeout = 5000;
  int32_t CheckConnect = 8;
  bool SetServerClock = true;
  std::string HWClockSet;
  bool OneConfig = false;
  std::string HttpListen;
  std::string HttpPort;
  std::string DocRoot;
};

class TKelvaSite : public TSite {
 public:
  TMainConfig Config;
  std::vector<TLineConfig> Lines;

  void CreateSemaphores() override {}
  void StartThreads() override { Log(LOG_INFO, "kelvad daemon started"); }
  void Stop() override {}
};

std::string SectionName(const TMainConfig& c, const std::string& base, int line) {
  return c.Numbered ? base + std::to_string(line) : base;
}

// DSN wins over PQCONN: the second key is read only when the first is empty, and Kind records
// which one filled Conn. A database that is switched off keeps its defaults and needs no
// connection text.
void ReadDB(const TIniFile& ini, const std::string& section, const std::string& useKey, TLineConfig::TDB& db) {
  db.Use = ini.ReadBool(section, useKey, false);
  if (!db.Use) return;
  db.Conn = ini.ReadString(section, "DSN", "");
  db.Kind = 1;
  if (db.Conn.empty()) {
    db.Conn = ini.ReadString(section, "PQCONN", "");
    db.Kind = 2;
  }
  if (db.Conn.empty()) throw Exception("Parameter DSN or PQCONN not present in section " + section);
  db.ConTimeout = ini.ReadInteger(section, "CON_TIMEOUT", 15);
  db.RunTimeout = ini.ReadInteger(section, "RUN_TIMEOUT", 15);
}

void Load(TKelvaSite& site, const TSiteSettings& settings, TFileSpy& spy) {
  TMainConfig& c = site.Config;
  Log(LOG_INFO, "reading " + settings.ConfigFile);
  TIniFile ini(settings.ConfigFile);
  if (ini.ErrorCode() != 0) throw Exception(ini.ErrorText());
  spy.Add(settings.ConfigFile);

  // The value -1 stands for an absent key. KELVACOUNT=1 differs from leaving it out: both give one
  // line, but the key makes Load read INIT1, COMMUNICATION1 and so on.
  int32_t count = ini.ReadInteger("OPTIONS", "KELVACOUNT", -1);
  if (count == -1) {
    c.LineCount = 1;
    c.Numbered = false;
  } else if (count < 1 || count > kMaxLines) {
    throw Exception("invalid value of KELVACOUNT:" + std::to_string(count));
  } else {
    c.LineCount = count;
    c.Numbered = true;
  }

  c.UseServerClock = ini.ReadBool("OPTIONS", "USESERVERCLOCK", false);
  c.ServerIP = ini.ReadString("SERVER", "IP", "");
  c.ServerPort = ini.ReadInteger("SERVER", "PORT", 3000);
  c.Login = ini.ReadString("CONNECT", "LOGIN", "");
  c.Password = ini.ReadString("CONNECT", "PASSWORD", "");
  c.TcpTimeout = ini.ReadInteger("OPTIONS", "TCPTIMEOUT", 5000);
  c.CheckConnect = ini.ReadInteger("OPTIONS", "CHECKCONNECT", 8);
  c.SetServerClock = ini.ReadBool("OPTIONS", "SETSERVERCLOCK", true);
  c.HWClockSet = ini.ReadString("OPTIONS", "HWCLOCKSET", "");
  c.OneConfig = ini.ReadBool("OPTIONS", "ONECONFIG", false);
  Log(LOG_INFO, c.OneConfig ? "use ONECONFIG mode" : "use DUALCONFIG mode");

  c.HttpListen = ini.ReadString("HTTP", "LISTEN", "");
  // With LISTEN empty, PORT and DOCROOT are not read and both stay empty.
  if (!c.HttpListen.empty()) {
    c.HttpPort = ini.ReadString("HTTP", "PORT", "81");
    c.DocRoot = ini.ReadString("HTTP", "DOCROOT", "/mnt/dos/htdocs");
  } else {
    c.DocRoot.clear();
  }

  bool oneConfig = c.OneConfig;
  for (int i = 1; i <= c.LineCount; ++i) {
    TLineConfig line;
    line.Index = i;
    const std::string comm = SectionName(c, "COMMUNICATION", i);
    line.UseUDP = ini.ReadBool(comm, "USEUDP", false);
    line.UseZAMM = ini.ReadBool(comm, "USEZAMM", false);
    line.UseZAMME = ini.ReadBool(comm, "USEZAMME", false);
    line.ZAMMEIP = ini.ReadString(comm, "ZAMMEIP", "");
    line.HUX = ini.ReadString(comm, "HUX", "");
    const std::string h323 = SectionName(c, "H323", i);
    if (line.UseUDP) {
      line.UseZAMM = true;
      line.GateIP = ini.ReadString(h323, "DEFGATEIP", "127.0.0.1");
      line.GatePort = ini.ReadInteger(h323, "DEFGATEPORT", 4000);
    }
    const std::string init = SectionName(c, "INIT", i);
    line.DeviceIni = ini.ReadString(init, "DEVICEINI", "");
    if (line.DeviceIni.empty()) throw Exception("Parameter DEVICEINI not present in section " + init);
    line.ChannelIni = ini.ReadString(init, "CHANNELINI", "");
    // In one-config mode the channel file may be left out, and even when named it is not
    // registered with the spy below.
    if (line.ChannelIni.empty() && !oneConfig)
      throw Exception("Parameter CHANNELINI not present in section " + init);
    ReadDB(ini, SectionName(c, "ARCHIVES", i), "USEARCHIVES", line.Archives);
    ReadDB(ini, SectionName(c, "ACCESS", i), "USEACCESS", line.Access);
    // These are read whether or not USEUDP is set. An absent key is still stored, as an empty
    // text, and each value is cut to 30 characters.
    for (const char* key : {"DEFSUBSCRIBIP", "DEFGATEIP", "DEFGATEPORT", "DEFSUBSCRIBALIAS", "NEEDOUTCALL"})
      line.Defaults.emplace_back(key, ini.ReadString(h323, key, "").substr(0, 30));
    spy.Add(line.DeviceIni);
    if (!oneConfig) spy.Add(line.ChannelIni);
    // A line joins the site only once it is complete; its contents are moved out, so nothing may
    // use it after this.
    site.Lines.push_back(std::move(line));
  }
}

}  // namespace

std::unique_ptr<TSite> LoadSite(const TSiteSettings& settings, TFileSpy& spy) {
  auto site = std::make_unique<TKelvaSite>();
  try {
    Load(*site, settings, spy);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL: %s\r\n", e.what());
    std::fflush(stderr);
    Log(LOG_ERR, e.what());
    // std::exit does not unwind the stack, so the unique_ptr would not destroy the site; it is
    // released and the spy emptied by hand first.
    site.reset();
    spy.Clear();
    std::exit(1);
  }
  return site;
}

void ShowStatusView(const std::string& file, int mode, bool oneShot, int index) {
  (void)file;
  (void)mode;
  (void)oneShot;
  (void)index;
}

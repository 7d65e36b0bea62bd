#include "app/daemon_site.h"

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/channels/channel.h"
#include "core/description/device_list.h"
#include "core/polling/kelva_thread.h"
#include "core/support/ini_file.h"
#include "core/support/logger.h"
#include "core/upstream/upstream.h"
#include "core/upstream/vq_records.h"
#include "framework/bus/comm_port.h"
#include "framework/bus/zam_port.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"
#include "platform/rtl/paths.h"
#include "platform/rtl/str_utils.h"
#include "services/access_base.h"
#include "services/arc_database.h"
#include "services/http_server.h"
#include "services/status_dout.h"
#include "services/status_files.h"
#include "services/status_view.h"

namespace {

constexpr int kMaxLines = 8;

// The settings of one polling line, read from the main configuration.
struct TLineConfig {
  int Index = 0;
  bool UseUDP = false;
  bool UseZAMM = false;
  bool UseZAMME = false;
  std::string ZAMMEIP;
  std::string HUX;
  std::string PortPlace;  // where the port's address is written (HUX, ZAMMEIP), for its failure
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
  // The names of the archive database's sessions.
  TSessionNames SessionNames;
  // Daemon-wide default parameters handed to every device of the line.
  std::vector<std::pair<std::string, std::string>> Defaults;
};

struct TMainConfig {
  int LineCount = 1;
  bool Numbered = false;
  bool UseServerClock = false;
  TVQSettings Link;  // what the upstream link is given
  bool OneConfig = false;
  std::string HttpListen;
  std::string HttpPort;
  std::string DocRoot;
};

// How far the stop has got in waiting for and freeing the polling lines.
struct TLinesEnding {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Done = false;
  std::atomic<size_t> At{0};  // the line being waited for (0-based)
};

class TKelvaSite : public TSite {
 public:
  TMainConfig Config;
  bool SendConfig = false;
  // Only a check of the files: nothing is opened (no bus port, no device's
  // line, no database) and nothing runs but the scripts' main blocks.
  bool CheckOnly = false;
  std::vector<TLineConfig> Lines;
  // Per line: the device list until its thread takes it over, then the thread.
  std::vector<std::unique_ptr<TKelvaDeviceList>> Lists;
  std::vector<std::unique_ptr<TKelvaThread>> Threads;
  std::unique_ptr<IUpstreamLink> Link;
  std::unique_ptr<TTCPHttpDaemon> Http;

  // The serial lines were locked by the process that loaded the
  // configuration; the daemon that goes on after the fork takes the locks over.
  void AfterDetach() override {
    auto rewrite = [](TZAMPort* port) {
      if (port && port->Serial()) port->Serial()->RewriteLock();
    };
    for (auto& list : Lists) {
      if (!list) continue;
      rewrite(dynamic_cast<TZAMPort*>(list->Port.get()));
      if (auto* ports = dynamic_cast<TZAMPortList*>(list->PortList.get()))
        for (int i = 0; i < ports->Count(); ++i) rewrite(ports->GetPort(i));
    }
  }

  void CreateSemaphores() override {
    RemoveOtherStatusFiles(Config.Numbered, Config.LineCount);
    int id = ::CreateSemaphores(Config.LineCount + 1);
    StatusSemaphores = id;
    if (id < 0)
      Log(LOG_WARNING, "can't create semaphore");
    else
      Log(LOG_INFO, "creating semaphore, ID=" + std::to_string(id));
  }

  void StartThreads() override {
    Log(LOG_INFO, "creating VQClient thread");
    Link = CreateUpstreamLink(Config.LineCount);
    if (Link) {
      TVQSettings vs = Config.Link;
      vs.SendConfig = SendConfig;
      Link->ApplySettings(vs);
    }
    int32_t total = 0;
    Threads.resize(Lists.size());
    for (size_t i = 0; i < Lists.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      Log(LOG_INFO, "creating and starting TKelvaThread " + std::to_string(index));
      Lists[i]->SetVQClient(Link.get());
      total += Lists[i]->Count();
      Threads[i] = std::make_unique<TKelvaThread>(index, std::move(Lists[i]));
      Threads[i]->SetStatusWriter(std::make_unique<TDOutWriter>(Config.Numbered));
      Threads[i]->Start();
    }
    Log(LOG_INFO, "prepare data for DeviceStat: in total of devices:" + std::to_string(total));
    if (Link) {
      Link->SetDeviceStat(static_cast<uint16_t>(Config.LineCount), static_cast<uint16_t>(total), KELVA_VERSION);
      Log(LOG_INFO, "starting VQClient thread");
      Link->ResumeLink();
    }
    if (!Config.DocRoot.empty()) {
      // Without its root every page would answer 404 without a word.
      if (DIR* d = ::opendir(Config.DocRoot.c_str()))
        ::closedir(d);
      else
        Log(LOG_ERR, "can't open HTTP document root '" + Config.DocRoot + "': " + std::strerror(errno));
      Http = std::make_unique<TTCPHttpDaemon>(Config.HttpListen, Config.HttpPort, Config.DocRoot);
      Http->Start();
      Log(LOG_INFO, "http thread started");
    }
    Log(LOG_INFO, "kelvad daemon started");
  }

  // Each step is guarded on its own, so a failure in one still stops the
  // other threads before a reload builds on the same ports.
  bool Stop(const std::function<bool()>& GiveUp) override {
    Step([&] {
      if (!Http) return;
      Log(LOG_INFO, "terminating and destroying http thread");
      Http->Terminate();
      Http->WaitFor();
      Http.reset();
    });
    Step([&] {
      if (!Link) return;
      Log(LOG_INFO, "terminating and destroying VQClient thread...");
      Link->TerminateLink();
    });
    // Every line is asked first, so that they end side by side.
    for (size_t i = 0; i < Lines.size(); ++i) {
      Step([&] {
        Log(LOG_INFO, "terminating and destroying kelva thread " + std::to_string(i + 1));
        if (i < Threads.size() && Threads[i]) Threads[i]->Terminate();
      });
    }
    // The lines are waited for and freed in a thread of their own: a line
    // stuck in a call into a database driver, or whose freeing calls the
    // driver behind such a call, holds only that thread.
    auto ending = std::make_shared<TLinesEnding>();
    auto endLines = [this, ending] {
      for (size_t i = 0; i < Lines.size(); ++i) {
        ending->At = i;
        Step([&] {
          if (i < Threads.size() && Threads[i]) {
            Threads[i]->WaitFor();
            Threads[i].reset();
          }
          if (i < Lists.size()) Lists[i].reset();
        });
      }
      std::lock_guard<std::mutex> g(ending->Lock);
      ending->Done = true;
      ending->Changed.notify_all();
    };
    std::thread lines;
    try {
      lines = std::thread(endLines);
    } catch (const std::system_error&) {
      endLines();  // no thread to be had: waited for here
    }
    bool allEnded = true;
    {
      std::unique_lock<std::mutex> g(ending->Lock);
      while (!ending->Done && !GiveUp()) ending->Changed.wait_for(g, std::chrono::milliseconds(20));
      allEnded = ending->Done;
    }
    if (allEnded) {
      if (lines.joinable()) lines.join();
    } else {
      // What the lines use (their device lists, databases, the link) stays
      // with them.
      lines.detach();
      Log(LOG_ERR, "kelva thread " + std::to_string(ending->At + 1) + " does not end in time: left running");
    }
    if (allEnded)
      Step([&] { Link.reset(); });
    else
      (void)Link.release();
    Step([&] {
      int id = StatusSemaphores.exchange(-1);
      if (id >= 0) RemoveSemaphores(id);
    });
    return allEnded;
  }

 private:
  template <typename F>
  void Step(F f) {
    try {
      f();
    } catch (const std::exception& e) {
      Log(LOG_ERR, e.what());
    } catch (...) {
      Log(LOG_ERR, "unknown exception on stop");
    }
  }
};

std::string SectionName(const TMainConfig& c, const std::string& base, int line) {
  return c.Numbered ? base + std::to_string(line) : base;
}

// A value the daemon cannot run with, named where it is written.
[[noreturn]] void InvalidValue(const TIniFile& ini, const std::string& section, const std::string& key,
                               const std::string& value) {
  throw Exception("invalid value of " + key + ":" + value + " (" + ini.KeyPlace(section, key) + ")");
}

// A port number: 1..65535.
uint16_t ReadPort(const TIniFile& ini, const std::string& section, const std::string& key, int32_t def) {
  int32_t v = ini.ReadNumber(section, key, def);
  if (v < 1 || v > 65535) InvalidValue(ini, section, key, std::to_string(v));
  return static_cast<uint16_t>(v);
}

// A time-out: 0 or more. Of a setting that is off (Used false) only looked
// up: def.
int32_t ReadTimeout(const TIniFile& ini, const std::string& section, const std::string& key, int32_t def,
                    bool Used = true) {
  if (!Used) {
    ini.Known(section, key);
    return def;
  }
  int32_t v = ini.ReadNumber(section, key, def);
  if (v < 0) InvalidValue(ini, section, key, std::to_string(v));
  return v;
}

// The keys of a database not used are looked up all the same: they are the
// daemon's keys, only their values do not count.
void ReadDB(const TIniFile& ini, const std::string& section, const std::string& useKey, TLineConfig::TDB& db) {
  db.Use = ini.ReadBool(section, useKey, false);
  const std::string dsn = ini.ReadString(section, "DSN", "");
  const std::string pq = ini.ReadString(section, "PQCONN", "");
  if (db.Use) {
    db.Conn = dsn.empty() ? pq : dsn;
    db.Kind = dsn.empty() ? 2 : 1;
    if (db.Conn.empty()) throw Exception("Parameter DSN or PQCONN not present in section " + section);
  }
  db.ConTimeout = ReadTimeout(ini, section, "CON_TIMEOUT", 15, db.Use);
  db.RunTimeout = ReadTimeout(ini, section, "RUN_TIMEOUT", 15, db.Use);
}

// The bus port of a line, as its COMMUNICATION section says (none for NOUSE).
std::unique_ptr<TZAMPort> CreateLinePort(const TLineConfig& line) {
  Log(LOG_INFO, "creating TZAMPort for thread " + std::to_string(line.Index));
  if (UpperCase(line.HUX) == "NOUSE") {
    Log(LOG_INFO, "ZAMPort not using for thread " + std::to_string(line.Index));
    return nullptr;
  }
  std::unique_ptr<TZAMPort> port;
  if (line.UseZAMME)
    port = TZAMPort::CreateUDP(line.HUX, line.ZAMMEIP, TZAMPort::BoxUDPPort, 1, true);
  else if (line.UseUDP)
    port = TZAMPort::CreateUDP(line.HUX, line.GateIP, static_cast<uint16_t>(line.GatePort), 1, false);
  else
    port = TZAMPort::Create(line.HUX, line.UseZAMM ? 1 : 0);
  if (!port) throw Exception("can't create bus port " + line.HUX);
  if (!port->GetErrorText().empty()) throw Exception(port->GetErrorText() + " (" + line.PortPlace + ")");
  return port;
}

void BuildLine(TKelvaSite& site, const TLineConfig& line, bool& oneConfig, TFileSpy& spy) {
  const std::string n = std::to_string(line.Index);
  std::unique_ptr<TZAMPort> port = site.CheckOnly ? nullptr : CreateLinePort(line);
  Log(LOG_INFO, "creating TDeviceList for thread  " + n + ", reading " + line.DeviceIni);
  spy.Add(line.DeviceIni);
  TCountingBusPortFactory checkPorts;  // a check opens no ADDZAM port
  auto list = std::make_unique<TKelvaDeviceList>(line.DeviceIni, std::move(port), oneConfig, line.Index,
                                                 site.CheckOnly ? &checkPorts : nullptr);
  list->UseServerClock = site.Config.UseServerClock;
  TKelvaDeviceList* l = list.get();
  site.Lists.push_back(std::move(list));
  if (!l->ErrorText.empty()) throw Exception(l->ErrorText);
  oneConfig = l->IsOneConfig();
  if (site.CheckOnly) {
    // The devices' parameters open their lines: a check reads only the
    // channel file.
    if (!oneConfig) {
      spy.Add(line.ChannelIni);
      std::unique_ptr<TChannelList> channels = TChannelList::Create(line.ChannelIni);
      if (channels->ErrorCode != 0) throw Exception(channels->ErrorText());
      DistributeChannels(*l, *channels);
      if (!l->ErrorText.empty()) throw Exception(l->ErrorText);
    }
    return;
  }
  if (line.Archives.Use) {
    Log(LOG_INFO, "creating archive database connection for thread " + n);
    auto db = std::make_unique<TARCDataBase>(line.Archives.Conn, line.Archives.Kind, line.Archives.RunTimeout,
                                             line.Archives.ConTimeout);
    db->SetSessionNames(line.SessionNames);
    l->SetArchiveDB(std::move(db));
  }
  if (line.Access.Use) {
    Log(LOG_INFO, "creating access database connection for thread " + n);
    l->SetAccessDB(std::make_unique<TAccessBase>(line.Access.Conn, line.Access.Kind, line.Access.RunTimeout,
                                                 line.Access.ConTimeout));
  }
  Log(LOG_INFO, "preparing parameters of devices for thread " + n);
  ReadDeviceParameters(*l);
  if (!oneConfig) {
    Log(LOG_INFO, "reading " + line.ChannelIni);
    spy.Add(line.ChannelIni);
    std::unique_ptr<TChannelList> channels = TChannelList::Create(line.ChannelIni);
    if (channels->ErrorCode != 0) throw Exception(channels->ErrorText());
    Log(LOG_INFO, "add readed channels to device list");
    DistributeChannels(*l, *channels);
    if (!l->ErrorText.empty()) throw Exception(l->ErrorText);
  }
  Log(LOG_INFO, "preparing devices for need data channels");
  l->PrepareChannels();
  Log(LOG_INFO, "set default values of H323 parameters");
  for (const auto& [name, value] : line.Defaults)
    if (!value.empty()) SetDefaultParameters(*l, name, value);
}

void Load(TKelvaSite& site, const TSiteSettings& settings, TFileSpy& spy) {
  TMainConfig& c = site.Config;
  Log(LOG_INFO, "reading " + settings.ConfigFile);
  spy.Add(settings.ConfigFile);
  TIniFile ini(settings.ConfigFile);
  if (ini.ErrorCode() != 0) throw Exception(ini.ErrorText());

  int32_t count = ini.ReadNumber("OPTIONS", "KELVACOUNT", -1, "one line");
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
  c.Link.Host = ini.ReadString("SERVER", "IP", "");
  c.Link.Port = ReadPort(ini, "SERVER", "PORT", 3000);
  c.Link.Login = ini.ReadString("CONNECT", "LOGIN", "");
  c.Link.Password = ini.ReadString("CONNECT", "PASSWORD", "");
  if (c.Link.Password.size() >= static_cast<size_t>(VQ_PASSWORD_FIELD))
    Log(LOG_WARNING, StrFmt("the password of [CONNECT] is longer than %d characters: the login sends its first %d",
                            VQ_PASSWORD_FIELD - 1, VQ_PASSWORD_FIELD - 1));
  c.Link.Timeout = ReadTimeout(ini, "OPTIONS", "TCPTIMEOUT", 5000);
  c.Link.CheckInterval = static_cast<uint16_t>(ini.ReadNumber("OPTIONS", "CHECKCONNECT", 8));
  c.Link.SetClock = ini.ReadBool("OPTIONS", "SETSERVERCLOCK", true);
  c.Link.HWClockCommand = ini.ReadString("OPTIONS", "HWCLOCKSET", "");
  c.OneConfig = ini.ReadBool("OPTIONS", "ONECONFIG", false);
  Log(LOG_INFO, c.OneConfig ? "use ONECONFIG mode" : "use DUALCONFIG mode");

  c.HttpListen = ini.ReadString("HTTP", "LISTEN", "");
  // PORT and DOCROOT count only with LISTEN; they are looked up either way.
  const std::string httpPort = ini.ReadString("HTTP", "PORT", "81");
  const std::string docRoot = ini.ReadString("HTTP", "DOCROOT", SystemPath("/mnt/dos/htdocs"));
  if (!c.HttpListen.empty()) {
    c.HttpPort = httpPort;
    int32_t port = 0;
    if (!TryStrToInt(c.HttpPort, port) || port < 1 || port > 65535) InvalidValue(ini, "HTTP", "PORT", c.HttpPort);
    c.DocRoot = docRoot;
  } else {
    c.DocRoot.clear();
  }

  bool oneConfig = c.OneConfig;
  // Each load of the site is a run of its own: its archive sessions settle
  // those of every earlier run and load, never one of their own.
  const std::string run = NewArchiveRun();
  for (int i = 1; i <= c.LineCount; ++i) {
    TLineConfig line;
    line.Index = i;
    line.SessionNames = ArchiveSessionNames(settings.ConfigFile, run, i);
    const std::string comm = SectionName(c, "COMMUNICATION", i);
    line.UseUDP = ini.ReadBool(comm, "USEUDP", false);
    line.UseZAMM = ini.ReadBool(comm, "USEZAMM", false);
    line.UseZAMME = ini.ReadBool(comm, "USEZAMME", false);
    line.ZAMMEIP = ini.ReadString(comm, "ZAMMEIP", "");
    line.HUX = ini.ReadString(comm, "HUX", "");
    // The Ethernet box is reached at ZAMMEIP; every other port by HUX.
    line.PortPlace = ini.KeyPlace(comm, line.UseZAMME ? "ZAMMEIP" : "HUX");
    const std::string h323 = SectionName(c, "H323", i);
    if (line.UseUDP) {
      line.UseZAMM = true;
      line.GateIP = ini.ReadString(h323, "DEFGATEIP", "127.0.0.1");
      line.GatePort = ReadPort(ini, h323, "DEFGATEPORT", 4000);
    }
    const std::string init = SectionName(c, "INIT", i);
    line.DeviceIni = ini.ReadString(init, "DEVICEINI", "");
    if (line.DeviceIni.empty()) throw Exception("Parameter DEVICEINI not present in section " + init);
    line.ChannelIni = ini.ReadString(init, "CHANNELINI", "");
    if (line.ChannelIni.empty() && !oneConfig) throw Exception("Parameter CHANNELINI not present in section " + init);
    ReadDB(ini, SectionName(c, "ARCHIVES", i), "USEARCHIVES", line.Archives);
    ReadDB(ini, SectionName(c, "ACCESS", i), "USEACCESS", line.Access);
    for (const char* key : {"DEFSUBSCRIBIP", "DEFGATEIP", "DEFGATEPORT", "DEFSUBSCRIBALIAS", "NEEDOUTCALL"})
      line.Defaults.emplace_back(key, ini.ReadString(h323, key, "").substr(0, 30));
    site.Lines.push_back(line);
    BuildLine(site, line, oneConfig, spy);
  }
  // Every key the loading looked up is known; the others are named, each
  // once, and left as they are.
  for (const TIniRecord* r : ini.UnknownKeys())
    Log(LOG_WARNING, StrFmt("unknown key [%s] %s at line %d file '%s'", r->Section.c_str(), r->Key.c_str(),
                            static_cast<int>(r->Line), ini.FileName().c_str()));
}

}  // namespace

bool SayOnTerminal(int Fd, const std::string& Text, bool Stopping) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kSayMs);
  size_t at = 0;
  while (at < Text.size()) {
    // Looked at in short steps, so that a SIGTERM (blocked, and so only
    // pending) is seen soon; once stopping, only what the descriptor takes
    // at once goes out.
    sigset_t pending;
    const bool hurry = Stopping || (::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM));
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p = {Fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, hurry ? 0 : static_cast<int>(std::clamp<long long>(left, 0, 50)));
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && (hurry || left <= 0)) return false;
    if (rc <= 0) continue;
    if ((p.revents & POLLOUT) == 0) return false;  // closed or in error: the text is lost
    // A pipe that has room takes a write of up to PIPE_BUF bytes without
    // waiting.
    const ssize_t n = ::write(Fd, Text.data() + at, std::min<size_t>(Text.size() - at, PIPE_BUF));
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (n > 0) at += static_cast<size_t>(n);
  }
  return true;
}

void ReportFatal(const std::string& Failure) {
  SayOnTerminal(2, "FATAL: " + Failure + "\r\n");
  Log(LOG_ERR, Failure);
}

std::unique_ptr<TSite> LoadSite(const TSiteSettings& settings, TFileSpy& spy, const std::atomic<bool>& Stopped,
                                std::string& Failure) {
  auto site = std::make_unique<TKelvaSite>();
  site->SendConfig = settings.SendConfig;
  try {
    Load(*site, settings, spy);
    return site;
  } catch (const std::exception& e) {
    Failure = e.what();
  } catch (...) {
    Failure = "unknown exception";
  }
  if (!Stopped) ReportFatal(Failure);
  site.reset();
  spy.Clear();
  return nullptr;
}

bool CheckSite(const TSiteSettings& settings, TFileSpy& Tried, std::string& Failure) {
  TKelvaSite site;
  site.CheckOnly = true;
  {
    TLogMute quiet;
    try {
      Load(site, settings, Tried);
      return true;
    } catch (const std::exception& e) {
      Failure = e.what();
    } catch (...) {
      Failure = "unknown exception";
    }
  }
  return false;
}

namespace {

// The views' screens go out as a start's lines do (SayOnTerminal): a
// standard output that takes nothing for kSayMs gets no more than it takes
// at once, so a one-shot view into a pipe nobody reads still ends.
class TTerminalConsole : public TStatusConsole {
 public:
  void Write(const std::string& Text) override {
    if (!SayOnTerminal(1, Text, FGaveUp)) FGaveUp = true;
  }
  bool WaitKey(int Ms) override { return ::WaitKey(Ms); }

 private:
  bool FGaveUp = false;
};

}  // namespace

void ShowStatusView(const std::string& file, int mode, bool oneShot, int index) {
  TTerminalConsole console;
  ShowStatus(file, mode, oneShot, index, console);
}

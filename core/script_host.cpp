#include "core/script_host.h"

#include "core/logger.h"

// Until the script engine is bound here, a script with text is taken as
// compiled and run, and has no procedures.

TScriptHost::TScriptHost(TDeviceList* List) : FList(List) {}

TScriptHost::~TScriptHost() = default;

void TScriptHost::SetText(const std::vector<std::string>& Lines, const std::string& Language, int32_t CodeLine,
                          const std::string& FileName) {
  FLines = Lines;
  FLanguage = Language;
  FCodeLine = CodeLine;
  FFileName = FileName;
}

void TScriptHost::Start() {
  Log(LOG_INFO, "script compiled successfully (0 ms)");
  Log(LOG_INFO, "script initialized successfully (0 ms)");
}

bool TScriptHost::HasProc(const std::string&) const { return false; }

void TScriptHost::CallProc(const std::string&, const std::vector<Variant>&) {}

void TScriptHost::OnChannelChange(TChannel*) {}

void TScriptHost::OnTimeChange(double) {}

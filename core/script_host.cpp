/*
 * Holds a script's text and brings it to life in Start: compile, look up the two event procedures,
 * run the main block. SetText has to come first, since Start compiles the stored lines. Events
 * then go through CallScriptProc, which logs failures where Start raises them.
 */
#include "core/script_host.h"

#include "core/device_list.h"
#include "core/logger.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/script/stdlib.h"

namespace {

// A part of the error position that is no number counts 0.
int32_t PosPart(const std::string& Text) { return StrToIntDef(Trim(Text), 0); }

}  // namespace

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
  // Cleared before the next line frees the previous script, whose procedures they point to; a
  // failed compile thus leaves both null.
  FOnTimeChange = FOnChannelChange = nullptr;
  FScript = std::make_unique<TScript>(&ScriptStdLib());
  uint32_t tick = GetTickCount();
  RegisterScriptNames(*FList, *FScript);
  FScript->SetLines(FLines);
  FScript->SetLanguage(FLanguage);
  if (!FScript->Compile()) {
    const std::string& pos = FScript->ErrorPos();
    const size_t colon = pos.find(':');
    int32_t line = PosPart(pos.substr(0, colon));
    const int32_t col = colon == std::string::npos ? 0 : PosPart(pos.substr(colon + 1));
    std::string unit = FScript->ErrorUnit();
    if (unit.empty()) {
      line += FCodeLine;
      unit = FFileName;
    }
    const std::string msg = StrFmt("%s(%d:%d) Error: %s", unit.c_str(), line, col, FScript->ErrorMsg().c_str());
    FScript.reset();
    throw Exception(msg);
  }
  Log(LOG_INFO, StrFmt("script compiled successfully (%u ms)", TickDelta(tick, GetTickCount())));
  FOnTimeChange = FindScriptProc("ONTIMECHANGE");
  FOnChannelChange = FindScriptProc("ONCHANNELCHANGE");
  tick = GetTickCount();
  FScript->Execute();
  Log(LOG_INFO, StrFmt("script initialized successfully (%u ms)", TickDelta(tick, GetTickCount())));
}

const TScriptProc* TScriptHost::FindScriptProc(const std::string& Name) const {
  return FScript ? FScript->FindProc(Name) : nullptr;
}

void TScriptHost::CallScriptProc(const TScriptProc* Proc, const std::vector<Variant>& Args) {
  if (!FScript || Proc == nullptr) return;
  // Calls after loading run in the polling thread: its stop request ends a
  // script that loops.
  FScript->SetTerminateFlag(FList->Thread != nullptr ? FList->Thread->TerminateFlag() : nullptr);
  // A failing procedure costs one log line, and the caller carries on.
  try {
    FScript->CallProc(Proc, Args);
  } catch (const std::exception& e) {
    Log(LOG_ERR, e.what());
  }
}

void TScriptHost::OnChannelChange(TChannel* Channel) {
  if (FOnChannelChange) CallScriptProc(FOnChannelChange, {FScript->ObjectValue(Channel, "TChannel")});
}

void TScriptHost::OnTimeChange(double Delta) {
  if (FOnTimeChange) CallScriptProc(FOnTimeChange, {Variant(Delta)});
}

/*
 * Keeps periodic script calls by procedure name. RunTimers calls back into the script, and the
 * script may call SetTimer from there, so the round uses no item pointer after a call and finds
 * its place again by Serial.
 */
#include "core/script_host/script_timers.h"

#include <cmath>

#include "core/support/logger.h"
#include "core/script_host/script_host.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr size_t kMaxTimerName = 255;

}  // namespace

bool TTimerItem::IsDue() {
  const TDateTime now = Now();
  // Distance rather than difference: after the clock is set back an hour, a one-minute timer is
  // due at once instead of silent for that hour.
  if (std::fabs(now - LastTime) > Period) {
    LastTime = now;
    return true;
  }
  return false;
}

TTimerList::TTimerList(const std::unique_ptr<TScriptHost>* Script) : FScript(Script) {}

TTimerList::~TTimerList() = default;

bool TTimerList::FindProc(const std::string& Name) {
  return FScript != nullptr && *FScript != nullptr && (*FScript)->HasProc(Name);
}

void TTimerList::CallProc(const std::string& Name) {
  if (FScript != nullptr && *FScript != nullptr) (*FScript)->CallProc(Name, {});
}

int32_t TTimerList::SetTimer(const std::string& ProcName, double Period) {
  // Cut before the search, so that a longer name still finds the timer it created.
  const std::string name = UpperCase(ProcName).substr(0, kMaxTimerName);
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i]->Name != name) continue;
    if (Period > 0) {
      FItems[i]->Period = Period;
      FItems[i]->LastTime = Now();
    } else {
      FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return 1;
  }
  if (!FindProc(name)) {
    Log(LOG_WARNING, StrFmt("method %s not found", name.c_str()));
    return 0;
  }
  if (!(Period > 0)) return 0;
  auto item = std::make_unique<TTimerItem>();
  item->Name = name;
  item->Period = Period;
  item->LastTime = Now();
  item->Serial = FNextSerial++;
  FItems.push_back(std::move(item));
  return static_cast<int32_t>(FItems.size());
}

void TTimerList::RunTimers() {
  size_t i = 0;
  while (i < FItems.size()) {
    TTimerItem* item = FItems[i].get();
    if (!item->IsDue()) {
      ++i;
      continue;
    }
    const uint64_t serial = item->Serial;
    const std::string name = item->Name;  // the procedure may free the item
    CallProc(name);
    // Go on after the timer just run, wherever the call left it; when the
    // call removed it, the item now at its position follows.
    size_t at = FItems.size();
    for (size_t j = 0; j < FItems.size(); ++j) {
      if (FItems[j]->Serial == serial) {
        at = j;
        break;
      }
    }
    // With A, B, C and B at 1: if B removed A, B is found at 0 and C at 1 is next; if B removed
    // itself, i stays 1, where C now is.
    if (at < FItems.size()) i = at + 1;
  }
}

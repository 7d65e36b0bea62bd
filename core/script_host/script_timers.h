// Script timers: procedures of a device list's script that the poll pass
// calls periodically. A script creates, changes and removes them with
// SetTimer; the poll pass runs them after every device it visits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"

class TScriptHost;

class TTimerItem {
 public:
  // Due when the distance between now and LastTime, either way round, is
  // strictly above Period; a due timer takes now as its new LastTime, so
  // each run starts a full period and missed periods never catch up.
  bool IsDue();

  std::string Name;  // the procedure name in upper case (at most 255 characters)
  double Period = 0.0;  // days
  TDateTime LastTime = 0.0;  // creation, last change or last run
  uint64_t Serial = 0;       // identity within the list
};

// The timers of one device list in creation order; owns its items. Created,
// changed and run only in the thread that runs the list's script.
class TTimerList {
 public:
  // Script is where the device list keeps its script (borrowed): it is
  // looked up at every call, so a script created after the list is used.
  explicit TTimerList(const std::unique_ptr<TScriptHost>* Script);
  virtual ~TTimerList();
  TTimerList(const TTimerList&) = delete;
  TTimerList& operator=(const TTimerList&) = delete;

  // The script function SetTimer(ProcName, Period): creates, changes or
  // removes the timer of that procedure. 1 when an existing timer was changed
  // or removed, the new timer's position counted from 1 when one was created,
  // 0 otherwise ("method %s not found" at LOG_WARNING for an unknown name).
  int32_t SetTimer(const std::string& ProcName, double Period);
  // Calls the procedure of every due timer. A procedure may change the list:
  // the round goes on with the list as it left it and ends at its end.
  void RunTimers();

  size_t Count() const { return FItems.size(); }
  TTimerItem* Items(size_t i) const { return FItems[i].get(); }

 protected:
  // How the list reaches the script (replaced in tests): whether the script
  // has a procedure of that name, and calling it without arguments (errors
  // are logged by the script host).
  virtual bool FindProc(const std::string& Name);
  virtual void CallProc(const std::string& Name);

 private:
  const std::unique_ptr<TScriptHost>* FScript;
  std::vector<std::unique_ptr<TTimerItem>> FItems;
  uint64_t FNextSerial = 1;
};

// The standard library every script sees: conversions, strings, math, date
// and time, errors. Built once per process and read-only afterwards, so it is
// the shared parent of the scripts of all polling threads. It reaches no
// file, process or network; the current time comes from the process clock.
#pragma once

#include "platform/script/library.h"

// The library (built on the first call, thread-safe).
const TScriptLibrary& ScriptStdLib();
// The functions BasicScript adds (Len, Left, Right, Mid, InStr, UCase,
// LCase, CStr, CInt, Val, Str), looked up after the script's own names.
const TScriptLibrary& ScriptBasicLib();

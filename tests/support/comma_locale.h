// A numeric locale whose decimal separator is the comma, made for the test
// (the build machines have no such locale installed): compiled with
// localedef into a temporary directory, set as the process's LC_NUMERIC for
// the lifetime of the guard, "C" again afterwards.
#pragma once

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

class TCommaLocale {
 public:
  TCommaLocale() {
    std::ofstream(FDir.File("comma.src")) << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                             "grouping 3;3\nEND LC_NUMERIC\n";
    // -c: the other categories are missing on purpose.
    std::string cmd = "localedef -c -i '" + FDir.File("comma.src") + "' -f ANSI_X3.4-1968 '" +
                      FDir.File("xx_COMMA") + "' >/dev/null 2>&1";
    (void)!std::system(cmd.c_str());
    if (const char* old = std::getenv("LOCPATH")) {
      FHadPath = true;
      FOldPath = old;
    }
    setenv("LOCPATH", FDir.Path().c_str(), 1);
    FActive = std::setlocale(LC_NUMERIC, "xx_COMMA") != nullptr && *std::localeconv()->decimal_point == ',';
  }
  ~TCommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    if (FHadPath)
      setenv("LOCPATH", FOldPath.c_str(), 1);
    else
      unsetenv("LOCPATH");
  }
  TCommaLocale(const TCommaLocale&) = delete;
  TCommaLocale& operator=(const TCommaLocale&) = delete;

  // The comma locale is in force.
  bool Active() const { return FActive; }

 private:
  TTempDir FDir;
  bool FActive = false;
  bool FHadPath = false;
  std::string FOldPath;
};

// Skips the test (fails it under CI) when the locale could not be made.
#define KELVA_REQUIRE_COMMA_LOCALE(guard)                                  \
  do {                                                                     \
    if (!(guard).Active()) {                                               \
      if (std::getenv("CI")) FAIL() << "no comma-decimal locale (localedef)"; \
      GTEST_SKIP() << "no comma-decimal locale (localedef)";               \
    }                                                                      \
  } while (0)

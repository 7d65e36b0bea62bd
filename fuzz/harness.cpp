/*
 * Turns libFuzzer's entry point into one-time set-up followed by a FuzzOne call per input, with
 * scratch files kept in one directory that all inputs of the process share.
 */
#include "fuzz/harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

std::string FuzzText(std::span<const uint8_t> Data) { return std::string(Data.begin(), Data.end()); }

std::vector<std::string> FuzzLines(std::span<const uint8_t> Data) {
  // Starts with one line, so empty input gives one empty line and "a\n" gives "a" and "".
  std::vector<std::string> lines(1);
  for (uint8_t b : Data) {
    if (b == '\n')
      lines.emplace_back();
    else
      lines.back() += static_cast<char>(b);
  }
  return lines;
}

const std::string& FuzzDir() {
  // never destroyed: the clean-up at exit still needs it
  static const std::string& dir = *[] {
    char tmpl[] = "/tmp/kelva-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    setenv("KELVA_ROOT", tmpl, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(FuzzDir(), ec);
    });
    return new std::string(tmpl);
  }();
  return dir;
}

std::string FuzzFile(const std::string& Name, const std::string& Content) {
  std::string path = FuzzDir() + "/" + Name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(Content.data(), static_cast<std::streamsize>(Content.size()));
  f.close();
  // Closing first flushes the buffer, so a late write failure also shows here.
  if (!f) std::abort();
  return path;
}

// Weak, so a target's own FuzzInit replaces it at link time.
__attribute__((weak)) void FuzzInit() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool started = [] {
    // Sets KELVA_ROOT before FuzzInit runs any target code.
    FuzzDir();
    FuzzInit();
    return true;
  }();
  (void)started;
  FuzzOne(std::span<const uint8_t>(Data, Size));
  return 0;
}

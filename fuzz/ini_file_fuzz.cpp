// The ini reader: any file reads or stops with an error code.
#include "core/support/ini_file.h"
#include "fuzz/harness.h"

void FuzzOne(std::span<const uint8_t> Data) {
  TIniFile ini(FuzzFile("fuzz.ini", FuzzText(Data)));
  if (ini.ErrorCode() != 0) {
    (void)ini.ErrorText();
    return;
  }
  for (const auto& r : ini.Items()) (void)r;
  (void)ini.ReadString("MAIN", "NAME", "");
  (void)ini.ReadInteger("MAIN", "PORT", 0);
  (void)ini.ReadNumber("MAIN", "PORT", 0);
  (void)ini.KeyPlace("MAIN", "PORT");
  (void)ini.ReadBool("MAIN", "ON", false);
}

// The script front ends: a text in the language this target is built for
// (FUZZ_SCRIPT_LANGUAGE) is parsed and compiled, never run.
#include "fuzz/harness.h"
#include "platform/script/script.h"

void FuzzOne(std::span<const uint8_t> Data) {
  TScript script;
  script.SetLanguage(FUZZ_SCRIPT_LANGUAGE);
  script.SetLines(FuzzLines(Data));
  if (!script.Compile()) {
    (void)script.ErrorMsg();
    (void)script.ErrorPos();
  }
}

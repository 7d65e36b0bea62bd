// The status-file reader: any file shown in each view.
#include <sys/stat.h>

#include <cstdlib>

#include "fuzz/harness.h"
#include "services/status_files.h"
#include "services/status_view.h"

namespace {

int GSemaphores = -1;

}  // namespace

// The semaphore set of a running daemon with one line, removed at the end.
void FuzzInit() {
  mkdir((FuzzDir() + "/var").c_str(), 0755);
  mkdir((FuzzDir() + "/var/kelva").c_str(), 0755);
  GSemaphores = CreateSemaphores(2);
  if (GSemaphores < 0) std::abort();
  std::atexit([] { RemoveSemaphores(GSemaphores); });
}

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  int mode = in.Byte() % 4;
  std::string path = FuzzFile("status.xml", FuzzText(in.Rest()));
  (void)StatusView(path, mode, true, 0, 1000);
}

#include "tests/support/heap_meter.h"

#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KELVA_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVA_HEAP_HOOKS 1
#endif
#endif

#ifdef KELVA_HEAP_HOOKS
// The sanitizer runtime's allocator interface (its header is not installed
// with every compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*Alloc)(const volatile void*, size_t),
                                              void (*Free)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* P);
}
#endif

namespace {

#ifdef KELVA_HEAP_HOOKS

// Live bytes of the allocations counted since the hooks were set (those made
// before and freed since make it lower: only differences count) and their peak.
std::atomic<int64_t> gLive{0}, gPeak{0};

void OnAlloc(const volatile void*, size_t Size) {
  const int64_t now =
      gLive.fetch_add(static_cast<int64_t>(Size), std::memory_order_relaxed) + static_cast<int64_t>(Size);
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void OnFree(const volatile void* P) {
  if (P != nullptr) gLive.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(P)), std::memory_order_relaxed);
}

void SetHooks() {
  static const bool set = [] { return __sanitizer_install_malloc_and_free_hooks(OnAlloc, OnFree) != 0; }();
  (void)set;
}

#else

// A "Vm...:" line of /proc/self/status in bytes.
int64_t StatusBytes(const std::string& Key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, Key.size(), Key) == 0) return std::stoll(line.substr(Key.size())) * 1024;
  return 0;
}

#endif

}  // namespace

void THeapMeter::Start() {
#ifdef KELVA_HEAP_HOOKS
  SetHooks();
  FBase = gLive.load(std::memory_order_relaxed);
  gPeak.store(FBase, std::memory_order_relaxed);
#else
  std::ofstream("/proc/self/clear_refs") << "5";
  FBase = StatusBytes("VmRSS:");
#endif
}

int64_t THeapMeter::PeakGrowth() const {
#ifdef KELVA_HEAP_HOOKS
  return gPeak.load(std::memory_order_relaxed) - FBase;
#else
  return StatusBytes("VmHWM:") - FBase;
#endif
}

/*
 * Keeps the one registered link factory under a mutex and creates links through it, giving null
 * while none is registered.
 */
#include "core/upstream/upstream.h"

#include <mutex>

namespace {
std::mutex gFactoryLock;
TUpstreamFactory gFactory;
}  // namespace

void SetUpstreamFactory(TUpstreamFactory Factory) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  gFactory = std::move(Factory);
}

std::unique_ptr<IUpstreamLink> CreateUpstreamLink(int32_t LineCount) {
  TUpstreamFactory f;
  {
    std::lock_guard<std::mutex> g(gFactoryLock);
    // Copied so that the factory runs without the lock; it may then call SetUpstreamFactory
    // without a deadlock.
    f = gFactory;
  }
  return f ? f(LineCount) : nullptr;
}

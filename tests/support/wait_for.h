// Waiting on a condition with a deadline, for tests whose peer or daemon
// gets there in its own time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Waits for a condition, testing it every 20 ms, up to the bound.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

/*
 * Draws random numbers from one generator shared by all threads. Each public function holds gLock
 * while it uses the generator, because std::mt19937_64 does no locking of its own.
 */
#include "platform/rtl/random.h"

#include <mutex>
#include <random>

namespace {

std::mutex gLock;

std::mt19937_64& Generator() {
  static std::mt19937_64 gen(0);
  return gen;
}

}  // namespace

double Random() {
  std::lock_guard<std::mutex> lock(gLock);
  return std::uniform_real_distribution<double>(0.0, 1.0)(Generator());
}

int32_t Random(int32_t Range) {
  if (Range <= 0) return 0;
  std::lock_guard<std::mutex> lock(gLock);
  return std::uniform_int_distribution<int32_t>(0, Range - 1)(Generator());
}

void Randomize() {
  std::lock_guard<std::mutex> lock(gLock);
  Generator().seed(std::random_device{}());
}

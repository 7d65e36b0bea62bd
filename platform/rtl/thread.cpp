/*
 * Runs Execute on a std::thread that Start creates at most once, catches in Run what escapes it,
 * and lets WaitFor join the thread and read its return value.
 */
#include "platform/rtl/thread.h"

#include <exception>

#include "platform/rtl/exception.h"

TThread::~TThread() {
  Terminate();
  std::lock_guard<std::mutex> g(FLock);
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) FThread.detach();
    else FThread.join();
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> g(FLock);
  // The exchange lets one call through; a second assignment to a joinable std::thread would end
  // the process.
  if (FStarted.exchange(true)) return;
  FThread = std::thread([this] { Run(); });
}

void TThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(FFatalLock);
    FFatal = e.what();
    if (FFatal.empty()) FFatal = "unknown exception";
  } catch (...) {
    std::lock_guard<std::mutex> g(FFatalLock);
    FFatal = "unknown exception";
  }
  // Set last, so whoever sees Finished already finds the message stored.
  FFinished.store(true);
}

int TThread::WaitFor() {
  std::lock_guard<std::mutex> g(FLock);
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) throw Exception("Thread cannot wait for itself");
    FThread.join();
  }
  return FReturnValue.load();
}

std::string TThread::FatalException() const {
  std::lock_guard<std::mutex> g(FFatalLock);
  return FFatal;
}

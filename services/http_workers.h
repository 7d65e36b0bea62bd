// The workers of the HTTP server: the queue between the listener and the
// workers, and the sending of an answer, which a worker begins and the
// listener finishes for a client that takes it slowly.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "services/http_connection.h"

// What the listener and the workers share: whole requests waiting for a
// worker, the count of requests being answered, and answers handed back to
// the listener to finish sending.
class THttpQueue {
 public:
  explicit THttpQueue(int WakeFd) : FWakeFd(WakeFd) {}

  // A whole request for the workers.
  void Post(std::unique_ptr<THttpConnection> C) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FWaiting.push_back(std::move(C));
      FWaitingCount.store(FWaiting.size());
    }
    FChanged.notify_one();
  }

  // The next request once fewer than HttpMaxConnections are being answered;
  // nullptr when the queue stops.
  std::unique_ptr<THttpConnection> Take() {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait(g, [&] { return FStop || (!FWaiting.empty() && FAnswering < HttpMaxConnections); });
    if (FStop) return nullptr;
    auto c = std::move(FWaiting.front());
    FWaiting.pop_front();
    FWaitingCount.store(FWaiting.size());
    FAnswering++;
    FAnsweringCount.store(FAnswering);
    return c;
  }

  // An answer is done (sent, or its connection ended).
  void AnswerDone() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FAnswering--;
      FAnsweringCount.store(FAnswering);
    }
    FChanged.notify_one();
  }

  // The rest of an answer goes to the listener.
  void Return(std::unique_ptr<THttpConnection> C) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FReturned.push_back(std::move(C));
    }
    Wake(FWakeFd);
  }

  std::vector<std::unique_ptr<THttpConnection>> TakeReturned() {
    std::lock_guard<std::mutex> g(FLock);
    return std::move(FReturned);
  }

  // Workers end after the request in hand; requests still waiting are
  // returned.
  std::deque<std::unique_ptr<THttpConnection>> Stop() {
    std::deque<std::unique_ptr<THttpConnection>> waiting;
    {
      std::lock_guard<std::mutex> g(FLock);
      FStop = true;
      waiting.swap(FWaiting);
      FWaitingCount.store(0);
    }
    FChanged.notify_all();
    return waiting;
  }

  size_t Waiting() const { return FWaitingCount.load(); }
  int Answering() const { return FAnsweringCount.load(); }

  static void Wake(int Fd) {
    if (Fd < 0) return;
    uint64_t one = 1;
    (void)!::write(Fd, &one, sizeof one);
  }

 private:
  int FWakeFd;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::unique_ptr<THttpConnection>> FWaiting;
  std::vector<std::unique_ptr<THttpConnection>> FReturned;
  int FAnswering = 0;
  bool FStop = false;
  std::atomic<size_t> FWaitingCount{0};
  std::atomic<int> FAnsweringCount{0};
};

enum class TSendResult { Done, Blocked, Failed };

// sendfile has no MSG_NOSIGNAL: the HTTP threads block SIGPIPE, and one that
// a broken connection raised is taken back where the send failed.
void BlockSigpipe();

// Logs a failure to send the answer: "response" while its head is not all
// out, else "document".
void LogSendFailure(const THttpConnection& C, int Err);

// Sends what the socket takes of the answer without waiting. A failure is
// logged ("response" while the head is not all out, else "document").
TSendResult SendAnswer(THttpConnection& C);

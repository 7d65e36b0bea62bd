// An access database for driver tests: answers CheckKey from a script (an
// answer or an exception per call, then the default answer) and records every
// call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "framework/access/access_db.h"

class TFakeAccessDB : public IAccessDB {
 public:
  // One scripted reply: returns the answer or raises.
  using TReply = std::function<int32_t()>;

  int32_t CheckKey(const std::string& Code, int32_t Gate, int32_t Direction, int32_t Flag) override {
    Calls.push_back("check " + Code + " " + std::to_string(Gate) + " " + std::to_string(Direction) + " " +
                    std::to_string(Flag));
    if (Replies.empty()) return DefaultAnswer;
    TReply r = std::move(Replies.front());
    Replies.pop_front();
    return r();
  }
  void WriteLog(const std::string& Code, int32_t Gate, int32_t Direction, int32_t Result) override {
    Calls.push_back("log " + Code + " " + std::to_string(Gate) + " " + std::to_string(Direction) + " " +
                    std::to_string(Result));
  }
  bool RefreshSuperKeys() override {
    Calls.push_back("refresh");
    return true;
  }
  const std::vector<std::string>& SuperKeys() const override { return Keys; }

  // The next check answers A.
  void Answer(int32_t A) {
    Replies.push_back([A] { return A; });
  }
  // The next check raises E.
  template <class E>
  void Raise(E Error) {
    Replies.push_back([Error]() -> int32_t { throw Error; });
  }

  int32_t DefaultAnswer = 1;
  std::deque<TReply> Replies;
  std::vector<std::string> Calls;
  std::vector<std::string> Keys;
};

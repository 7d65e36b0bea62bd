/*
 * Puts requests straight into simulated peers, with no transport between, and compares the answer
 * pieces with text. Whole frames enter through HandleFrame and raw bytes through FeedStream; Show
 * turns the pieces that come back into one string. Most of the tests queue faults with Inject and
 * watch which later answer takes them; the others cover stream cutting, recording, connections,
 * sending and scripted answers. Each test builds its own peer, but within a test the order of
 * requests matters, because answers use up queued faults and become the history that late answers
 * replay.
 */
#include "sim/peer.h"

#include <gtest/gtest.h>

#include <thread>

#include "sim/script_peer.h"
#include "tests/sim/test_model.h"
#include "tests/support/hex_text.h"

namespace {

// Answer pieces as text: "AA 07 @40 marked close / ..." (delay, flags).
std::string Show(const std::vector<TSimChunk>& Chunks) {
  std::string s;
  for (const auto& c : Chunks) {
    if (!s.empty()) s += " / ";
    s += Hex(c.Bytes);
    // A zero delay and unset flags print nothing, so a plain answer is bare hex. A piece with no
    // bytes that closes gives " close", leading space included, which the connection test expects.
    if (c.DelayMs) s += " @" + std::to_string(c.DelayMs);
    if (c.Marked) s += " marked";
    if (c.Close) s += " close";
  }
  return s;
}

std::string Ask(TSimPeer& P, const TSimBytes& Req) { return Show(P.HandleFrame(Req.data(), Req.size())); }

// The undisturbed answer is AA 07 10 42 59, as 07h + 10h + 42h = 59h; the fault cases are
// variations of it.
const TSimBytes Req = TTestModel::Request(0x07, 0x10, 0x01);  // 55 07 10 01 18

struct TFaultCase {
  const char* Name;
  TSimFault Fault;
  const char* Answer;
};

// A parameter left at 0 lets the fault pick its own value: WrongAddress turns 07h into 08h,
// WrongSequence turns 10h into 0Fh.
TSimFault F(TSimFaultKind K, int P = 0, int P2 = 0) {
  TSimFault f;
  f.Kind = K;
  f.Param = P;
  f.Param2 = P2;
  return f;
}

// The number goes into Code, not Param, because TTestModel::ApplyFault looks at Code and accepts
// only 7.
TSimFault ModelFault(int Code) {
  TSimFault f = F(TSimFaultKind::Model);
  f.Code = Code;
  return f;
}

using K = TSimFaultKind;

// Address, sequence and model faults are sealed again, so only the intended field is wrong: 08h +
// 10h + 42h = 5Ah is a correct sum. BadCheck gives the same last byte, but there the address is
// still 07h and the sum is one off.
const TFaultCase kFaultCases[] = {
    {"None", F(K::Refuse), "AA 07 10 42 59"},  // a connection fault leaves answers alone
    {"Silence", F(K::Silence), ""},
    {"Delay", F(K::Delay, 300), "AA 07 10 42 59 @300"},
    {"Truncate", F(K::Truncate, 2), "AA 07"},
    {"TruncateLongerThanTheAnswer", F(K::Truncate, 9), "AA 07 10 42 59"},
    {"BadCheck", F(K::BadCheck), "AA 07 10 42 5A"},
    {"WrongAddressNext", F(K::WrongAddress), "AA 08 10 42 5A"},
    {"WrongAddressGiven", F(K::WrongAddress, 0x21), "AA 21 10 42 73"},
    {"WrongSequencePrevious", F(K::WrongSequence), "AA 07 0F 42 58"},
    {"WrongSequenceGiven", F(K::WrongSequence, 0x30), "AA 07 30 42 79"},
    {"ErrorAnswer", F(K::ErrorAnswer, 5), "E0 05"},
    {"Split", F(K::Split, 2, 40), "AA 07 / 10 42 59 @40"},
    {"SplitPastTheEnd", F(K::Split, 5, 40), "AA 07 10 42 59"},
    {"LateThenRight", F(K::Late, 15), "AA 07 0F 42 58 / AA 07 10 42 59 @15"},
    {"Extra", F(K::Extra, 3), "AA 07 10 42 59 EE EE EE"},
    {"Marked", F(K::Marked), "AA 07 10 42 59 marked"},
    {"ModelFault", ModelFault(7), "AA 07 10 77 8E"},
    {"UnknownModelFault", ModelFault(8), "AA 07 10 42 59"},
};

class FaultCase : public ::testing::TestWithParam<TFaultCase> {};

}  // namespace

// The second request shows that the fault was used up, even a model fault the model does not know.
// Refuse stays queued, since only a connection takes it. Both requests are recorded, whether
// answered or not.
TEST_P(FaultCase, AppliesOnceToTheNextAnswer) {
  TTestModel m;
  m.Inject(GetParam().Fault);
  EXPECT_EQ(Ask(m, Req), GetParam().Answer);
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59");
  EXPECT_EQ(m.PendingFaults(), GetParam().Fault.Kind == K::Refuse ? 1u : 0u);
  EXPECT_EQ(m.Requests(), (std::vector<TSimBytes>{Req, Req}));
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Peer, FaultCase, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<TFaultCase>& I) { return std::string(I.param.Name); });

TEST(SimPeer, FaultsAreTakenInOrderWithTheirRepeatCounts) {
  TTestModel m;
  // The last argument is the repeat count. Two silences are one entry, and a count of 0 adds none,
  // hence two pending faults after three calls.
  m.Inject(K::Silence, 0, 0, 2);
  m.Inject(K::BadCheck);
  m.Inject(K::Truncate, 1, 0, 0);  // no answer gets it
  EXPECT_EQ(m.PendingFaults(), 2u);
  EXPECT_EQ(Ask(m, Req), "");
  EXPECT_EQ(Ask(m, Req), "");
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 5A");
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59");

  m.Inject(K::Delay, 10, 0, -1);
  m.Inject(K::Silence);  // behind a fault that never ends
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59 @10");
  // Clearing by kind removes the endless delay and leaves the silence behind it, which the next
  // request then takes.
  m.ClearFaults(K::Delay);
  EXPECT_EQ(Ask(m, Req), "");
  m.Inject(K::Extra, 1, 0, -1);
  m.ClearFaults();
  EXPECT_EQ(m.PendingFaults(), 0u);
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59");
}

TEST(SimPeer, WaitingFaultsLetTheirAnswersPassFirst) {
  TTestModel m;
  TSimFault late{K::Silence};
  // After is the number of answers to let pass. The second answer counts for this entry although
  // the bad check takes it, so the silence falls on the third.
  late.After = 2;
  m.Inject(late);
  TSimFault sooner{K::BadCheck};
  sooner.After = 1;
  m.Inject(sooner);
  // every answer counts for every waiting entry; the first one due is taken
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59");
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 5A");
  EXPECT_EQ(Ask(m, Req), "");
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59");
  EXPECT_EQ(m.PendingFaults(), 0u);
}

TEST(SimPeer, FaultsMeetRequestsTheModelIgnores) {
  TTestModel m;
  TSimBytes bad = Req;
  bad[4] ^= 1;
  // a request with a wrong sum takes the fault and stays unanswered, even an error answer
  m.Inject(K::ErrorAnswer, 5);
  m.Inject(K::Delay, 10);
  // TTestModel::ErrorAnswer returns nothing for a wrong sum, so the first request uses up the
  // error answer in silence; the second uses up the delay with no answer to hold back.
  EXPECT_EQ(Ask(m, bad), "");
  EXPECT_EQ(Ask(m, bad), "");
  EXPECT_EQ(m.PendingFaults(), 0u);
  // the error answer stands in for any answer to a request the model takes
  m.Inject(K::ErrorAnswer, 5);
  // The sum is right but command 09h has no answer of its own, so the E0 05 can only come from the
  // fault.
  const TSimBytes silent = TTestModel::Request(0x07, 0x10, 0x09);
  EXPECT_EQ(Ask(m, silent), "E0 05");
}

TEST(SimPeer, LateAnswerWithoutSequenceIsThePreviousAnswer) {
  TTestModel m;
  m.HasSequence = false;
  m.Inject(K::Late);
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59");  // nothing came before
  // A new value makes the replayed answer (42h) differ from the right one (43h).
  m.Value = 0x43;
  m.Inject(K::Late, 5);
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59 / AA 07 10 43 5A @5");
}

// Param2 1: what a repeater that kept a frame replays, the last answer of
// the same length to another request (none yet: the right one alone).
TEST(SimPeer, LateAnswerOfTheSameLengthIsAnotherRequests) {
  TTestModel m;
  const TSimBytes r2 = TTestModel::Request(0x08, 0x11, 0x01);
  m.Inject(K::Late, 5, 1);
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59 @5");
  EXPECT_EQ(Ask(m, r2), "AA 08 11 42 5B");
  // This makes Req's own answer the latest one, so the next fault has to look further back to find
  // r2's.
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59");
  // the answer just before is Req's own: r2's comes ahead, not one a sequence number makes
  m.Inject(K::Late, 5, 1);
  EXPECT_EQ(Ask(m, Req), "AA 08 11 42 5B / AA 07 10 42 59 @5");
}

TEST(SimPeer, StreamIsCutIntoWholeRequestsAndRecordedInOrder) {
  TTestModel m;
  const TSimBytes r2 = TTestModel::Request(0x08, 0x11, 0x01);
  TSimBytes stream = {0x00, 0x13};  // noise before the first request
  stream.insert(stream.end(), Req.begin(), Req.end());
  stream.push_back(0x99);
  stream.insert(stream.end(), r2.begin(), r2.end());
  TSimStream s;
  std::string answers;
  // Pieces of 3 bytes split the 13-byte stream inside both requests: Req fills bytes 2 to 6 and r2
  // bytes 8 to 12. The unfinished part is kept in s between calls, so the same s must be passed
  // each time.
  for (size_t i = 0; i < stream.size(); i += 3) {
    auto part = m.FeedStream(s, stream.data() + i, std::min<size_t>(3, stream.size() - i));
    if (!part.empty()) answers += (answers.empty() ? "" : " / ") + Show(part);
  }
  EXPECT_EQ(answers, "AA 07 10 42 59 / AA 08 11 42 5B");
  EXPECT_EQ(m.Requests(), (std::vector<TSimBytes>{Req, r2}));
  EXPECT_TRUE(s.Pending.empty());

  // half a request waits for the rest; an answer that ends the connection drops it
  const TSimBytes bye = TTestModel::Request(0x07, 0x12, 0x02);
  TSimBytes two = bye;
  two.insert(two.end(), Req.begin(), Req.begin() + 2);
  EXPECT_EQ(Show(m.FeedStream(s, two.data(), two.size())), "AA 07 12 42 5B close");
  EXPECT_TRUE(s.Pending.empty());

  // The three are Req, r2 and bye; the dropped half request was never recorded. Taking the list
  // also empties it.
  EXPECT_EQ(m.TakeRequests().size(), 3u);
  EXPECT_TRUE(m.Requests().empty());
  m.SetRecording(false);
  EXPECT_EQ(Ask(m, Req), "AA 07 10 42 59");
  EXPECT_TRUE(m.Requests().empty());
}

TEST(SimPeer, WaitForRequestsIsBounded) {
  TTestModel m;
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m.HandleFrame(Req.data(), Req.size());
    m.HandleFrame(Req.data(), Req.size());
  });
  EXPECT_TRUE(m.WaitForRequests(2, 5000));
  // The thread uses m by reference, so it must end before m goes; joining here also ensures that
  // no request arrives during the next wait.
  feeder.join();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.WaitForRequests(3, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // Without this the two requests already recorded would satisfy a wait for one.
  m.ClearRequests();
  EXPECT_FALSE(m.WaitForRequests(1, 0));
}

TEST(SimPeer, ConnectionsTakeRefuseFaultsAndGreetings) {
  TTestModel m;
  m.Hello = "hi";
  m.Inject(K::Silence);
  // Connecting finds the refusals although a silence is queued ahead of them. A refused connection
  // still counts in Connections and stays connected until Disconnect, so three connects need three
  // disconnects.
  m.Inject(K::Refuse, 0, 0, 2);
  EXPECT_EQ(Show(m.Connect()), " close");
  m.Disconnect();
  EXPECT_EQ(Show(m.Connect()), " close");
  EXPECT_TRUE(m.Connected());
  m.Disconnect();
  EXPECT_FALSE(m.Connected());
  EXPECT_EQ(Show(m.Connect()), "68 69");
  EXPECT_EQ(m.Connections(), 3);
  EXPECT_EQ(Ask(m, Req), "");  // the answer fault was left for the answers
  m.Disconnect();
  EXPECT_EQ(m.Disconnects, 3);
}

TEST(SimPeer, SendGoesToTheFrontAttachedLast) {
  struct TOutlet : ISimOutlet {
    std::vector<TSimBytes> Got;
    bool Push(const TSimBytes& B) override {
      Got.push_back(B);
      return true;
    }
  } first, second;
  // Declared after the outlets, the model is destroyed before them; first is still attached when
  // the test ends.
  TTestModel m;
  EXPECT_FALSE(m.Send({1}));
  m.Attach(&first);
  m.Attach(&second);
  EXPECT_TRUE(m.Send({2}));
  m.Detach(&second);
  EXPECT_TRUE(m.Send({3}));
  EXPECT_EQ(first.Got, (std::vector<TSimBytes>{{3}}));
  EXPECT_EQ(second.Got, (std::vector<TSimBytes>{{2}}));
}

TEST(SimScriptPeer, FixedAnswersFirstThenAnswersInOrder) {
  TSimScriptPeer p;
  // An On answer is given whenever its request comes and uses nothing from the Then list, which
  // loses one entry per unmatched request. Once that list is empty, unmatched requests get
  // silence.
  p.On({0x01}, {0xA1});
  p.Then({0xB1});
  p.Then({});  // silence
  p.Then({0xB3, 0xB4});
  EXPECT_EQ(Ask(p, {0x02}), "B1");
  EXPECT_EQ(Ask(p, {0x01}), "A1");
  EXPECT_EQ(Ask(p, {0x02}), "");
  p.Inject(K::Split, 1, 5);
  EXPECT_EQ(Ask(p, {0x03}), "B3 / B4 @5");
  EXPECT_EQ(p.AnswersLeft(), 0u);
  EXPECT_EQ(Ask(p, {0x03}), "");
  EXPECT_EQ(Ask(p, {0x01}), "A1");

  // requests of two bytes on a stream
  p.SetRequestEnd([](const TSimBytes& P) { return P.size() < 2 ? TSimCut::NeedMore() : TSimCut::Request(2); });
  p.On({0x05, 0x06}, {0xC1});
  const TSimBytes stream = {0x05, 0x06, 0x05};
  EXPECT_EQ(Show(p.FeedStream(stream.data(), stream.size())), "C1");
  // The third byte of the stream, 05h, was kept by the peer itself, so this single 06h completes a
  // second request. With the six frames asked before, that makes eight recorded.
  EXPECT_EQ(Show(p.FeedStream(stream.data() + 1, 1)), "C1");
  EXPECT_EQ(p.Requests().size(), 8u);
}

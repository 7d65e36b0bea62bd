// A small instrument model for the tests of the simulated-peer base.
// Request: 55h, address, sequence, command, sum of bytes 1..3.
// Answer: AAh, address, sequence, value, sum of bytes 1..3. Command 01h reads
// the value, 02h answers and ends the connection, anything else is silent;
// a request with a wrong sum is ignored. Error answer: E0h, code. Model
// fault 7 puts 77h into the value.
#pragma once

#include "sim/peer.h"

class TTestModel : public TSimPeer {
 public:
  uint8_t Value = 0x42;
  bool HasSequence = true;
  std::string Hello;  // the greeting
  int Disconnects = 0;

  static uint8_t Sum(const TSimBytes& F) {
    unsigned s = 0;
    for (size_t i = 1; i + 1 < F.size(); ++i) s += F[i];
    return static_cast<uint8_t>(s);
  }
  static TSimBytes Request(uint8_t Addr, uint8_t Seq, uint8_t Cmd) {
    TSimBytes r = {0x55, Addr, Seq, Cmd, 0};
    r[4] = Sum(r);
    return r;
  }

 protected:
  TSimCut RequestEnd(const TSimBytes& P) override {
    if (P[0] != 0x55) return TSimCut::Noise(1);
    return P.size() < 5 ? TSimCut::NeedMore() : TSimCut::Request(5);
  }
  TSimAnswer Answer(const TSimBytes& R) override {
    TSimAnswer a;
    if (R.size() != 5 || R[0] != 0x55 || Sum(R) != R[4] || (R[3] != 1 && R[3] != 2)) return a;
    a.Frame = {0xAA, R[1], R[2], Value, 0};
    Seal(a.Frame, R);
    a.Close = R[3] == 2;
    return a;
  }
  TSimBytes ErrorAnswer(const TSimBytes& R, int Code) override {
    if (R.size() != 5 || Sum(R) != R[4]) return {};
    return {0xE0, static_cast<uint8_t>(Code)};
  }
  int CheckAt(const TSimBytes& F) const override { return F[0] == 0xAA ? 4 : -1; }
  int AddressAt(const TSimBytes& F) const override { return F[0] == 0xAA ? 1 : -1; }
  int SequenceAt(const TSimBytes& F) const override { return F[0] == 0xAA && HasSequence ? 2 : -1; }
  void Seal(TSimBytes& F, const TSimBytes&) const override { F.back() = Sum(F); }
  bool ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes&) override {
    if (Fault.Code != 7 || F[0] != 0xAA) return false;
    F[3] = 0x77;
    return true;
  }
  TSimBytes Greeting() override { return TSimBytes(Hello.begin(), Hello.end()); }
  void OnDisconnect() override { ++Disconnects; }
};

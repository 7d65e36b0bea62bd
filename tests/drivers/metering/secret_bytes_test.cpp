// The meters' passwords never reach the log: an answer with a bad check byte
// to an exchange that carries a password byte, behind the converter unit on
// the bus and over the converter box on TCP, at DEBUG 0 and 2, for every
// driver that sends a password (MERC, PSC).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/rtl/format.h"
#include "sim/line/merc.h"
#include "sim/line/nyld_tcp_box.h"
#include "sim/line/psc.h"
#include "tests/support/meter_rig.h"

namespace {

enum class TWay { Bus, TcpBox };

struct TCase {
  const char* Key;
  TWay Way;
  int Debug;
};

void PrintTo(const TCase& C, std::ostream* Os) {
  *Os << C.Key << (C.Way == TWay::Bus ? " on the bus" : " over the TCP box") << " at DEBUG " << C.Debug;
}

// Every framed request on the bus, in decimals as the bus port writes them.
std::string Decimals(const TSimBytes& B) {
  std::string s;
  for (uint8_t b : B) s += std::to_string(b) + " ";
  return s;
}

bool IsSend(const TSimBytes& R) { return R.size() == 8 && R[1] == 0x03 && (R[4] == 7 || R[4] == 14 || R[4] == 15); }

// The driver's meter, its parameters and its password bytes.
template <class TLine>
struct TMeterOf;

template <>
struct TMeterOf<TSimMercury230> {
  static void Add(TSimMercury230& L) { L.AddMeter(TSimMercuryMeter::ThreePhase(17)); }
  static TRigParams Params() { return {{"ADDR0", Variant(int32_t{17})}}; }
  // B7 E2 D9 4A 0C 61; its first byte is the first line byte B7h of the poll
  static std::vector<uint8_t> Password() { return {0xB7, 0xE2, 0xD9, 0x4A, 0x0C, 0x61}; }
  static uint8_t Faulted() { return 0xB7; }
  // the check request comes before the first request with the password
  static int FirstSecretAnswer() { return 1; }
};

template <>
struct TMeterOf<TSimPSCLine> {
  static void Add(TSimPSCLine& L) { L.AddMeter(TSimPSCMeter::Typical(5)); }
  static TRigParams Params() { return {{"ADDR0", Variant(int32_t{5})}}; }
  // "59274"; its second byte '9' is the first 39h of the line ("#00559274...")
  static std::vector<uint8_t> Password() { return {'5', '9', '2', '7', '4'}; }
  static uint8_t Faulted() { return '9'; }
  static int FirstSecretAnswer() { return 0; }
};

// Neither the password in a row nor any request with a password byte
// unmasked is in the log.
template <class TLine>
void ExpectNoPassword(const TLogCapture& Log, const std::vector<TSimBytes>& Sends) {
  std::string hex, dec, text;
  for (uint8_t b : TMeterOf<TLine>::Password()) {
    char h[4];
    std::snprintf(h, sizeof h, "%02X ", b);
    hex += h;
    dec += std::to_string(b) + " ";
    text += static_cast<char>(b);
  }
  hex.pop_back();
  for (const std::string& line : Log.Texts()) {
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
    EXPECT_EQ(line.find(dec), std::string::npos) << line;
    EXPECT_EQ(line.find(text), std::string::npos) << line;
    for (const TSimBytes& s : Sends) EXPECT_EQ(line.find("Req:" + Decimals(s)), std::string::npos) << line;
  }
}

template <class TLine>
void OnTheBus(const TCase& C) {
  using M = TMeterOf<TLine>;
  TRigParams params = M::Params();
  params.push_back({"DEBUG", Variant(int32_t{C.Debug})});
  const TDriverRigOptions bus = {.Address = 9};
  // a clean poll finds the bus exchange that carries the faulted byte
  size_t at = 0;
  std::vector<TSimBytes> secret;
  {
    TMeterRig<TLine> clean(C.Key, params, bus);
    M::Add(clean.Line);
    clean.Rig.Poll();
    const std::vector<TSimBytes> reqs = clean.Rig.Box().Requests();
    for (at = 0; at < reqs.size() && !(IsSend(reqs[at]) && reqs[at][5] == M::Faulted()); ++at) {
    }
    ASSERT_LT(at, reqs.size());
    for (const TSimBytes& r : reqs)
      for (uint8_t b : M::Password())
        if (IsSend(r) && r[5] == b) secret.push_back(r);
  }
  TMeterRig<TLine> r(C.Key, params, bus);
  M::Add(r.Line);
  r.Rig.Box().Inject(TSimFaultKind::Delay, 0, 0, static_cast<int>(at));
  r.Rig.Box().Inject(TSimFaultKind::BadCheck);
  r.Rig.Poll();
  const TSimBytes req = r.Rig.Box().Requests().at(at);
  ASSERT_EQ(req[5], M::Faulted());
  // the data byte and the check bytes summed over it are masked
  const std::string masked = "error CRC: Req:27 3 " + std::to_string(req[2]) + " 9 " + std::to_string(req[4]) + " ** " +
                             std::to_string(req[6]) + " ** Ans:";
  bool found = false;
  for (const std::string& line : r.Rig.Log.Texts())
    if (line.rfind(masked, 0) == 0) {
      found = true;
      EXPECT_EQ(line.substr(line.size() - 3), "** ") << line;
    }
  EXPECT_TRUE(found) << masked;
  if (C.Debug >= 2) {
    EXPECT_TRUE(r.Logged(StrFmt("send: 09,**,%.2x error: error CRC", req[4])));
  }
  ExpectNoPassword<TLine>(r.Rig.Log, secret);
  // the exchange is repeated and the poll goes on
  EXPECT_EQ(r.Rig.State(), stOk);
}

template <class TLine>
void OverTheTcpBox(const TCase& C) {
  using M = TMeterOf<TLine>;
  TLine line;
  M::Add(line);
  TSimNYLDTcpBox box(line);
  box.Start("127.0.0.158", 0);
  TRigParams params = M::Params();
  params.push_back({"DEBUG", Variant(int32_t{C.Debug})});
  params.push_back({"PORT", Variant("tcp:127.0.0.158:" + std::to_string(box.Data.Port()))});
  // the meter rig's own line stays unused: the device takes its line from PORT
  TMeterRig<TLine> r(C.Key, params, {.Port = TRigPort::Direct, .Front = TFront::Udp});
  if (M::FirstSecretAnswer() > 0) line.Inject(TSimFaultKind::Delay, 0, 0, M::FirstSecretAnswer());
  line.Inject(TSimFaultKind::BadCheck);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.Device().ProtocolID, "TCP");
  EXPECT_GE(line.Requests().size(), 2u);
  if (C.Debug >= 2) {
    // the requests are dumped with their password masked
    size_t masked = 0;
    for (const std::string& text : r.Rig.Log.Texts())
      if (text.rfind("DUMP[0] ", 0) == 0 && text.find(" ** ** ") != std::string::npos) ++masked;
    EXPECT_GE(masked, 2u);
  }
  ExpectNoPassword<TLine>(r.Rig.Log, {});
}

class SecretBytes : public testing::TestWithParam<TCase> {};

TEST_P(SecretBytes, APasswordByteNeverReachesTheLog) {
  const TCase& c = GetParam();
  const bool merc = std::string(c.Key) == "MERC";
  if (c.Way == TWay::Bus)
    merc ? OnTheBus<TSimMercury230>(c) : OnTheBus<TSimPSCLine>(c);
  else
    merc ? OverTheTcpBox<TSimMercury230>(c) : OverTheTcpBox<TSimPSCLine>(c);
}

INSTANTIATE_TEST_SUITE_P(MetersWithPasswords, SecretBytes,
                         testing::Values(TCase{"MERC", TWay::Bus, 0}, TCase{"MERC", TWay::Bus, 2},
                                         TCase{"MERC", TWay::TcpBox, 0}, TCase{"MERC", TWay::TcpBox, 2},
                                         TCase{"PSC", TWay::Bus, 0}, TCase{"PSC", TWay::Bus, 2},
                                         TCase{"PSC", TWay::TcpBox, 0}, TCase{"PSC", TWay::TcpBox, 2}),
                         [](const testing::TestParamInfo<TCase>& I) {
                           return std::string(I.param.Key) + (I.param.Way == TWay::Bus ? "OnTheBus" : "OverTheTcpBox") +
                                  "Debug" + std::to_string(I.param.Debug);
                         });

}  // namespace

// A driver on the converter box on UDP: the simulated box serves one
// instrument on its line. On the UDP front the rig's device speaks to it on
// 127.0.0.52 in real time; in process (TFront::InProcDatagram) the device's
// box socket hands each command straight to the box on the rig's fake clock,
// so that the box's own replies (to the buffer reset, DTR and the data
// commands) may be held and lost as any answer, run by run the same.
//
//   TSimRuxti meter;
//   TUdpBoxRig r("RUXT", meter);
//   r.Rig.Channel(dtDouble, 5);
//   r.Rig.Poll();
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/device/data_source.h"
#include "framework/line/nyl_device.h"
#include "framework/line/nyld_udp.h"
#include "platform/net/socket.h"
#include "platform/rtl/clock.h"
#include "sim/fronts.h"
#include "sim/line.h"
#include "sim/line/nyld_udp_box.h"
#include "tests/support/driver_rig.h"
#include "tests/support/late_answers.h"

// The box's UDP socket in process: each command datagram reaches the
// simulated box a round trip after it is sent, and the box's reply is there
// at once (later when the box holds it), on the clock seam's time.
class TInProcBoxSocket : public TUdpSocket {
 public:
  // A box on the same network: what a command and its reply take.
  static constexpr int RoundTripMs = 2;

  // Box is borrowed and must outlive the socket.
  explicit TInProcBoxSocket(TSimPeer& Box) : FLine(Box, true) {}

  void Open() override {}
  void Bind(const std::string&, uint16_t) override {}
  void Connect(const std::string&, uint16_t) override {}
  void SetBroadcast(bool) override {}
  void Send(const void* Buf, size_t Len) override {
    Clock().SleepMs(RoundTripMs);
    FLine.Send(static_cast<const uint8_t*>(Buf), Len);
  }
  void SendTo(const TSockAddr&, const void* Buf, size_t Len) override { Send(Buf, Len); }
  int Receive(void* Buf, size_t Max, int TimeoutMs) override {
    return FLine.ReceiveDatagram(static_cast<uint8_t*>(Buf), static_cast<int>(Max), TimeoutMs);
  }
  int ReceiveFrom(void* Buf, size_t Max, int TimeoutMs, TSockAddr&) override { return Receive(Buf, Max, TimeoutMs); }
  int Drain() override {
    uint8_t d[256];
    int n = 0;
    while (FLine.ReceiveDatagram(d, sizeof d, 0) >= 0) ++n;
    return n;
  }

 private:
  TSimLine FLine;
};

struct TUdpBoxRig {
  // Front: TFront::Udp (real UDP, real time) or TFront::InProcDatagram (in
  // process, on the rig's fake clock; every UDP socket the process makes
  // while the rig lives is the box's).
  TUdpBoxRig(const char* Key, TSimInstrument& Instrument, TFront Front = TFront::Udp)
      : Box(Instrument), Rig(Key, {.Port = TRigPort::Direct, .Front = Front}) {
    if (Front == TFront::Udp) {
      UdpFront = std::make_unique<TSimUdpFront>(Box);
      UdpFront->Start("127.0.0.52", 0);
      Rig.Param("PORT", "UDP:127.0.0.52:" + std::to_string(UdpFront->Port())).Param("DEBUG", 1);
      return;
    }
    SetUdpSocketMaker([this] { return std::make_unique<TInProcBoxSocket>(Box); });
    Rig.Param("PORT", "UDP:127.0.0.52:1030");
  }
  ~TUdpBoxRig() {
    if (!UdpFront) SetUdpSocketMaker(nullptr);
  }
  TUdpBoxRig(const TUdpBoxRig&) = delete;
  TUdpBoxRig& operator=(const TUdpBoxRig&) = delete;

  // Every Every-th of the box's answers (its replies to the buffer reset
  // and to DTR among them) held 2.5 times its wait BoxWaitMs, in order or
  // overtaken; then polls until one reads, Most polls at most. The polls
  // made, printed as Name's.
  int PollsToReadWithBoxAnswersHeld(int Every, bool Overtake, const char* Name, int Most = 5,
                                    uint16_t BoxWaitMs = 200) {
    DelayEveryNth(Box, Every, BoxWaitMs * 5 / 2, Overtake);
    Rig.Start();
    dynamic_cast<TNYLDevice&>(Rig.Device()).UDPBox->AnswerTimeout = BoxWaitMs;
    int polls = 0;
    do {
      Rig.Poll();
      ++polls;
    } while (polls < Most && Rig.State() != stOk);
    std::printf("%s over UDP, every %dth answer of the box held%s: read at poll %d\n", Name, Every,
                Overtake ? ", overtaken" : ", in order", polls);
    return polls;
  }

  TSimNYLDUdpBox Box;
  std::unique_ptr<TSimUdpFront> UdpFront;  // the UDP front (none in process)
  TDriverRig Rig;
};

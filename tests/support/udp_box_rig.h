// A driver on the converter box on UDP: the simulated box serves one
// instrument on its line, the rig's device speaks to it on 127.0.0.52.
//
//   TSimRuxti meter;
//   TUdpBoxRig r("RUXT", meter);
//   r.Rig.Channel(dtDouble, 5);
//   r.Rig.Poll();
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/device/data_source.h"
#include "framework/line/nyl_device.h"
#include "framework/line/nyld_udp.h"
#include "sim/fronts.h"
#include "sim/line/nyld_udp_box.h"
#include "tests/support/driver_rig.h"
#include "tests/support/late_answers.h"

struct TUdpBoxRig {
  TUdpBoxRig(const char* Key, TSimInstrument& Instrument)
      : Box(Instrument), Front(Box), Rig(Key, {.Port = TRigPort::Direct, .Front = TFront::Udp}) {
    Front.Start("127.0.0.52", 0);
    Rig.Param("PORT", "UDP:127.0.0.52:" + std::to_string(Front.Port())).Param("DEBUG", 1);
  }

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
  TSimUdpFront Front;
  TDriverRig Rig;
};

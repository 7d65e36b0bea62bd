// A simulated bus box on one front end and a bus port talking to it. The
// in-process fronts run on fake time; the others on a real pty or on UDP at
// 127.0.0.7.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/bus/zam_port.h"
#include "platform/rtl/clock.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/bus_servers.h"
#include "tests/support/temp_dir.h"

enum class TFront { InProcStream, InProcDatagram, Udp, Pty };

const char* FrontName(TFront F);
bool IsDatagram(TFront F);

struct TBusRig {
  static constexpr int UdpTimeout = 200;
  static constexpr int PtyByteGap = 250;

  TBusRig(TFront F, bool Framed);
  ~TBusRig();
  TBusRig(const TBusRig&) = delete;
  TBusRig& operator=(const TBusRig&) = delete;

  TFront Front;
  TFakeClock Fake;
  std::unique_ptr<TClockGuard> Guard;
  std::unique_ptr<TKelvaRoot> Root;
  TSimBusBox Box;
  std::unique_ptr<TSimBusUdpServer> Udp;
  std::unique_ptr<TSimBusPty> Pty;
  std::unique_ptr<TZAMPort> Port;
};

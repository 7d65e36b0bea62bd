/*
 * Joins a bus port to one simulated box, through a line object inside the process or a server with
 * a socket or pseudo-terminal. The far end comes up first, because the port is opened by its UDP
 * port number or slave path. Teardown starts with the port.
 */
#include "tests/support/bus_rig.h"

#include <gtest/gtest.h>

#include "sim/bus/bus_line.h"

const char* FrontName(TFront F) {
  switch (F) {
    case TFront::InProcStream: return "InProcStream";
    case TFront::InProcDatagram: return "InProcDatagram";
    case TFront::Udp: return "Udp";
    case TFront::Pty: return "Pty";
  }
  return "";
}

bool IsDatagram(TFront F) { return F == TFront::InProcDatagram || F == TFront::Udp; }

TBusRig::TBusRig(TFront F, bool Framed) : Front(F), Box(Framed) {
  switch (F) {
    case TFront::InProcStream:
    case TFront::InProcDatagram:
      Guard = std::make_unique<TClockGuard>(&Fake);
      Port = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(Box, IsDatagram(F)), Framed ? 1 : 0);
      break;
    case TFront::Udp:
      Udp = std::make_unique<TSimBusUdpServer>(Box);
      // Port 0 lets the system pick a free one, so the number can be read back only after Start.
      Udp->Start("127.0.0.7", 0);
      Port = TZAMPort::CreateUDP("", "127.0.0.7", Udp->Port(), Framed ? 1 : 0, true);
      Port->SetTimeout(UdpTimeout);
      break;
    case TFront::Pty:
      Root = std::make_unique<TKelvaRoot>();
      Pty = std::make_unique<TSimBusPty>(Box);
      EXPECT_TRUE(Pty->Start());
      Port = TZAMPort::Create(Pty->SlavePath(), Framed ? 1 : 0);
      // the simulator's thread may answer late on a loaded machine; the
      // 25 ms byte gap itself is tested in-process and on the serial port
      if (Port->Serial()) Port->Serial()->SetByteGap(PtyByteGap);
      break;
  }
  EXPECT_EQ(Port->GetErrorText(), "");
}

TBusRig::~TBusRig() {
  // The port goes before the servers it talks to; Box, which they were built on, is a member and
  // outlives this body.
  Port.reset();
  Udp.reset();
  Pty.reset();
}

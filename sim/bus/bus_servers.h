// Front ends of the simulated bus box over real lines: a UDP socket (the
// Ethernet box) and a pseudo-terminal (the serial box). They are the peer
// base's fronts: each serves the box from its own thread until stopped.
#pragma once

#include "sim/bus/bus_box.h"
#include "sim/fronts.h"

// Start(Host, Port) binds (port 0: any free port) and raises ESocketError.
using TSimBusUdpServer = TSimUdpFront;
// Start() makes the pseudo-terminal; SlavePath() is the device a serial bus port opens.
using TSimBusPty = TSimPtyFront;

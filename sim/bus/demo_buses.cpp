// The bus boxes kelva-sim serves for the demo site and for calls: boxes
// with a few unit models on their bus.
#include "sim/bus/bus_box.h"
#include "sim/bus/units/fuz.h"
#include "sim/bus/units/heql.h"
#include "sim/bus/units/jix.h"
#include "sim/bus/units/jors.h"
#include "sim/bus/units/keyfob.h"
#include "sim/bus/units/yem.h"
#include "sim/models.h"

namespace {

// The bus of the demo site: a framed box with a control unit at address 1,
// a lift unit at 2, a door unit at 3, a panel at 4, a small input unit at 5,
// a lift unit with one voice channel at 6, a voice unit at 7 and a key-fob
// receiver at 8 whose two fobs press their buttons in turn. Framed:
// the Ethernet box, else the same bus behind a box on a serial line that
// speaks the plain protocol.
template <bool Framed>
std::unique_ptr<TSimPeer> MakeDemoBus() {
  auto box = std::make_unique<TSimBusBox>(Framed);
  box->AddModel<TSimYEMUnit>(1);
  box->AddModel<TSimHEQLUnit>(2);
  box->AddModel<TSimJORSUnit>(3);
  box->AddModel<TSimFUZUnit>(4);
  TSimBusUnit& xw = box->AddUnit(5);
  xw.Set(0xFF, 0xF8, 0x01, 0x01);  // version
  xw.Set(0x00, 0x02, 0x00, 0x05);  // inputs 0 and 2 set
  xw.Set(0x00, 0x01, 0x00, 0x00);
  box->AddModel<TSimJIXUnit>(6);
  box->AddModel<TSimJIXUnit>(7).Inputs2 = 0x10;  // the door's call button held
  AddKeyFobReceiver(*box, 8);
  return box;
}

// A bus where calls are placed: a control unit at address 1 and a voice
// unit at 7 whose call button is held, so that a voice device that places
// calls asks the gateway program for one at every poll.
std::unique_ptr<TSimPeer> MakeCallBus() {
  auto box = std::make_unique<TSimBusBox>(true);
  box->AddModel<TSimYEMUnit>(1);
  box->AddModel<TSimJIXUnit>(7).Inputs = 0x10;
  return box;
}

}  // namespace

extern const TSimModelInfo SimBusDemoModel = {"bus-demo", TSimFrontKind::Udp, MakeDemoBus<true>,
                                              "bus box of the demo site with lift, door, control and panel units"};
extern const TSimModelInfo SimBusDemoPlainModel = {"bus-demo-plain", TSimFrontKind::Pty, MakeDemoBus<false>,
                                                   "the bus of the demo site, plain protocol"};
extern const TSimModelInfo SimBusCallModel = {"bus-call", TSimFrontKind::Udp, MakeCallBus,
                                              "bus box with a control unit and a voice unit calling"};

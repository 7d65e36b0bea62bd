// The table of simulated peers kelva-sim can serve: a name, the front the
// model is served on unless the command line says otherwise, a factory and
// a line for --list. Each model declares its row in its own .cpp, beside the
// model, with a maker that sets up what kelva-sim serves:
//
//   extern const TSimModelInfo SimPSCModel = {"psc", TSimFrontKind::Tcp, MakePSCLine,
//                                             "converter box over TCP with PSCh meters 5 and 7"};
//
// and the list in sim/models.cpp names the row in one line, Row(SimPSCModel).
// The rows are constant data, ready before any code runs; the list names
// each, so the linker keeps every model in kelva-sim.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/fronts.h"
#include "sim/peer.h"

struct TSimModelInfo {
  const char* Name;
  TSimFrontKind Front;
  std::unique_ptr<TSimPeer> (*Create)();
  const char* About;
};

// The maker of a model that needs no setting up beyond its constructor's
// arguments.
template <class T, auto... Args>
std::unique_ptr<TSimPeer> MakeSimModel() {
  return std::make_unique<T>(Args...);
}

const std::vector<TSimModelInfo>& SimModels();
// The entry named Name, or nullptr.
const TSimModelInfo* FindSimModel(const std::string& Name);

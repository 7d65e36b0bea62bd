// The table of simulated peers kelva-sim can serve: a name, the front the
// model is served on unless the command line says otherwise, and a factory.
// Adding a model is one line in sim/models.cpp.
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

const std::vector<TSimModelInfo>& SimModels();
// The entry named Name, or nullptr.
const TSimModelInfo* FindSimModel(const std::string& Name);

/*
 * Builds the table of models from one macro list. The list is expanded twice: first into extern
 * declarations, so that no model header is needed here, then into the initialiser of a vector that
 * keeps the order of the list. Lookups walk that vector and hand out pointers into it.
 */
#include "sim/models.h"

// The models kelva-sim serves, in the order --list shows them: one line per
// model, naming the row its .cpp defines.
// clang-format off
#define KELVA_SIM_MODELS(Row) \
  Row(SimVQModel)             \
  Row(SimBusModel)            \
  Row(SimBusPlainModel)       \
  Row(SimGatewayModel)        \
  Row(SimNYLDModel)           \
  Row(SimNYLDConfigModel)     \
  Row(SimNYLDUdpModel)        \
  Row(SimModbusModel)         \
  Row(SimModbusAsciiModel)    \
  Row(SimKM5Model)            \
  Row(SimVKT7Model)           \
  Row(SimVKT5Model)           \
  Row(SimKUVKModel)           \
  Row(SimMercury230Model)     \
  Row(SimTEM106Model)         \
  Row(SimEE800xModel)         \
  Row(SimMercury200Model)     \
  Row(SimPSCModel)            \
  Row(SimPulsarModel)         \
  Row(SimSPT943Model)         \
  Row(SimAPCModel)            \
  Row(SimAPCCRModel)          \
  Row(SimQ1UpsModel)          \
  Row(SimTS30Model)           \
  Row(SimWAF2Model)           \
  Row(SimSA94Model)           \
  Row(SimWehrleModel)         \
  Row(SimWehrleMixedModel)    \
  Row(SimWopModel)            \
  Row(SimTSRV020Model)        \
  Row(SimTaranModel)          \
  Row(SimTaranPairModel)      \
  Row(SimRuxtiModel)          \
  Row(SimVUQ51Model)          \
  Row(SimSimagModel)          \
  Row(SimESCOModel)           \
  Row(SimT02Model)            \
  Row(SimVISTModel)           \
  Row(SimIDRAModel)           \
  Row(SimJOREModel)           \
  Row(SimNUF2Model)           \
  Row(SimTSRModel)            \
  Row(SimTEM05Model)          \
  Row(SimQO20Model)           \
  Row(SimECLModel)            \
  Row(SimHOV2Model)           \
  Row(SimBusDemoModel)        \
  Row(SimBusDemoPlainModel)   \
  Row(SimBusCallModel)
// clang-format on

#define KELVA_SIM_DECLARE(Name) extern const TSimModelInfo Name;
// The comma left after the last row is allowed in a braced initialiser.
#define KELVA_SIM_LIST(Name) Name,

// No semicolon is needed here, as each declaration brings its own.
KELVA_SIM_MODELS(KELVA_SIM_DECLARE)

const std::vector<TSimModelInfo>& SimModels() {
  // The rows are copied once, on the first call. The vector is constant and lives until the
  // program ends, so references and pointers to its entries stay valid.
  static const std::vector<TSimModelInfo> models = {KELVA_SIM_MODELS(KELVA_SIM_LIST)};
  return models;
}

// The match is exact and case-sensitive, so "jore" finds a row that "JORE" does not. If two rows
// shared a name, the earlier one in the list would be returned.
const TSimModelInfo* FindSimModel(const std::string& Name) {
  for (const auto& m : SimModels())
    if (Name == m.Name) return &m;
  return nullptr;
}

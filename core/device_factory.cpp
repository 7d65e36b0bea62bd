/*
 * Pairs a constant table of device models with a process-wide map from a key to the function that
 * builds the driver. TDeviceRegistration puts a creator into that map for its own lifetime and
 * puts back the earlier state when it is destroyed. Table and map are independent: a key listed in
 * the table yields a device only after a creator was registered under it, and Register does not
 * consult the table.
 */
#include "core/device_factory.h"

namespace {

// Negative, so that it stays distinct from a real 0 in the last column, which UPSM has.
constexpr double kNotFixed = -1.0;

// The third column is null exactly in the rows whose last column is kNotFixed; keep the two in
// step. It may differ from the key, as VUQ51 does for VUQ. Class names are not unique: HEQ2M and
// JIX share one.
const std::vector<TDeviceModel> kModels = {
    {"JOR", "TJORDevice", nullptr, kNotFixed},
    {"FOJ", "TFOJDevice", nullptr, kNotFixed},
    {"DAV", "TDAVDevice", nullptr, kNotFixed},
    {"VUQ", "TVUQDevice", "VUQ51", 5},
    {"YEM", "TYEMDevice", nullptr, kNotFixed},
    {"XW", "TXWDevice", nullptr, kNotFixed},
    {"ZAM", "TZAMDevice", nullptr, kNotFixed},
    {"RUXT", "TRUXTDevice", "RUXTI", 5},
    {"TEM", "TTEMDevice", "TEM05", 10},
    {"TS20", "TTS20Device", "TS20", 10},
    {"HEQL", "THEQLDevice", nullptr, kNotFixed},
    {"TBN", "TTBNDevice", "TBN", 20},
    {"ESCO", "TESCDevice", "ESCO", 20},
    {"HOV2", "THOV2Device", "HOV2", 60},
    {"EE03", "TEE03Device", "EE03", 20},
    {"VIST", "TVISTDevice", "VIST", 20},
    {"NUF", "TNUFDevice", nullptr, kNotFixed},
    {"TEST", "TTESTDevice", nullptr, kNotFixed},
    {"DAV2", "TDAV2Device", nullptr, kNotFixed},
    {"JOR8", "TJOR8Device", nullptr, kNotFixed},
    {"T02OLD", "TT02oldDevice", "T02OLD", 1},
    {"YAVN", "TYAVNDevice", nullptr, kNotFixed},
    {"HEQ2M", "THEQ2MDevice", nullptr, kNotFixed},
    {"JIX", "THEQ2MDevice", nullptr, kNotFixed},
    {"HEQ", "THEQDevice", nullptr, kNotFixed},
    {"APC", "TAPCDevice", "APC", 1},
    {"UPSM", "TUPSMDevice", "UPSM", 0},
    {"TARN", "TTaranDevice", "TARN", 10},
    {"WUH", "TWUHDevice", nullptr, kNotFixed},
    {"XEB", "TXEBDevice", nullptr, kNotFixed},
    {"T106", "TT106Device", "T106", 1},
    {"SA94", "TSA94Device", "SA94", 20},
    {"QO20", "TQOVA2000Device", "QO20", 10},
    {"KUVK", "TKUVKDevice", nullptr, kNotFixed},
    {"WAF2", "TWAF02Device", "WAF2", 1},
    {"VKT7", "TVKT7Device", "VKT7", 10},
    {"SPT", "TSPT943Device", "SPT", 1},
    {"MERC", "TMRCDevice", "MERC", 20},
    {"M200", "TMRC200Device", "M200", 20},
    {"VKT5", "TVKT5Device", "VKT5", 10},
    {"PING", "TPINGDevice", nullptr, kNotFixed},
    {"FUZ", "TFUZDevice", nullptr, kNotFixed},
    {"RAQ", "TRAQDevice", nullptr, kNotFixed},
    {"WEHR", "TWEHRLEDevice", "WEHR", 1},
    {"JORE", "TJOREDevice", nullptr, kNotFixed},
    {"GYV", "TGYVDevice", nullptr, kNotFixed},
    {"TSR", "TTSRDevice", "TSR", 1},
    {"NUF2", "TNUF2Device", nullptr, kNotFixed},
    {"PSC", "TPSCDevice", "PSC", 20},
    {"STAT", "TSTATDevice", nullptr, kNotFixed},
    {"IDRA", "TIDRADevice", "IDRA", 1},
    {"TS30", "TTS30Device", "TS30", 1},
    {"MDBS", "TMDBSDevice", "MDBS", 1},
    {"DAVR", "TDAVRDevice", "DAVR", 1},
    {"ECL3", "TECL3Device", "ECL3", 1},
    {"JORS", "TJORSDevice", nullptr, kNotFixed},
    {"WOP4", "TWOP4Device", "WOP4", 1},
    {"SIMAG", "TSMGDevice", "SIMAG", 20},
    {"PULSAR", "TPULSDevice", "PULSAR", 10},
    {"HOLVEX", "THOLVEXDevice", "HOLVEX", 1},
};

}  // namespace

const std::vector<TDeviceModel>& DeviceModels() { return kModels; }

// The match is exact, including case. The result points into the constant table, so the caller
// must not free it.
const TDeviceModel* FindDeviceModel(const std::string& Key) {
  for (const TDeviceModel& m : kModels)
    if (Key == m.Key) return &m;
  return nullptr;
}

// A creator already stored under the key is replaced without notice; TDeviceRegistration saves it
// beforehand.
void TDeviceFactory::Register(const std::string& Key, TDeviceCreator Creator) { FCreators[Key] = std::move(Creator); }

void TDeviceFactory::Unregister(const std::string& Key) { FCreators.erase(Key); }

// An unknown key gives an empty creator, so callers must test the result before calling it.
TDeviceCreator TDeviceFactory::Creator(const std::string& Key) const {
  auto it = FCreators.find(Key);
  return it == FCreators.end() ? TDeviceCreator() : it->second;
}

bool TDeviceFactory::IsRegistered(const std::string& Key) const { return FCreators.count(Key) != 0; }

std::vector<std::string> TDeviceFactory::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, creator] : FCreators) keys.push_back(key);
  return keys;
}

std::unique_ptr<TDataSource> TDeviceFactory::Create(const std::string& Key, TResource* Port, uint8_t Address,
                                                    uint16_t ID) const {
  auto it = FCreators.find(Key);
  // An empty creator can be registered too; testing for it here makes both cases return nullptr
  // instead of calling it.
  if (it == FCreators.end() || !it->second) return nullptr;
  return it->second(Port, Address, ID);
}

TDeviceFactory& DeviceFactory() {
  // Built on the first call, so static objects in other source files can register whatever their
  // initialisation order.
  static TDeviceFactory factory;
  return factory;
}

TDeviceRegistration::TDeviceRegistration(const std::string& Key, TDeviceCreator Creator)
    : FKey(Key), FHadPrevious(false) {
  TDeviceFactory& f = DeviceFactory();
  // The old creator has to be fetched before Register overwrites it. The separate flag tells a key
  // that held an empty creator from a key that was absent.
  if (f.IsRegistered(Key)) {
    FHadPrevious = true;
    FPrevious = f.Creator(Key);
  }
  f.Register(Key, std::move(Creator));
}

// Registrations of the same key must end in reverse order. If A and then B register "TEM", ending
// B brings A back; ending A first would let B's destructor reinstate A's creator.
TDeviceRegistration::~TDeviceRegistration() {
  if (FHadPrevious)
    DeviceFactory().Register(FKey, std::move(FPrevious));
  else
    DeviceFactory().Unregister(FKey);
}

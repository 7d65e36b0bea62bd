// Model keys without a driver yet. A driver that is built moves its line into
// its family table (with its creator) and out of this list.
#include "drivers/driver_table.h"

namespace {

const TDriverDescriptor kPending[] = {
    {"VUQ", "TVUQDevice", "VUQ51", 5, nullptr},
    {"RUXT", "TRUXTDevice", "RUXTI", 5, nullptr},
    {"TEM", "TTEMDevice", "TEM05", 10, nullptr},
    {"TS20", "TTS20Device", "TS20", 10, nullptr},
    {"ESCO", "TESCDevice", "ESCO", 20, nullptr},
    {"HOV2", "THOV2Device", "HOV2", 60, nullptr},
    {"VIST", "TVISTDevice", "VIST", 20, nullptr},
    {"T02OLD", "TT02oldDevice", "T02OLD", 1, nullptr},
    {"TARN", "TTaranDevice", "TARN", 10, nullptr},
    {"SA94", "TSA94Device", "SA94", 20, nullptr},
    {"QO20", "TQOVA2000Device", "QO20", 10, nullptr},
    {"WAF2", "TWAF02Device", "WAF2", 1, nullptr},
    {"VKT5", "TVKT5Device", "VKT5", 10, nullptr},
    {"WEHR", "TWEHRLEDevice", "WEHR", 1, nullptr},
    {"TSR", "TTSRDevice", "TSR", 1, nullptr},
    {"IDRA", "TIDRADevice", "IDRA", 1, nullptr},
    {"ECL3", "TECL3Device", "ECL3", 1, nullptr},
    {"WOP4", "TWOP4Device", "WOP4", 1, nullptr},
    {"SIMAG", "TSMGDevice", "SIMAG", 20, nullptr},
    {"HOLVEX", "THOLVEXDevice", "HOLVEX", 1, nullptr},
};

}  // namespace

std::span<const TDriverDescriptor> PendingModels() { return kPending; }

// Heat computers, heat and water meters and heating regulators.
#include "drivers/driver_table.h"

extern const TDriverDescriptor TBNDriver;
extern const TDriverDescriptor T106Driver;
extern const TDriverDescriptor SPTDriver;
extern const TDriverDescriptor VKT7Driver;
extern const TDriverDescriptor TS30Driver;
extern const TDriverDescriptor VUQDriver;

namespace {

// Model keys no driver is built for yet: a built driver moves its row into
// its own file and gives it a creator.
const TDriverDescriptor RUXTDriver = {"RUXT", "TRUXTDevice", "RUXTI", 5, nullptr};
const TDriverDescriptor TEMDriver = {"TEM", "TTEMDevice", "TEM05", 10, nullptr};
const TDriverDescriptor TS20Driver = {"TS20", "TTS20Device", "TS20", 10, nullptr};
const TDriverDescriptor ESCODriver = {"ESCO", "TESCDevice", "ESCO", 20, nullptr};
const TDriverDescriptor HOV2Driver = {"HOV2", "THOV2Device", "HOV2", 60, nullptr};
const TDriverDescriptor VISTDriver = {"VIST", "TVISTDevice", "VIST", 20, nullptr};
const TDriverDescriptor T02OLDDriver = {"T02OLD", "TT02oldDevice", "T02OLD", 1, nullptr};
const TDriverDescriptor TARNDriver = {"TARN", "TTaranDevice", "TARN", 10, nullptr};
const TDriverDescriptor SA94Driver = {"SA94", "TSA94Device", "SA94", 20, nullptr};
const TDriverDescriptor QO20Driver = {"QO20", "TQOVA2000Device", "QO20", 10, nullptr};
const TDriverDescriptor WAF2Driver = {"WAF2", "TWAF02Device", "WAF2", 1, nullptr};
const TDriverDescriptor VKT5Driver = {"VKT5", "TVKT5Device", "VKT5", 10, nullptr};
const TDriverDescriptor WEHRDriver = {"WEHR", "TWEHRLEDevice", "WEHR", 1, nullptr};
const TDriverDescriptor TSRDriver = {"TSR", "TTSRDevice", "TSR", 1, nullptr};
const TDriverDescriptor ECL3Driver = {"ECL3", "TECL3Device", "ECL3", 1, nullptr};
const TDriverDescriptor WOP4Driver = {"WOP4", "TWOP4Device", "WOP4", 1, nullptr};
const TDriverDescriptor SIMAGDriver = {"SIMAG", "TSMGDevice", "SIMAG", 20, nullptr};

const TDriverDescriptor* const kDrivers[] = {
    &TBNDriver,
    &T106Driver,
    &SPTDriver,
    &VKT7Driver,
    &TS30Driver,
    &VUQDriver,
    // not built yet
    &RUXTDriver,
    &TEMDriver,
    &TS20Driver,
    &ESCODriver,
    &HOV2Driver,
    &VISTDriver,
    &T02OLDDriver,
    &TARNDriver,
    &SA94Driver,
    &QO20Driver,
    &WAF2Driver,
    &VKT5Driver,
    &WEHRDriver,
    &TSRDriver,
    &ECL3Driver,
    &WOP4Driver,
    &SIMAGDriver,
};

}  // namespace

TDriverTable HeatDrivers() { return kDrivers; }

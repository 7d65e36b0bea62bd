// Heat computers, heat and water meters and heating regulators.
#include "drivers/driver_table.h"

extern const TDriverDescriptor TBNDriver;
extern const TDriverDescriptor T106Driver;
extern const TDriverDescriptor SPTDriver;
extern const TDriverDescriptor VKT7Driver;
extern const TDriverDescriptor TS30Driver;
extern const TDriverDescriptor WAF2Driver;
extern const TDriverDescriptor SA94Driver;
extern const TDriverDescriptor WEHRDriver;
extern const TDriverDescriptor WOP4Driver;
extern const TDriverDescriptor TS20Driver;
extern const TDriverDescriptor TARNDriver;
extern const TDriverDescriptor RUXTDriver;
extern const TDriverDescriptor SIMAGDriver;
extern const TDriverDescriptor ESCODriver;
extern const TDriverDescriptor T02OLDDriver;
extern const TDriverDescriptor VKT5Driver;

namespace {

// Model keys no driver is built for yet: a built driver moves its row into
// its own file and gives it a creator.
const TDriverDescriptor VUQDriver = {"VUQ", "TVUQDevice", "VUQ51", 5, nullptr};
const TDriverDescriptor TEMDriver = {"TEM", "TTEMDevice", "TEM05", 10, nullptr};
const TDriverDescriptor ESCODriver = {"ESCO", "TESCDevice", "ESCO", 20, nullptr};
const TDriverDescriptor TS20Driver = {"TS20", "TTS20Device", "TS20", 10, nullptr};
const TDriverDescriptor HOV2Driver = {"HOV2", "THOV2Device", "HOV2", 60, nullptr};
const TDriverDescriptor VISTDriver = {"VIST", "TVISTDevice", "VIST", 20, nullptr};
const TDriverDescriptor TARNDriver = {"TARN", "TTaranDevice", "TARN", 10, nullptr};
const TDriverDescriptor SA94Driver = {"SA94", "TSA94Device", "SA94", 20, nullptr};
const TDriverDescriptor QO20Driver = {"QO20", "TQOVA2000Device", "QO20", 10, nullptr};
const TDriverDescriptor VKT5Driver = {"VKT5", "TVKT5Device", "VKT5", 10, nullptr};
const TDriverDescriptor WAF2Driver = {"WAF2", "TWAF02Device", "WAF2", 1, nullptr};
const TDriverDescriptor WEHRDriver = {"WEHR", "TWEHRLEDevice", "WEHR", 1, nullptr};
const TDriverDescriptor TSRDriver = {"TSR", "TTSRDevice", "TSR", 1, nullptr};
const TDriverDescriptor ECL3Driver = {"ECL3", "TECL3Device", "ECL3", 1, nullptr};
const TDriverDescriptor SIMAGDriver = {"SIMAG", "TSMGDevice", "SIMAG", 20, nullptr};
const TDriverDescriptor WOP4Driver = {"WOP4", "TWOP4Device", "WOP4", 1, nullptr};

const TDriverDescriptor* const kDrivers[] = {
    &TBNDriver,
    &T106Driver,
    &SPTDriver,
    &VKT7Driver,
    &TS30Driver,
    &WAF2Driver,
    &SA94Driver,
    &WEHRDriver,
    &WOP4Driver,
    &TS20Driver,
    &TARNDriver,
    &ESCODriver,
    &T02OLDDriver,
    &VKT5Driver,
    // not built yet
    &VUQDriver,
    &RUXTDriver,
    &TEMDriver,
    &ESCODriver,
    &TS20Driver,
    &HOV2Driver,
    &VISTDriver,
    &TARNDriver,
    &SA94Driver,
    &QO20Driver,
    &VKT5Driver,
    &WAF2Driver,
    &WEHRDriver,
    &TSRDriver,
    &ECL3Driver,
    &SIMAGDriver,
};

}  // namespace

TDriverTable HeatDrivers() { return kDrivers; }

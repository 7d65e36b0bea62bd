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
extern const TDriverDescriptor VUQDriver;
extern const TDriverDescriptor VISTDriver;

namespace {

// Model keys no driver is built for yet: a built driver moves its row into
// its own file and gives it a creator.
const TDriverDescriptor TEMDriver = {"TEM", "TTEMDevice", "TEM05", 10, nullptr};
const TDriverDescriptor HOV2Driver = {"HOV2", "THOV2Device", "HOV2", 60, nullptr};
const TDriverDescriptor QO20Driver = {"QO20", "TQOVA2000Device", "QO20", 10, nullptr};
const TDriverDescriptor TSRDriver = {"TSR", "TTSRDevice", "TSR", 1, nullptr};
const TDriverDescriptor ECL3Driver = {"ECL3", "TECL3Device", "ECL3", 1, nullptr};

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
    &RUXTDriver,
    &SIMAGDriver,
    &ESCODriver,
    &T02OLDDriver,
    &VKT5Driver,
    &VUQDriver,
    &VISTDriver,
    // not built yet
    &TEMDriver,
    &HOV2Driver,
    &QO20Driver,
    &TSRDriver,
    &ECL3Driver,
};

}  // namespace

TDriverTable HeatDrivers() { return kDrivers; }

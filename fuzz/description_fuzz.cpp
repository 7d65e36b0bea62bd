// The description parser: the input is a line's description file under the
// fuzz directory (KELVA_ROOT), beside an include file and a channel file it
// may name. Units are one probe model; ADDZAM lines go to a port factory
// that keeps the settings only.
#include "core/description/bus_port_factory.h"
#include "core/device/data_source.h"
#include "core/description/device_factory.h"
#include "core/description/device_list.h"
#include "fuzz/harness.h"

namespace {

class TProbeDevice : public TDataSource {
 public:
  TProbeDevice(uint8_t Address, uint16_t ID) : TDataSource(Address, ID) { DeviceID = "PROBE"; }
};

TResource GPort;
TCountingBusPortFactory GFactory;

}  // namespace

void FuzzInit() {
  SetBusPortFactory(&GFactory);
  static TDeviceRegistration probe{
      "PROBE", [](TResource*, uint8_t Address, uint16_t ID) { return std::make_unique<TProbeDevice>(Address, ID); }};
  FuzzFile("inc.ini", "#9,PROBE:9\nNAME='included'\n");
  FuzzFile("dev.chn", "1.2.3.4 1 1 'door' =VALUE*2\n");
}

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  bool oneConfig = in.Bool();
  TDeviceList list(FuzzFile("dev.ini", FuzzText(in.Rest())), &GPort, oneConfig);
  (void)list.ErrorText;
  (void)list.Count();
}

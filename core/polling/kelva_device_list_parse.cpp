// The parsing constructor of a polling line's device list, apart from the
// rest so that programs without the description parser link without it.
#include "core/polling/kelva_thread.h"

TKelvaDeviceList::TKelvaDeviceList(const std::string& FileName, std::unique_ptr<TResource> APort, bool OneConfig,
                                   int32_t AIndex, IBusPortFactory* Ports)
    : TDeviceList(FileName, APort.get(), OneConfig, Ports), Index(AIndex), Port(std::move(APort)) {}

#include "core/description/bus_port_factory.h"

#include <atomic>

namespace {
std::atomic<IBusPortFactory*> GFactory{nullptr};
}  // namespace

void SetBusPortFactory(IBusPortFactory* Factory) { GFactory = Factory; }

IBusPortFactory* GetBusPortFactory() { return GFactory; }

/*
 * Keeps the pointer to the installed port factory and supplies a factory that merely counts ports.
 * The pointer is atomic, so one thread may read it while another sets it.
 */
#include "core/description/bus_port_factory.h"

#include <atomic>

namespace {
std::atomic<IBusPortFactory*> GFactory{nullptr};
}  // namespace

void SetBusPortFactory(IBusPortFactory* Factory) { GFactory = Factory; }

IBusPortFactory* GetBusPortFactory() { return GFactory; }

namespace {

class TCountedPortList : public IBusPortList {
 public:
  int32_t PortCount() const override { return Count; }
  int32_t Count = 0;
};

}  // namespace

std::unique_ptr<IBusPortList> TCountingBusPortFactory::CreatePortList() { return std::make_unique<TCountedPortList>(); }

std::string TCountingBusPortFactory::AddPort(IBusPortList& List, const TBusPortSettings&) {
  // The cast relies on List having come from this factory's CreatePortList.
  ++static_cast<TCountedPortList&>(List).Count;
  return "";
}

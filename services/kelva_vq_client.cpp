/*
 * Makes the upstream factory build a TKelvaVQClient for a line count.
 */
#include "services/kelva_vq_client.h"

void RegisterUpstreamLink() {
  SetUpstreamFactory([](int32_t LineCount) { return std::make_unique<TKelvaVQClient>(LineCount); });
}

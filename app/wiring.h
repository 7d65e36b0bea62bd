// The one place that sets every process-wide factory (drivers, the upstream
// link, the bus ports, the gateway control link) and seeds the random
// generator. The daemon's entry calls it once before anything else;
// process-level tests call it as the daemon would.
#pragma once

void WireProcess();

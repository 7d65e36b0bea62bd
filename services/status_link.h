// The daemon's upstream link: the link of services/vq_client.h that writes
// the link status file cout.xml after every cycle.
#pragma once

#include "services/status_files.h"
#include "services/vq_client.h"

class TKelvaVQClient : public TVQClient {
 public:
  using TVQClient::TVQClient;
  // The writer state of cout.xml (link thread only).
  const TStatusFileState& CoutState() const { return FCout; }

 protected:
  void StatusNotify(const TVQClientStatus& Status) override { WriteCOut(FCout, Status); }

 private:
  TStatusFileState FCout;
};

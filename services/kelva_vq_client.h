// The daemon's upstream link: TVQClient writing the link status file
// cout.xml after every cycle.
#pragma once

#include "services/status_files.h"
#include "services/vq_client.h"

class TKelvaVQClient : public TVQClient {
 public:
  using TVQClient::TVQClient;
  // The thread uses FCout: it ends before the members go.
  ~TKelvaVQClient() override { TerminateLink(); }
  // The writer state of cout.xml (link thread only).
  const TStatusFileState& CoutState() const { return FCout; }

 protected:
  void StatusNotify(const TVQClientStatus& S) override { WriteCOut(FCout, S); }

 private:
  TStatusFileState FCout;
};

// Registers TKelvaVQClient as the link the entry creates (CreateUpstreamLink).
void RegisterUpstreamLink();

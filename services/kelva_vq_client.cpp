#include "services/kelva_vq_client.h"

void TKelvaVQClient::StatusNotify(const TVQClientStatus& S) {
  TLinkStatus l;
  l.Connected = S.Connected;
  l.LoggedIn = S.LoggedIn;
  l.Checks = S.Checks;
  l.LoginTime = S.LoginTime;
  l.Errors = S.Errors;
  l.Lost = S.Lost;
  l.BytesSent = S.BytesSent;
  l.BytesReceived = S.BytesReceived;
  l.StructsSent = S.StructsSent;
  WriteCOut(FCout, l);
}

void RegisterUpstreamLink() {
  SetUpstreamFactory([](int32_t LineCount) { return std::make_unique<TKelvaVQClient>(LineCount); });
}

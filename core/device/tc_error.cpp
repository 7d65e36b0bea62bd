#include "core/device/tc_error.h"

#include "core/device/data_source.h"

void HandleTCError(TDataSource& Device, const ETCError& E, TSubDevice* Meter) {
  // Whatever the request's answer was, it was not taken: a late one must
  // not be taken for the next request's.
  Device.RequestGivenUp();
  const bool meterError = dynamic_cast<const EADRTCError*>(&E) != nullptr;
  if (E.Code == ETCError::PathFailed) {
    Device.SetState(stError);
  } else if (meterError) {
    if (Meter) Meter->State = stFailure;
    Device.SetState(stOk);
  } else {
    Device.SetState(stFailure);
  }
  Device.DebugLog(E.GetText());
  Device.SetAllDataReady();
}

/*
 * Runs one polling line: the thread polls its device list in a loop and, between passes, serves
 * the upstream link. The list owns the port and both databases and pushes channel changes to the
 * link. The thread owns the list and applies the link's requests and controls to it. The link is
 * optional and is held as a plain pointer, so it must outlive its use here.
 */
#include "core/polling/kelva_thread.h"

#include <cstdio>
#include <cstring>

#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "core/upstream/upstream.h"

namespace {

// The pause after a pass in which no device exchanged (a terminate request
// ends it at once).
constexpr int32_t kIdlePauseMs = 500;

}  // namespace

// ---- TKelvaDeviceList ------------------------------------------------------

TKelvaDeviceList::TKelvaDeviceList(std::unique_ptr<TResource> APort, int32_t AIndex)
    : TDeviceList(), Index(AIndex), Port(std::move(APort)) {}

// Runs before the base destructor frees the devices, so a device's destructor must not use the
// port or the databases.
TKelvaDeviceList::~TKelvaDeviceList() {
  Port.reset();
  ArchiveDB.reset();
  AccessDB.reset();
}

void TKelvaDeviceList::ChannelChanged(TChannel* Channel) {
  TDeviceList::ChannelChanged(Channel);
  if (VQClient == nullptr) return;
  TVQData rec;
  // Local time is sent only if the link's clock is synchronised and UseServerClock is off;
  // otherwise the record carries 0.0.
  rec.Time = (VQClient->IsClockSynchronised() && !UseServerClock) ? Now() : 0.0;
  rec.A1 = Channel->A1;
  rec.A2 = Channel->A2;
  rec.A3 = Channel->A3;
  rec.A4 = Channel->A4;
  rec.DType = static_cast<uint8_t>(Channel->DType);
  rec.State = Channel->State;
  // The size comes from the record, so Channel->Value must hold at least that many bytes.
  std::memcpy(rec.Value.data(), Channel->Value, rec.Value.size());
  VQClient->PushData(rec);
}

void TKelvaDeviceList::Warning(const std::string& Msg) {
  std::fprintf(stderr, "WARNING: %s\r\n", Msg.c_str());
  std::fflush(stderr);
  Log(LOG_WARNING, Msg);
}

void TKelvaDeviceList::SetArchiveDB(std::unique_ptr<TResource> DB) {
  ArchiveDB = std::move(DB);
  // Without a thread yet, BindThread attaches the database later, so either call may come first.
  if (ArchiveDB && Thread) ArchiveDB->AttachThread(Thread);
  SetResource(ArchiveDB.get());
}

void TKelvaDeviceList::SetAccessDB(std::unique_ptr<TResource> DB) {
  AccessDB = std::move(DB);
  if (AccessDB && Thread) AccessDB->AttachThread(Thread);
  SetResource(AccessDB.get());
}

void TKelvaDeviceList::BindThread(IPollingThread* T) {
  Thread = T;
  for (TResource* db : {ArchiveDB.get(), AccessDB.get()})
    if (db) db->AttachThread(T);
}

void TKelvaDeviceList::EndPass() {
  if (ArchiveDB) ArchiveDB->PassEnded();
  if (AccessDB) AccessDB->PassEnded();
}

void TKelvaDeviceList::SetVQClient(IUpstreamLink* Link) {
  VQClient = Link;
  if (Link != nullptr) Link->SetLineChannels(Index, ChannelList.get());
}

// ---- TKelvaThread ----------------------------------------------------------

TKelvaThread::TKelvaThread(int32_t AIndex, std::unique_ptr<TKelvaDeviceList> AList)
    : Index(AIndex), DeviceList(std::move(AList)) {
  if (DeviceList) DeviceList->BindThread(this);
}

TKelvaThread::~TKelvaThread() {
  // The order matters: Terminate lets the loop end, WaitFor waits for it, and only then may the
  // list that Cycle uses be freed.
  Terminate();
  WaitFor();
  DeviceList.reset();
}

bool TKelvaThread::WriteDOut(bool First) { return FStatusWriter && FStatusWriter->WriteDOut(*this, First); }

void TKelvaThread::Execute() {
  WriteDOut(true);
  while (!Terminated()) {
    // Catching inside the loop keeps the line running: a failed cycle is logged and the next one
    // starts.
    try {
      Cycle();
    } catch (const std::exception& e) {
      Log(LOG_ERR, std::string("TKelvaThread.Execute: ") + e.what());
    } catch (...) {
      Log(LOG_ERR, "unknown exception on TKelvaThread.Execute");
    }
  }
  SetReturnValue(0);
}

void TKelvaThread::Cycle() {
  const TDateTime t0 = Now();
  bool did;
  {
    // The destructor ends the pass even when Poll throws, and the enclosing block makes that
    // happen before the idle pause.
    struct TPassEnd {
      TKelvaDeviceList& List;
      ~TPassEnd() { List.EndPass(); }
    } end{*DeviceList};
    did = DeviceList->Poll();
  }
  PassDuration = Now() - t0;
  if (!did) Pause(kIdlePauseMs);
  if (IUpstreamLink* link = DeviceList->VQClient) {
    const int line = Index - 1;
    if (link->TakeRelogFlag(line)) DeviceList->ResendAll();
    double delta = 0.0;
    if (link->TakeClockShift(line, delta)) DeviceList->TimeChanged(delta);
    ApplyControls(*link);
  }
  // Until one write succeeds, idle passes try too; afterwards only passes with an exchange write
  // the status.
  if ((did || !FDevicesShown) && WriteDOut(false)) FDevicesShown = true;
}

// Empties the line's queue. Controls for an unknown channel or one without an owner are dropped,
// and a failing PutData does not hold up those behind it.
void TKelvaThread::ApplyControls(IUpstreamLink& Link) {
  TVQControl rec;
  while (Link.PopControl(Index - 1, &rec)) {
    TChannel* ch = DeviceList->ChannelList->FindChannel(rec.A1, rec.A2, rec.A3, rec.A4);
    if (ch == nullptr || ch->Owner == nullptr) continue;
    try {
      ch->Owner->PutData(rec.Data.data(), rec.Data.size(), static_cast<uint8_t>(ch->DType), ch->Addr);
    } catch (const std::exception& e) {
      Log(LOG_ERR, std::string("exception on NetDevice.PutData:") + e.what());
    } catch (...) {
      Log(LOG_ERR, "unknown exception on NetDevice.PutData:");
    }
  }
}

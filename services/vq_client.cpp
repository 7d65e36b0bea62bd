/*
 * Runs the client side of the VQ connection on one thread: connect, log in, upload the channel
 * tree if asked, then repeat a cycle that sends statistics and queued values, handles at most one
 * incoming record and checks the connection. Other threads leave records and collect controls,
 * clock shifts and relog flags under FLock, and a wake event ends the link's wait. Errors inside
 * the connection travel as exceptions to Execute, which closes, pauses and connects again.
 * Settings and channel lists are read without a lock and must be in place before the thread
 * starts.
 */
#include "services/vq_client.h"

#include <poll.h>

#include <cmath>
#include <cstring>

#include "core/channels/channel.h"
#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/format.h"
#include "services/vq_tcp_transport.h"

namespace {

// A server time the clock can take: a finite day count from 0001-01-01 to
// 9999-12-31.
bool IsServerTimeValid(TDateTime t) { return std::isfinite(t) && t >= -693593.0 && t < 2958466.0; }

const char* const kBadServerTime = "received invalid datetime from VQ server, ignored";

// Clamped because the values are unsigned: from 100 to 90 gives 0, not a huge distance that would
// look like an expired check.
uint64_t Distance(uint64_t from, uint64_t to) { return to >= from ? to - from : 0; }

}  // namespace

// The line count is forced into 0..VQ_MAX_LINES because it bounds the loops over the fixed
// per-line arrays; -1 becomes 0.
TVQClient::TVQClient(int32_t LineCount, std::unique_ptr<IVQTransport> Transport)
    : FLineCount(LineCount > VQ_MAX_LINES ? VQ_MAX_LINES : (LineCount < 0 ? 0 : LineCount)),
      FTransport(Transport ? std::move(Transport) : std::make_unique<TVQTcpTransport>()),
      FRunner(&DefaultCommandRunner()) {}

// The thread is joined before the transport is closed, since it uses the transport and the other
// members until it ends.
TVQClient::~TVQClient() {
  TerminateLink();
  FTransport->Close();
}

void TVQClient::TerminateLink() {
  // The stop request comes before the wake, so a thread released by the signal already finds
  // Terminated() true.
  Terminate();
  {
    std::lock_guard<std::mutex> g(FLock);
    WakeLink();
  }
  WaitFor();
}

void TVQClient::WakeLink() {
  // However many records are queued before the link takes the wake, the event is signalled once.
  // The flag is only meaningful under FLock.
  if (FWakeSignalled) return;
  FWakeSignalled = true;
  FWake.Signal();
}

void TVQClient::TakeWake() {
  std::lock_guard<std::mutex> g(FLock);
  if (!FWakeSignalled) return;
  // The event and its flag change under one lock; otherwise a push between the two steps could
  // leave its record without a signal.
  FWake.Reset();
  FWakeSignalled = false;
}

void TVQClient::ApplySettings(const TVQSettings& S) {
  Host = S.Host;
  Port = S.Port;
  Login = S.Login;
  Password = S.Password;
  Timeout = S.Timeout;
  CheckInterval = S.CheckInterval;
  SetClock = S.SetClock;
  HWClockCommand = S.HWClockCommand;
  SendConfig = S.SendConfig;
}

// ---- locked operations -------------------------------------------------

void TVQClient::SetLineChannels(int Line, TChannelList* Channels) {
  // Line counts from 1 here, while the LineIndex of the other operations counts from 0. A number
  // out of range is ignored.
  if (Line >= 1 && Line <= VQ_MAX_LINES) FLineChannels[Line - 1] = Channels;
}

void TVQClient::SetDeviceStat(uint16_t LineCount, uint16_t DeviceCount, const std::string& Version) {
  std::lock_guard<std::mutex> g(FLock);
  // A newer record replaces one not yet sent, so only the latest statistics go out.
  FDeviceStat = EncodeDeviceStat(LineCount, DeviceCount, Version);
  FStatPending = true;
  WakeLink();
}

bool TVQClient::IsClockSynchronised() {
  std::lock_guard<std::mutex> g(FLock);
  return FClockSynchronised;
}

bool TVQClient::TakeClockShift(int LineIndex, double& Shift) {
  if (LineIndex < 0 || LineIndex >= VQ_MAX_LINES) return false;
  std::lock_guard<std::mutex> g(FLock);
  // Read and cleared under one lock, so each move is handed out once. Moves add up: +5 s and -5 s
  // taken together give 0 and the result false.
  Shift = FClockShifts[LineIndex];
  FClockShifts[LineIndex] = 0;
  return Shift != 0;
}

bool TVQClient::TakeRelogFlag(int LineIndex) {
  if (LineIndex < 0 || LineIndex >= VQ_MAX_LINES) return false;
  std::lock_guard<std::mutex> g(FLock);
  bool f = FRelogFlags[LineIndex];
  FRelogFlags[LineIndex] = false;
  return f;
}

void TVQClient::PushData(const TVQData& Rec) {
  std::lock_guard<std::mutex> g(FLock);
  // A full queue refuses the new record and keeps the older ones; the refusal is counted in FLost.
  if (FDataQueue.size() >= VQ_DATA_QUEUE_MAX) {
    ++FLost;
    return;
  }
  try {
    FDataQueue.push_back(Rec);
    // Raised under the same lock as the push, so the link cannot take the signal without also
    // finding the record.
    WakeLink();
  } catch (const std::exception& e) {
    Log(LOG_ERR, std::string("PushData: ") + e.what());
    ++FLost;
  } catch (...) {
    Log(LOG_ERR, "PushData: unknown exception");
  }
}

bool TVQClient::PopControl(int LineIndex, TVQControl* Rec) {
  // The bound is FLineCount, not VQ_MAX_LINES, because ReceiveOne fills only the queues of lines
  // in use.
  if (Rec == nullptr || LineIndex < 0 || LineIndex >= FLineCount) return false;
  std::lock_guard<std::mutex> g(FLock);
  auto& q = FControlQueues[LineIndex];
  if (q.empty()) return false;
  *Rec = q.front();
  q.pop_front();
  return true;
}

// ---- the link thread ---------------------------------------------------

void TVQClient::StatusNotify(const TVQClientStatus&) {}

void TVQClient::ReadLineNodes(int LineIndex, std::vector<TVQNode>& Nodes) {
  const TChannelList* list = FLineChannels[LineIndex];
  if (list == nullptr) return;
  for (size_t i = 0; i < list->Count(); ++i) {
    const TChannel* c = list->Items(i);
    TVQNode n;
    n.A1 = c->A1;
    n.A2 = c->A2;
    n.A3 = c->A3;
    n.A4 = c->A4;
    // Only the low byte is kept: a type of 0x0104 is sent as 0x04.
    n.Kind = static_cast<uint8_t>(c->DType & 0xFF);
    static_assert(sizeof c->Name == VQ_ELEMENT_NAME_SIZE);
    // The whole fixed-size field is copied, with or without a terminator; the assertion above
    // stops the build if the two sizes ever differ.
    std::memcpy(n.Name.data(), c->Name, VQ_ELEMENT_NAME_SIZE);
    Nodes.push_back(n);
  }
}

// Every failure, whatever it is, takes the failure road: the thread ends
// only when it is asked to. A server that stays away costs one connect
// attempt per road and no exception.
void TVQClient::Execute() {
  std::string error;
  int code = 0;
  if (Host.empty()) {
    Idle();
    return;
  }
  while (!Terminated()) {
    if (!Connect(error, code)) {
      FailureRoad(error, code);
    } else {
      try {
        DoLogin();
        if (SendConfig) UploadConfig();
        // The status shows the login at once, not after the first wait for input.
        RefreshStatus();
        StatusNotify(FStatus);
        while (!Terminated()) {
          Cycle();
          RefreshStatus();
          // Called directly, so an exception from it takes the failure road. Outside the try block
          // Notify is used instead, as an exception there would leave Execute.
          StatusNotify(FStatus);
        }
      } catch (const EVQCException& e) {
        // The handlers that know an error code come first; everything else is reported as -1.
        FailureRoad(e.Message(), e.Code);
      } catch (const ESocketError& e) {
        FailureRoad(e.Message(), e.Code());
      } catch (const std::exception& e) {
        FailureRoad(e.what(), -1);
      } catch (...) {
        FailureRoad("unknown exception", -1);
      }
    }
    RefreshStatus();
    Notify();
  }
  Notify();
}

void TVQClient::Idle() {
  // The status file says the link is down until the daemon stops.
  Log(LOG_INFO, "VQ server address ([SERVER] IP) not set: no link is made");
  Notify();
  while (!Terminated()) {
    TakeWake();
    // Tested again after TakeWake, which may just have cleared the signal of a stop request;
    // without this the endless poll below would never return.
    if (Terminated()) break;
    pollfd p = {FWake.Handle(), POLLIN, 0};
    poll(&p, 1, -1);  // a queued value or the stop request
  }
  Notify();
}

void TVQClient::TerminateRequested() {
  // Takes FLock itself, so it must not be called with the lock held: the mutex is not recursive.
  std::lock_guard<std::mutex> g(FLock);
  WakeLink();
}

void TVQClient::Notify() {
  try {
    StatusNotify(FStatus);
  } catch (const std::exception& e) {
    Log(LOG_ERR, std::string("VQClient: status: ") + e.what());
  } catch (...) {
    Log(LOG_ERR, "VQClient: status: unknown exception");
  }
}

bool TVQClient::Connect(std::string& Error, int& Code) {
  if (FStatus.Connected) return true;
  if (!FTransport->Connect(Host, Port, Timeout, Error, Code)) return false;
  FStatus.Connected = true;
  if (!FTransport->SetKeepAlive(true)) Log(LOG_WARNING, "can't set SO_KEEPALIVE option");
  return true;
}

void TVQClient::SendRaw(const uint8_t* Data, size_t Size) { FTransport->Send(Data, Size, Timeout); }

void TVQClient::DoLogin() {
  uint8_t major = 0, minor = 0;
  VersionBytes(VQ_PROGRAM_VERSION, major, minor);
  auto login = EncodeVQLogin(Login, Password, major, minor);
  SendRaw(login.data(), login.size());
  uint8_t buf[VQ_LOGIN_ANSWER_SIZE];
  FTransport->RecvExact(buf, sizeof buf, Timeout);
  TVQLoginAnswer a = DecodeVQLoginAnswer(buf);
  if (a.StructID != VQ_LOGIN_ANSWER) throw EVQCException("can't login to VQ server: Bad answer", -5);
  FClientID = a.ClientID;
  // A negative ID is a refusal. An accepted one is stamped on every value record sent later.
  if (a.ClientID < 0) throw EVQCException("can't login to VQ server: Bad registration", -5);
  FServerVersion = a.ServerVersion();
  Log(LOG_INFO, StrFmt("connected to VQServer(%u.%u), ID=%d", a.VersionHigh, a.VersionLow, a.ClientID));
  if (SetClock) {
    if (IsServerTimeValid(a.ServerTime))
      ServerTimeMoved(a.ServerTime, true);
    else
      Log(LOG_ERR, kBadServerTime);
  }
  FCheckTick = MonoMs();
  FStatus.LoggedIn = true;
  FStatus.LastError = 0;
  // Taken after the clock was set, so it is already in the new time; this is why ServerTimeMoved
  // leaves LoginTime alone at login.
  FStatus.LoginTime = Now();
  // A check left unanswered on the previous connection is forgotten; still pending, it would end
  // this one with code -7.
  FCheckPending = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    for (bool& f : FRelogFlags) f = true;
  }
  FTransport->Purge();
}

// The server's time T becomes the system time: every line is told of the
// move; at login a move of more than a minute also sets the hardware clock.
// When the system refuses the time nothing moved: the refusal is logged and
// nothing else changes.
void TVQClient::ServerTimeMoved(TDateTime T, bool AtLogin) {
  // Must be computed before the clock is set, as the difference is gone afterwards. The unit is
  // days: 30 s ahead gives about 0.000347.
  double d = T - Now();
  if (int err = SetSystemClock(T)) {
    Log(LOG_ERR, std::string("can't set system time: ") + std::strerror(err));
    return;
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    // Added up, so a line that has not yet taken an earlier move still moves
    // its devices by the whole distance.
    for (double& s : FClockShifts) s += d;
    FClockSynchronised = true;
  }
  // Moved along with the clock so that the time since login stays right: login 10:00, now 10:30,
  // moved by 5 min gives 10:05 and 10:35, still 30 min.
  if (!AtLogin) FStatus.LoginTime += d;
  if (AtLogin) {
    Log(LOG_INFO, "system time adjusted, now:" + DateTimeText(T));
    // 1.0 / 1440.0 of a day is one minute, in either direction: a move of 90 s (about 0.00104)
    // runs the command, one of 30 s does not.
    if (!HWClockCommand.empty() && std::fabs(d) > 1.0 / 1440.0) {
      int r = FRunner->Run(HWClockCommand);
      Log(LOG_INFO, StrFmt("BIOS clock adjusted:'%s' result=%d", HWClockCommand.c_str(), r));
    }
  }
}

void TVQClient::Cycle() {
  // What is queued from here on signals again and ends this cycle's wait.
  TakeWake();
  SendDeviceStat();
  SendQueuedValues();
  ReceiveOne();
  uint64_t now = MonoMs();
  // The interval is in minutes and 0 turns the check off; 8 gives 480000 ms since the login or the
  // last request.
  if (CheckInterval > 0 && Distance(FCheckTick, now) > static_cast<uint64_t>(CheckInterval) * 60000u) {
    const uint8_t check = VQ_CHECK;
    try {
      SendRaw(&check, 1);
    } catch (const ESocketError& e) {
      // Rethrown so that the status shows the link's own code -6 instead of the socket's.
      throw EVQCException("send check connections failure: " + e.Message(), -6);
    }
    FCheckTick = now;
    FCheckPending = true;
  }
  // On a connection only VQ_CHECK_ANSWER clears the pending flag; other records from the server do
  // not count as an answer.
  if (FCheckPending && Distance(FCheckTick, MonoMs()) > static_cast<uint64_t>(VQ_CHECK_ANSWER_MS))
    throw EVQCException("check connections failure: server not answer", -7);
}

void TVQClient::SendDeviceStat() {
  std::array<uint8_t, VQ_DEVICE_STAT_SIZE> rec;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (!FStatPending) return;
    rec = FDeviceStat;
  }
  // The type byte is set in the local copy, after the lock is released.
  rec[0] = VQ_DEVICE_STAT;
  SendRaw(rec.data(), rec.size());
  Log(LOG_INFO, "DeviceStat send successfully");
  std::lock_guard<std::mutex> g(FLock);
  // Cleared only after the send: if SendRaw throws, the record stays pending and goes out after
  // the next login.
  FStatPending = false;
}

void TVQClient::SendQueuedValues() {
  size_t left;
  {
    std::lock_guard<std::mutex> g(FLock);
    // The fixed count also keeps steady pushing from holding the cycle here, away from receiving.
    // With 20 queued the loop sends blocks of 8, 8 and 4.
    left = FDataQueue.size();  // what is queued now; later pushes wait for the next cycle
  }
  uint8_t block[VQ_DATA_SIZE * VQ_BATCH_MAX];
  while (left > 0) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> g(FLock);
      while (n < VQ_BATCH_MAX && n < left && !FDataQueue.empty()) {
        TVQData rec = FDataQueue.front();
        FDataQueue.pop_front();
        rec.StructID = VQ_DATA;
        // Stamped when sent, not when queued, so values that waited through a reconnect carry the
        // ID of the current login.
        rec.ClientID = FClientID;
        TVQDataBytes b = EncodeVQData(rec);
        std::copy(b.begin(), b.end(), block + n * VQ_DATA_SIZE);
        ++n;
      }
    }
    if (n == 0) return;
    left -= n;
    try {
      SendRaw(block, n * VQ_DATA_SIZE);
    } catch (...) {
      std::lock_guard<std::mutex> g(FLock);
      FLost += static_cast<int32_t>(n);  // taken out and not sent
      // Only the block in hand is lost; records still in FDataQueue wait for the next connection.
      throw;
    }
  }
}

void TVQClient::ReceiveOne() {
  // A terminate request whose wake this cycle took already skips the wait.
  if (Terminated() || !FTransport->WaitReadable(ReceiveWaitMs, FWake)) return;
  uint8_t buf[VQ_CONTROL_SIZE];
  // The first byte tells the type and so the length; each case then reads the rest. The buffer has
  // the size of a control record, so any type handled here must fit into it.
  FTransport->RecvExact(buf, 1, Timeout);
  switch (buf[0]) {
    case VQ_CONTROL: {
      FTransport->RecvExact(buf + 1, VQ_CONTROL_SIZE - 1, Timeout);
      TVQControl rec = DecodeVQControl(buf);
      std::lock_guard<std::mutex> g(FLock);
      for (int i = 0; i < FLineCount; ++i) {
        // Each line gets its own copy, and a full queue loses only that line's copy. With three
        // full queues one control adds 3 to FLost.
        if (FControlQueues[i].size() >= VQ_CONTROL_QUEUE_MAX)
          ++FLost;
        else
          FControlQueues[i].push_back(rec);
      }
      break;
    }
    case VQ_TIME: {
      FTransport->RecvExact(buf + 1, VQ_TIME_SIZE - 1, Timeout);
      TDateTime t = DecodeVQTime(buf);
      if (!IsServerTimeValid(t)) {
        Log(LOG_ERR, kBadServerTime);
        break;
      }
      Log(LOG_INFO, "received new datetime, now:" + FormatDateTime("dd-mm-yy hh:nn:ss", t));
      // Without SetClock a new server time is only logged.
      if (SetClock) ServerTimeMoved(t, false);
      break;
    }
    case VQ_NOTICE:
      FTransport->RecvExact(buf + 1, VQ_NOTICE_SIZE - 1, Timeout);
      Log(LOG_INFO, "structure of channels somewhere was changed");
      break;
    case VQ_CHECK_ANSWER:
      FTransport->RecvExact(buf + 1, VQ_CHECK_ANSWER_SIZE - 1, Timeout);
      if (FCheckPending) {
        Log(LOG_INFO, StrFmt("check connection successfully, server response: %u ms",
                             static_cast<unsigned>(Distance(FCheckTick, MonoMs()))));
        ++FStatus.Checks;
        FCheckPending = false;
      }
      break;
    default:
      // The length of an unknown structure is unknown too, so the start of the next record cannot
      // be found in what has arrived.
      FTransport->Purge();
      Log(LOG_ERR, StrFmt("received unknown structure, StructID=%u, all data purged", buf[0]));
      break;
  }
}

// ---- configuration upload ----------------------------------------------

bool TVQClient::AskNode(uint16_t A1, uint16_t A2, uint16_t A3) {
  auto rec = EncodeVQElementCheck(A1, A2, A3, 0);
  uint8_t answer[VQ_ELEMENT_ANSWER_SIZE];
  try {
    SendRaw(rec.data(), rec.size());
    // The next bytes on the stream are taken as the answer to this request, so questions must be
    // asked one at a time and not while Cycle is receiving.
    FTransport->RecvExact(answer, sizeof answer, Timeout);
  } catch (const ESocketError& e) {
    throw EVQCException("can't check element of configurations : " + e.Message(), -6);
  }
  return ElementExists(answer);
}

void TVQClient::SendParent(uint16_t A1, uint16_t A2, uint16_t A3) {
  auto rec = EncodeVQParentElement(A1, A2, A3);
  // Nothing was encoded, so nothing is sent; waiting for an answer would then be in vain.
  if (rec.empty()) return;
  SendRaw(rec.data(), rec.size());
  uint8_t answer[VQ_ELEMENT_ANSWER_SIZE];
  // The content is not looked at, but the answer must be taken off the stream: left there, its
  // first byte would be read as the type of the next record.
  FTransport->RecvExact(answer, sizeof answer, Timeout);
  ++FStatus.StructsSent;
}

void TVQClient::SendNode(const TVQNode& Node) {
  auto rec = EncodeVQElement(Node.A1, Node.A2, Node.A3, Node.A4, Node.Kind, Node.Name.data());
  if (rec.empty()) return;
  SendRaw(rec.data(), rec.size());
  uint8_t answer[VQ_ELEMENT_ANSWER_SIZE];
  FTransport->RecvExact(answer, sizeof answer, Timeout);
  ++FStatus.StructsSent;
}

void TVQClient::UploadConfig() {
  try {
    for (int line = 0; line < FLineCount; ++line) {
      std::vector<TVQNode> nodes;
      ReadLineNodes(line, nodes);
      for (const TVQNode& n : nodes) {
        if (FServerVersion >= 0x0311 && !AskNode(n.A1, n.A2, n.A3)) {
          SendParent(n.A1, n.A2, n.A3);
          if (!AskNode(n.A1, n.A2, 0)) {
            SendParent(n.A1, n.A2, 0);
            if (!AskNode(n.A1, 0, 0)) SendParent(n.A1, 0, 0);
          }
        }
        SendNode(n);
      }
    }
  } catch (const ESocketError& e) {
    throw EVQCException("send configurations failure: " + e.Message(), -6);
  }
  Log(LOG_INFO, StrFmt("send channels configuration successfully, total structs:%d", FStatus.StructsSent));
  // Cleared only after the whole tree went out; a failure on the way leaves it set, and the next
  // login starts again from the first line.
  SendConfig = false;
}

// ---- failure road ------------------------------------------------------

void TVQClient::FailureRoad(const std::string& Msg, int32_t Code) {
  FStatus.LastError = Code;
  Log(LOG_ERR, StrFmt("VQClient:%s, code:%d", Msg.c_str(), Code));
  // After a failed connect there is nothing to close; the road then only logs, waits and counts.
  if (FStatus.Connected) {
    FTransport->Close();
    FStatus.Connected = false;
    FStatus.LoggedIn = false;
  }
  // Keeps a server that refuses at once from causing a tight loop of attempts and log lines.
  Pause(VQ_RECONNECT_MS);
  ++FStatus.Errors;
}

void TVQClient::RefreshStatus() {
  if (FStatus.Connected) {
    FStatus.BytesSent = static_cast<int32_t>(FTransport->BytesSent());
    FStatus.BytesReceived = static_cast<int32_t>(FTransport->BytesReceived());
  } else {
    FStatus.BytesSent = 0;
    FStatus.BytesReceived = 0;
  }
  // FStatus belongs to the link thread and needs no lock; FLost is also raised by PushData in
  // other threads, so it is copied under FLock.
  std::lock_guard<std::mutex> g(FLock);
  FStatus.Lost = FLost;
}

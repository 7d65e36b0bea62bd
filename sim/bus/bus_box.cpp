#include "sim/bus/bus_box.h"

uint8_t BusSum(const uint8_t* Buf, int Len) {
  unsigned s = 0;
  for (int i = 0; i < Len; ++i) s += Buf[i];
  return static_cast<uint8_t>(s & 0xFF);
}

// ---- units ----

bool TSimBusUnit::Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  if (Silent) return false;
  if (OnRequest) return OnRequest(Data, Cmd, Ans1, Ans2);
  auto it = FTable.find(static_cast<uint16_t>(Data << 8 | Cmd));
  if (it == FTable.end()) return false;
  Ans1 = it->second.first;
  Ans2 = it->second.second;
  return true;
}

bool TSimBusUnit::AnswerFast(uint8_t Cmd, const std::vector<uint8_t>& Data, std::vector<uint8_t>& Reply) {
  if (Silent) return false;
  if (OnFast) return OnFast(Cmd, Data, Reply);
  Reply = Data;
  return true;
}

void TSimBusUnit::Set(uint8_t Data, uint8_t Cmd, uint8_t Ans1, uint8_t Ans2) {
  FTable[static_cast<uint16_t>(Data << 8 | Cmd)] = {Ans1, Ans2};
}

// ---- box settings ----

TSimBusUnit& TSimBusBox::AddUnit(uint8_t Addr) {
  std::lock_guard<std::mutex> g(FLock);
  auto& u = FUnits[Addr];
  u = std::make_unique<TSimBusUnit>();
  return *u;
}

TSimBusUnit& TSimBusBox::AddUnit(uint8_t Addr, std::unique_ptr<TSimBusUnit> Unit) {
  std::lock_guard<std::mutex> g(FLock);
  auto& u = FUnits[Addr];
  u = std::move(Unit);
  return *u;
}

TSimBusUnit* TSimBusBox::FindUnit(uint8_t Addr) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FUnits.find(Addr);
  return it == FUnits.end() ? nullptr : it->second.get();
}

void TSimBusBox::RemoveUnit(uint8_t Addr) {
  std::lock_guard<std::mutex> g(FLock);
  FUnits.erase(Addr);
}

uint8_t TSimBusBox::Register(uint8_t R) const {
  std::lock_guard<std::mutex> g(FLock);
  return FRegs[R];
}

void TSimBusBox::SetRegister(uint8_t R, uint8_t V) {
  std::lock_guard<std::mutex> g(FLock);
  FRegs[R] = V;
}

void TSimBusBox::SetVersion(uint16_t V) {
  std::lock_guard<std::mutex> g(FLock);
  FVersion = V;
}

void TSimBusBox::SetBoxStatus(uint8_t S) {
  std::lock_guard<std::mutex> g(FLock);
  FBoxStatus = S;
}

void TSimBusBox::SetMeasure(int Index, uint8_t V) {
  std::lock_guard<std::mutex> g(FLock);
  FMeasure[Index & 3] = V;
}

void TSimBusBox::SetLineStatus(uint8_t V) {
  std::lock_guard<std::mutex> g(FLock);
  FLineStatus = V;
}

int TSimBusBox::Level() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLevel;
}

void TSimBusBox::SetBoxAddress(uint8_t A) {
  std::lock_guard<std::mutex> g(FLock);
  FBoxAddress = A;
}

void TSimBusBox::SetAnswerStatus(uint8_t S) {
  std::lock_guard<std::mutex> g(FLock);
  FAnswerStatus = S;
}

void TSimBusBox::SetAudio(bool On) {
  std::lock_guard<std::mutex> g(FLock);
  FAudio = On;
}

void TSimBusBox::Inject(TBusFault Kind, int Param, int Param2, int Times) {
  std::lock_guard<std::mutex> g(FLock);
  FFaults.push_back({Kind, Param, Param2, Times});
}

void TSimBusBox::ClearFaults() {
  std::lock_guard<std::mutex> g(FLock);
  FFaults.clear();
}

std::vector<std::vector<uint8_t>> TSimBusBox::Requests() const {
  std::lock_guard<std::mutex> g(FLock);
  return FRequests;
}

void TSimBusBox::ClearRequests() {
  std::lock_guard<std::mutex> g(FLock);
  FRequests.clear();
}

void TSimBusBox::SetRecording(bool On) {
  std::lock_guard<std::mutex> g(FLock);
  FRecording = On;
}

bool TSimBusBox::TakeFault(TFault& F) {
  if (FFaults.empty()) return false;
  F = FFaults.front();
  if (FFaults.front().Times > 0 && --FFaults.front().Times == 0) FFaults.pop_front();
  return true;
}

// ---- answering ----

bool TSimBusBox::BoxAnswer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  switch (Cmd) {
    case 0xF8:  // version
      Ans1 = static_cast<uint8_t>(FVersion & 0xFF);
      Ans2 = static_cast<uint8_t>(FVersion >> 8);
      return true;
    case 0xFF:  // status
      Ans1 = 0;
      Ans2 = FBoxStatus;
      return true;
    case 0x64:  // select and read a register
      FSelected = Data;
      Ans1 = Data;
      Ans2 = FRegs[Data];
      return true;
    case 0x65:  // write the selected register
      FRegs[FSelected] = Data;
      Ans1 = FSelected;
      Ans2 = Data;
      return true;
    case 0x0A:  // measurements
      Ans1 = 0;
      Ans2 = FMeasure[Data & 3];
      return true;
    case 0x02:  // line status
      Ans1 = FLineStatus;
      Ans2 = 0;
      return true;
    case 0x05:  // signal level
      FLevel = Data;
      Ans1 = Data;
      Ans2 = 0;
      return true;
    default:
      return false;
  }
}

bool TSimBusBox::UnitAnswer(uint8_t Addr, uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  auto it = FUnits.find(Addr);
  if (it != FUnits.end()) return it->second->Answer(Data, Cmd, Ans1, Ans2);
  if (Addr == 0 || Addr == FBoxAddress) return BoxAnswer(Data, Cmd, Ans1, Ans2);
  return false;
}

std::vector<TBusChunk> TSimBusBox::HandleFrame(const uint8_t* Req, int Len) {
  std::lock_guard<std::mutex> g(FLock);
  return Answer(Req, Len);
}

std::vector<TBusChunk> TSimBusBox::FeedStream(const uint8_t* Buf, int Len) {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TBusChunk> out;
  FStream.insert(FStream.end(), Buf, Buf + Len);
  for (;;) {
    size_t need;
    if (!FFramed) {
      need = 3;
    } else {
      while (!FStream.empty() && FStream[0] != 0x1B) FStream.erase(FStream.begin());  // out of step
      if (FStream.size() < 2) break;
      if (FStream[1] == 0x03) {
        need = 8;
      } else if (FStream[1] == 0x04) {
        if (FStream.size() < 6) break;
        need = FStream[5] + 7u;
      } else {
        FStream.erase(FStream.begin());
        continue;
      }
    }
    if (FStream.size() < need) break;
    auto part = Answer(FStream.data(), static_cast<int>(need));
    out.insert(out.end(), part.begin(), part.end());
    FStream.erase(FStream.begin(), FStream.begin() + static_cast<long>(need));
  }
  return out;
}

std::vector<TBusChunk> TSimBusBox::Answer(const uint8_t* Req, int Len) {
  if (FRecording) FRequests.emplace_back(Req, Req + Len);
  TFault f{TBusFault::Drop, 0, 0, 0};
  bool fault = TakeFault(f);
  if (fault && f.Kind == TBusFault::Drop) return {};

  std::vector<uint8_t> frame;
  uint8_t stale = 0;
  if (!FFramed) {
    if (Len != 3) return {};
    uint8_t a1 = 0, a2 = 0;
    if (!UnitAnswer(Req[0], Req[1], Req[2], a1, a2)) return {};  // silence on the plain line
    frame = {a1, a2};
  } else {
    // the box ignores a request whose check byte is wrong
    if (Len < 8 || Req[0] != 0x1B || BusSum(Req + 1, Len - 2) != Req[Len - 1]) return {};
    const uint8_t structId = Req[1], seq = Req[2], addr = Req[3], cmd = Req[4];
    const uint8_t reqCheck = Req[Len - 1];
    uint8_t status = 0;
    if (fault && f.Kind == TBusFault::ErrorAnswer) {
      frame = {0x1B, 0x00, seq, static_cast<uint8_t>(f.Param), 0x00};
    } else if (structId == 0x03) {
      uint8_t a1 = 0, a2 = 0;
      if (UnitAnswer(addr, Req[5], cmd, a1, a2)) status = FAnswerStatus;
      frame = {0x1B, 0x03, seq, addr, cmd, a1, a2, status, 0};
    } else {
      std::vector<uint8_t> data(Req + 6, Req + 6 + Req[5]), reply;
      auto it = FUnits.find(addr);
      if (it != FUnits.end() && it->second->AnswerFast(cmd, data, reply)) status = FAnswerStatus;
      if (reply.size() > 59) reply.resize(59);
      if (status == 0) reply.clear();
      frame = {0x1B, 0x04, seq, addr, cmd, static_cast<uint8_t>(reply.size())};
      frame.insert(frame.end(), reply.begin(), reply.end());
      frame.push_back(status);
      frame.push_back(0);
    }
    if (frame[1] != 0x00) {
      uint8_t& st = frame[frame.size() - 2];
      if (st != 0 && FAudio) st |= 0x08;
      if (fault && f.Kind == TBusFault::Status) st = static_cast<uint8_t>(f.Param);
      if (fault && f.Kind == TBusFault::WrongStruct) frame[1] = static_cast<uint8_t>(f.Param ? f.Param : 0x05);
      if (fault && f.Kind == TBusFault::StaleSeq) frame[2] = static_cast<uint8_t>(seq - 1);
      if (fault && f.Kind == TBusFault::WrongEsc) frame[0] = 0x1C;
      uint8_t& check = frame.back();
      check = static_cast<uint8_t>(BusSum(frame.data() + 1, static_cast<int>(frame.size()) - 2) + reqCheck);
      if (fault && f.Kind == TBusFault::BadCheck) check = static_cast<uint8_t>(check + 1);
      if (fault && f.Kind == TBusFault::LateAnswer) {
        stale = 1;
      }
    }
    if (stale) {
      std::vector<uint8_t> old = frame;
      old[2] = static_cast<uint8_t>(seq - 1);
      old.back() = static_cast<uint8_t>(BusSum(old.data() + 1, static_cast<int>(old.size()) - 2) + reqCheck);
      std::vector<TBusChunk> out;
      out.push_back({old, 0, false});
      out.push_back({frame, 0, false});
      return out;
    }
  }
  if (fault && f.Kind == TBusFault::Extra) frame.insert(frame.end(), static_cast<size_t>(f.Param), 0xEE);
  if (fault && f.Kind == TBusFault::Short && f.Param < static_cast<int>(frame.size()))
    frame.resize(static_cast<size_t>(f.Param));
  std::vector<TBusChunk> out;
  if (fault && f.Kind == TBusFault::Split && f.Param > 0 && f.Param < static_cast<int>(frame.size())) {
    out.push_back({std::vector<uint8_t>(frame.begin(), frame.begin() + f.Param), 0, false});
    out.push_back({std::vector<uint8_t>(frame.begin() + f.Param, frame.end()), f.Param2, false});
    return out;
  }
  out.push_back({frame, fault && f.Kind == TBusFault::Delay ? f.Param : 0, fault && f.Kind == TBusFault::Marked});
  return out;
}

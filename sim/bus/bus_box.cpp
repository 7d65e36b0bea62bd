/*
 * Plays the bus box and its units for the plain and the framed protocol. RequestEnd cuts incoming
 * bytes into requests; Answer passes each to a unit or to the box's own register model and builds
 * the reply, which in framed mode is closed by Seal. Units and settings sit in the box object: the
 * setters and Command take Hold before touching them, while the protocol methods take no lock
 * themselves. The position and fault methods work on framed answers only and refuse anything else.
 */
#include "sim/bus/bus_box.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "sim/models.h"

// Adds in a wider type and keeps the low 8 bits, so FFh + 02h gives 01h; a Len of 0 gives 0.
uint8_t BusSum(const uint8_t* Buf, int Len) {
  unsigned s = 0;
  for (int i = 0; i < Len; ++i) s += Buf[i];
  return static_cast<uint8_t>(s & 0xFF);
}

// ---- units ----

bool TSimBusUnit::Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  // Silent wins over a script, and a script wins over the table: once OnRequest is set, entries
  // made with Set are not looked at.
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
  // The key holds the data in the high byte and the command in the low one: data FFh, command F8h
  // is FFF8h. A second Set for the same pair replaces the first.
  FTable[static_cast<uint16_t>(Data << 8 | Cmd)] = {Ans1, Ans2};
}

// ---- box settings ----

TSimBusUnit& TSimBusBox::AddUnit(uint8_t Addr) { return AddUnit(Addr, std::make_unique<TSimBusUnit>()); }

TSimBusUnit& TSimBusBox::AddUnit(uint8_t Addr, std::unique_ptr<TSimBusUnit> Unit) {
  auto g = Hold();
  auto& u = FUnits[Addr];
  // Replacing a unit destroys the old one, so references and pointers to it from AddUnit or
  // FindUnit end here.
  u = std::move(Unit);
  return *u;
}

TSimBusUnit* TSimBusBox::FindUnit(uint8_t Addr) {
  auto g = Hold();
  auto it = FUnits.find(Addr);
  return it == FUnits.end() ? nullptr : it->second.get();
}

void TSimBusBox::RemoveUnit(uint8_t Addr) {
  auto g = Hold();
  FUnits.erase(Addr);
}

uint8_t TSimBusBox::Register(uint8_t R) const {
  auto g = Hold();
  return FRegs[R];
}

void TSimBusBox::SetRegister(uint8_t R, uint8_t V) {
  auto g = Hold();
  FRegs[R] = V;
}

void TSimBusBox::SetVersion(uint16_t V) {
  auto g = Hold();
  FVersion = V;
}

void TSimBusBox::SetBoxStatus(uint8_t S) {
  auto g = Hold();
  FBoxStatus = S;
}

void TSimBusBox::SetMeasure(int Index, uint8_t V) {
  auto g = Hold();
  // The mask keeps the index within the four values: 5 lands on 1.
  FMeasure[Index & 3] = V;
}

void TSimBusBox::SetLineStatus(uint8_t V) {
  auto g = Hold();
  FLineStatus = V;
}

int TSimBusBox::Level() const {
  auto g = Hold();
  return FLevel;
}

void TSimBusBox::SetBoxAddress(uint8_t A) {
  auto g = Hold();
  FBoxAddress = A;
}

void TSimBusBox::SetAnswerStatus(uint8_t S) {
  auto g = Hold();
  FAnswerStatus = S;
}

void TSimBusBox::SetAudio(bool On) {
  auto g = Hold();
  FAudio = On;
}

int TSimBusBox::ModelFault(const std::string& Name) const {
  if (Name == "wrongesc") return FaultWrongEsc;
  if (Name == "wrongstruct") return FaultWrongStruct;
  if (Name == "status") return FaultStatus;
  return -1;
}

std::string TSimBusBox::Command(const std::string& Line) {
  std::istringstream ss(Line);
  std::string word, hex;
  int addr = -1;
  ss >> word;
  if (word != "key") return "";
  ss >> addr >> hex;
  std::array<uint8_t, 8> key{};
  // Exactly 16 digits make the 8 key bytes; a missing word or an address outside 0 to 255 is
  // refused before any digit is converted.
  bool good = !ss.fail() && addr >= 0 && addr <= 255 && hex.size() == 16;
  for (size_t i = 0; good && i < key.size(); ++i) {
    char* end = nullptr;
    const std::string pair = hex.substr(2 * i, 2);
    key[i] = static_cast<uint8_t>(std::strtoul(pair.c_str(), &end, 16));
    // strtoul would take a leading sign or blank, as in "+1", so the first character is checked on
    // its own; the end pointer catches a bad second one.
    good = *end == '\0' && std::isxdigit(static_cast<unsigned char>(pair[0])) != 0;
  }
  if (!good) return "error bad key command " + Line;
  // Held until the key is presented, so that the unit cannot be removed in between. FindUnit calls
  // Hold again, which therefore has to allow nesting in one thread.
  auto hold = Hold();
  TSimBusUnit* unit = FindUnit(static_cast<uint8_t>(addr));
  if (unit == nullptr || !unit->PresentKey(key)) return "error no key reader at " + std::to_string(addr);
  return "ok";
}

// ---- the protocol ----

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
      // The selection outlasts this request: a later 65h writes to it, and register 0 is selected
      // at the start. An 8-bit index cannot leave the 256 registers.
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
    default: return false;
  }
}

bool TSimBusBox::UnitAnswer(uint8_t Addr, uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  auto it = FUnits.find(Addr);
  // A unit is looked up first, so one added at address 0 or at the box address hides the box, even
  // when that unit stays silent.
  if (it != FUnits.end()) return it->second->Answer(Data, Cmd, Ans1, Ans2);
  if (Addr == 0 || Addr == FBoxAddress) return BoxAnswer(Data, Cmd, Ans1, Ans2);
  return false;
}

// Tells where the next request ends in the pending bytes. The plain protocol has no marks, so
// every 3 bytes are a request. In framed mode P must not be empty, since its first byte is read at
// once.
TSimCut TSimBusBox::RequestEnd(const TSimBytes& P) {
  if (!FFramed) return P.size() < 3 ? TSimCut::NeedMore() : TSimCut::Request(3);
  if (P[0] != 0x1B) {  // out of step: up to the next ESC
    size_t n = 1;
    while (n < P.size() && P[n] != 0x1B) ++n;
    return TSimCut::Noise(n);
  }
  if (P.size() < 2) return TSimCut::NeedMore();
  if (P[1] == 0x03) return TSimCut::Request(8);  // the cutter waits for the whole of it
  // Only the ESC is dropped, because the next byte may itself be the ESC of a real request, as in
  // 1B 1B 03.
  if (P[1] != 0x04) return TSimCut::Noise(1);
  if (P.size() < 6) return TSimCut::NeedMore();
  // Six bytes of header, the data and the check byte: a length of 10 makes 17 bytes.
  return TSimCut::Request(P[5] + 7u);
}

bool TSimBusBox::ValidRequest(const TSimBytes& Req) const {
  // the box ignores a request whose check byte is wrong
  return FFramed && Req.size() >= 8 && Req[0] == 0x1B &&
         BusSum(Req.data() + 1, static_cast<int>(Req.size()) - 2) == Req.back();
}

TSimAnswer TSimBusBox::Answer(const TSimBytes& Req) {
  TSimAnswer a;
  if (!FFramed) {
    uint8_t a1 = 0, a2 = 0;
    // silence on the plain line
    if (Req.size() == 3 && UnitAnswer(Req[0], Req[1], Req[2], a1, a2)) a.Frame = {a1, a2};
    return a;
  }
  if (!ValidRequest(Req)) return a;
  const uint8_t structId = Req[1], seq = Req[2], addr = Req[3], cmd = Req[4];
  uint8_t status = 0;
  TSimBytes& frame = a.Frame;
  if (structId == 0x03) {
    uint8_t a1 = 0, a2 = 0;
    // A silent unit still gets a framed answer here; its status of 0 tells that nobody answered.
    if (UnitAnswer(addr, Req[5], cmd, a1, a2)) status = FAnswerStatus;
    frame = {0x1B, 0x03, seq, addr, cmd, a1, a2, status, 0};
  } else {
    if (structId != 0x04 || Req.size() != Req[5] + 7u) return a;
    std::vector<uint8_t> data(Req.begin() + 6, Req.begin() + 6 + Req[5]), reply;
    // Fast blocks go to units alone; the box's own registers are not asked, so its address without
    // a unit yields status 0.
    auto it = FUnits.find(addr);
    if (it != FUnits.end() && it->second->AnswerFast(cmd, data, reply)) status = FAnswerStatus;
    if (reply.size() > 59) reply.resize(59);
    // Must come before the frame is built, as the length byte is taken from the reply.
    if (status == 0) reply.clear();
    frame = {0x1B, 0x04, seq, addr, cmd, static_cast<uint8_t>(reply.size())};
    frame.insert(frame.end(), reply.begin(), reply.end());
    frame.push_back(status);
    frame.push_back(0);
  }
  uint8_t& st = frame[frame.size() - 2];
  // The audio bit marks answered requests only: 80h becomes 88h, while 0 stays 0. It has to be set
  // before Seal, whose sum covers the status byte.
  if (st != 0 && FAudio) st |= 0x08;
  Seal(frame, Req);
  return a;
}

TSimBytes TSimBusBox::ErrorAnswer(const TSimBytes& Req, int Code) {
  if (!ValidRequest(Req)) return {};
  // Five bytes with StructID 0 fail IsFramedAnswer, so Seal and ApplyFault leave this answer as it
  // is.
  return {0x1B, 0x00, Req[2], static_cast<uint8_t>(Code), 0x00};
}

int TSimBusBox::CheckAt(const TSimBytes& Frame) const {
  return IsFramedAnswer(Frame) ? static_cast<int>(Frame.size()) - 1 : -1;
}

int TSimBusBox::AddressAt(const TSimBytes& Frame) const { return IsFramedAnswer(Frame) ? 3 : -1; }

int TSimBusBox::SequenceAt(const TSimBytes& Frame) const { return IsFramedAnswer(Frame) ? 2 : -1; }

void TSimBusBox::Seal(TSimBytes& Frame, const TSimBytes& Req) const {
  if (!IsFramedAnswer(Frame) || Req.empty()) return;
  // The sum skips the ESC and the check byte itself, then adds the request's check byte. For
  // request 1B 03 01 00 F8 FF 00 FB, the answer 1B 03 01 00 F8 02 03 80 sums to 81h, and 81h + FBh
  // gives the check 7Ch.
  Frame.back() = static_cast<uint8_t>(BusSum(Frame.data() + 1, static_cast<int>(Frame.size()) - 2) + Req.back());
}

bool TSimBusBox::ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes&) {
  if (!IsFramedAnswer(Frame)) return false;
  // One byte is changed and the check byte is left alone.
  switch (Fault.Code) {
    case FaultWrongEsc: Frame[0] = 0x1C; return true;
    case FaultWrongStruct: Frame[1] = static_cast<uint8_t>(Fault.Param ? Fault.Param : 0x05); return true;
    case FaultStatus: Frame[Frame.size() - 2] = static_cast<uint8_t>(Fault.Param); return true;
    default: return false;
  }
}

// A const at namespace scope is local to its file unless declared extern, so the word is needed
// here.
extern const TSimModelInfo SimBusModel = {"bus", TSimFrontKind::Udp, MakeSimModel<TSimBusBox, true>,
                                          "bus box, framed protocol (the Ethernet box)"};
extern const TSimModelInfo SimBusPlainModel = {"bus-plain", TSimFrontKind::Pty, MakeSimModel<TSimBusBox, false>,
                                               "bus box, plain protocol (the serial box)"};

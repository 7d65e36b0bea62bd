/*
 * Answers Modbus requests in RTU or ASCII framing, for one slave or for several on one line.
 * RequestEnd cuts a request from the byte stream, Pdu checks it and strips the framing, Reply
 * builds an answer PDU from the register maps, and Unecho and then Frame turn it into wire bytes.
 * TSimModbusLine finds the slave by address and hands the request on, so the line and its slaves
 * must share one framing. The setters and the line's calls into a slave take Hold, as values may
 * change while requests are served. The SimWords functions turn numbers into register values.
 */
#include "sim/line/modbus_slave.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/line/crc16.h"
#include "sim/models.h"

namespace {

// Two's complement of the byte sum, so summing the bytes together with their LRC gives 0, which
// Pdu relies on. For 01h 41h the sum is 42h and the LRC BEh.
uint8_t Lrc(const TSimBytes& B, size_t Len) {
  uint8_t sum = 0;
  for (size_t i = 0; i < Len; ++i) sum = static_cast<uint8_t>(sum + B[i]);
  return static_cast<uint8_t>(-sum);
}

// Takes upper-case digits only; a lower-case one gives -1 and makes Pdu treat the request as
// damaged.
int Hex(uint8_t C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

const char* const Digits = "0123456789ABCDEF";

}  // namespace

void TSimModbusSlave::SetAddress(uint8_t Address) {
  auto g = Hold();
  FAddress = Address;
}

void TSimModbusSlave::SetASCII(bool On) {
  auto g = Hold();
  FASCII = On;
}

// Overwrites registers already set and keeps the others; the 16-bit number wraps from 65535 to 0.
void TSimModbusSlave::SetHolding(uint16_t Reg, const std::vector<uint16_t>& Values) {
  auto g = Hold();
  for (uint16_t v : Values) FHolding[Reg++] = v;
}

void TSimModbusSlave::SetInput(uint16_t Reg, const std::vector<uint16_t>& Values) {
  auto g = Hold();
  for (uint16_t v : Values) FInput[Reg++] = v;
}

void TSimModbusSlave::SetDiscrete(uint16_t Reg, const std::vector<bool>& Values) {
  auto g = Hold();
  for (bool v : Values) FDiscrete[Reg++] = v;
}

void TSimModbusSlave::SetUserAnswer(const TSimBytes& Data) {
  auto g = Hold();
  FUser = Data;
}

// The flag, not the data, turns function 11h on, so an empty identification is answered too.
void TSimModbusSlave::SetSlaveId(const TSimBytes& Data) {
  auto g = Hold();
  FSlaveId = Data;
  FHasSlaveId = true;
}

// Reads the first two bytes unchecked; Reply has made sure they are there.
TSimBytes TSimModbusSlave::UserReply(const TSimBytes& Pdu) {
  TSimBytes a = SimFrame({Pdu[0], Pdu[1]}, FUser);
  return a;
}

// Reply comes here with the lock held, so Hold must let the same thread in again.
TSimBytes TSimModbusSlave::Frame(const TSimBytes& Pdu) const {
  auto g = Hold();
  TSimBytes f = Pdu;
  if (!FASCII) {
    const uint16_t crc = SimCrc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
  }
  // The LRC covers the binary bytes, before they become digits: 01h 41h goes out as :0141BE, then
  // CR LF.
  f.push_back(Lrc(f, f.size()));
  TSimBytes text = {':'};
  for (uint8_t b : f) {
    text.push_back(static_cast<uint8_t>(Digits[b >> 4]));
    text.push_back(static_cast<uint8_t>(Digits[b & 15]));
  }
  text.push_back('\r');
  text.push_back('\n');
  return text;
}

// Needs at least one pending byte, as ASCII framing looks at the first one unasked.
TSimCut TSimModbusSlave::RequestEnd(const TSimBytes& Pending) {
  if (FASCII) {
    // Drops one byte at a time until a colon leads the stream.
    if (Pending[0] != ':') return TSimCut::Noise(1);
    for (size_t i = 1; i + 1 < Pending.size(); ++i)
      if (Pending[i] == '\r' && Pending[i + 1] == '\n') return TSimCut::Request(i + 2);
    // A text that grows past 513 characters without CR LF is thrown away whole, so the buffer
    // can't grow without end.
    return Pending.size() > 513 ? TSimCut::Noise(Pending.size()) : TSimCut::NeedMore();
  }
  if (Pending.size() < 2) return TSimCut::NeedMore();
  // Functions 1 to 6 are framed alike: address, function, two words and the CRC make 8 bytes.
  // Reply still refuses 1, 5 and 6.
  if (Pending[1] >= 1 && Pending[1] <= 6) return Pending.size() < 8 ? TSimCut::NeedMore() : TSimCut::Request(8);
  size_t size = 0;
  if (Pending[1] == 0x11) size = 4;
  if (Pending[1] == 0x41) size = UserRequestSize();
  if (size > 0) return Pending.size() < size ? TSimCut::NeedMore() : TSimCut::Request(size);
  // Other functions carry no length: one piece of the stream is one request.
  return TSimCut::Request(Pending.size());
}

TSimBytes TSimModbusSlave::Pdu(const TSimBytes& Request) const {
  if (!FASCII) {
    // The CRC run over a sound frame with its own CRC, low byte first, leaves 0.
    if (Request.size() < 4 || SimCrc16(Request.data(), Request.size()) != 0) return {};
    return TSimBytes(Request.begin(), Request.end() - 2);
  }
  // The shortest text is a colon, six digits (address, function, LRC) and CR LF, 9 characters;
  // whole digit pairs always make the length odd.
  if (Request.size() < 9 || Request.size() % 2 == 0) return {};
  TSimBytes b;
  for (size_t i = 1; i + 2 < Request.size(); i += 2) {
    const int hi = Hex(Request[i]), lo = Hex(Request[i + 1]);
    if (hi < 0 || lo < 0) return {};
    b.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (Lrc(b, b.size()) != 0) return {};
  b.pop_back();
  return b;
}

// Unecho has to come before Frame, since the check covers the changed bytes. A refused function 3
// goes from 83h to C3h.
TSimBytes TSimModbusSlave::Exception(const TSimBytes& Pdu, uint8_t Code) const {
  TSimBytes a = ExceptionPdu(Pdu, Code);
  Unecho(a);
  return Frame(a);
}

// Address 1 becomes 5Bh and function 3 becomes 43h; bit 7 is left alone because it marks an
// exception.
void TSimModbusSlave::Unecho(TSimBytes& Pdu) {
  if (Pdu.size() < 2) return;
  Pdu[0] = static_cast<uint8_t>(Pdu[0] ^ 0x5A);
  Pdu[1] = static_cast<uint8_t>((Pdu[1] & 0x80) | ((Pdu[1] & 0x7F) ^ 0x40));
}

TSimBytes TSimModbusSlave::Reply(const TSimBytes& Request) {
  // A scripted answer comes first.
  if (TSimBytes s = TSimInstrument::Reply(Request); !s.empty()) return s;
  const TSimBytes p = Pdu(Request);
  // A damaged request gives an empty PDU, so it is met with the same silence as one for another
  // slave.
  if (p.size() < 2 || p[0] != FAddress) return {};
  const uint8_t fn = p[1];
  if (fn == 0x41) {
    TSimBytes a = UserReply(p);
    Unecho(a);
    return Frame(a);
  }
  // Without an identification, function 11h falls through to exception 1 below.
  if (fn == 0x11 && FHasSlaveId) {
    // Only ASCII framing can bring extra data here; RTU cuts this request at 4 bytes.
    if (p.size() != 2) return Exception(p, 3);
    TSimBytes a = SimFrame({p[0], fn, static_cast<uint8_t>(FSlaveId.size())}, FSlaveId);
    Unecho(a);
    return Frame(a);
  }
  if ((fn != 2 && fn != 3 && fn != 4) || p.size() != 6) return Exception(p, 1);
  const uint16_t reg = static_cast<uint16_t>(p[2] << 8 | p[3]);
  const uint16_t count = static_cast<uint16_t>(p[4] << 8 | p[5]);
  // Both limits come to 250 data bytes, which fit the one-byte count.
  if (count == 0 || count > (fn == 2 ? 2000 : 125)) return Exception(p, 3);
  // The third byte holds the place of the byte count, known only once the data is in.
  TSimBytes a = {p[0], fn, 0};
  std::vector<uint16_t> words;
  for (uint32_t i = 0; i < count; ++i) {
    const auto r = static_cast<uint16_t>(reg + i);
    if (fn == 2) {
      auto it = FDiscrete.find(r);
      // One missing number refuses the whole read; no partial answer goes out.
      if (it == FDiscrete.end()) return Exception(p, 2);
      // Eight inputs to a byte, lowest bit first: of ten inputs, the last is bit 1 of the second
      // byte.
      if (i % 8 == 0) a.push_back(0);
      if (it->second) a.back() = static_cast<uint8_t>(a.back() | 1 << (i % 8));
      continue;
    }
    const auto& table = fn == 3 ? FHolding : FInput;
    auto it = table.find(r);
    if (it == table.end()) return Exception(p, 2);
    words.push_back(it->second);
  }
  // Runs after the loop, so a refused read uses up no tags.
  if (fn != 2 && Tagged()) TagRegisters(fn == 3, reg, words);
  // Two registers give 4 data bytes, and the count goes out as 4 XOR 5Ah = 5Eh.
  for (uint16_t w : words) {
    a.push_back(static_cast<uint8_t>(w >> 8));
    a.push_back(static_cast<uint8_t>(w & 0xFF));
  }
  // the byte count is not compared by a master either
  a[2] = static_cast<uint8_t>((a.size() - 3) ^ 0x5A);
  Unecho(a);
  return Frame(a);
}

TSimBytes TSimModbusSlave::ErrorAnswer(const TSimBytes& Request, int Code) {
  const TSimBytes p = Pdu(Request);
  if (p.size() < 2 || p[0] != FAddress) return {};
  return Exception(p, static_cast<uint8_t>(Code));
}

int TSimModbusSlave::CheckAt(const TSimBytes& Frame) const {
  // RTU: the CRC's high byte; ASCII: the LRC's second digit.
  return static_cast<int>(Frame.size()) - (FASCII ? 3 : 1);
}

// Makes the CRC fit again after the frame's bytes were changed; an ASCII frame is left as it is.
void TSimModbusSlave::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (FASCII || F.size() < 4) return;
  const uint16_t crc = SimCrc16(F.data(), F.size() - 2);
  F[F.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
  F[F.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

bool TSimModbusSlave::ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes& /*Request*/) {
  if (Fault.Code != MissingChar || F.size() < 3) return false;
  F.erase(F.begin() + static_cast<std::ptrdiff_t>(F.size() / 2));
  // Not sealed again: a lost RTU byte stays visible to the CRC.
  return false;
}

// ---- register values ----

std::vector<uint16_t> SimWordsHighFirst(uint32_t Value) {
  return {static_cast<uint16_t>(Value >> 16), static_cast<uint16_t>(Value & 0xFFFF)};
}

// 1.0 has the bits 3F800000h and gives the registers 3F80h, 0000h.
std::vector<uint16_t> SimWordsHighFirst(float Value) {
  uint32_t bits;
  std::memcpy(&bits, &Value, 4);
  return SimWordsHighFirst(bits);
}

namespace {

// The registers of Size bytes of Bytes in their order on the wire.
std::vector<uint16_t> WordsOfBytes(const uint8_t* Bytes, size_t Size) {
  std::vector<uint16_t> w;
  for (size_t i = 0; i + 1 < Size; i += 2) w.push_back(static_cast<uint16_t>(Bytes[i] << 8 | Bytes[i + 1]));
  return w;
}

}  // namespace

// Shifting the bits out makes the byte order independent of the host: 1.0 gives 0000h, 803Fh.
std::vector<uint16_t> SimWordsLowFirst(float Value) {
  uint32_t bits;
  std::memcpy(&bits, &Value, 4);
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
  return WordsOfBytes(b, 4);
}

std::vector<uint16_t> SimWordsLowFirst(double Value) {
  uint64_t bits;
  std::memcpy(&bits, &Value, 8);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
  return WordsOfBytes(b, 8);
}

// ---- several slaves on one line ----

void TSimModbusLine::SetASCII(bool On) {
  auto g = Hold();
  FASCII = On;
  for (auto& s : FSlaves) s->SetASCII(On);
}

// The slaves sit behind pointers, so the returned reference stays good when the list grows.
TSimModbusSlave& TSimModbusLine::AddSlave(std::unique_ptr<TSimModbusSlave> Slave) {
  auto g = Hold();
  Slave->SetASCII(FASCII);
  Slave->TagThrough(this);
  FSlaves.push_back(std::move(Slave));
  return *FSlaves.back();
}

// The framing is shared, so a request the first slave finds damaged is damaged for all and the
// search ends. Of two slaves with one address, the one added first answers.
TSimModbusSlave* TSimModbusLine::Addressed(const TSimBytes& Request) const {
  for (const auto& s : FSlaves) {
    auto g = s->Hold();
    const TSimBytes p = s->Pdu(Request);
    if (p.empty()) return nullptr;
    if (p[0] == s->FAddress) return s.get();
  }
  return nullptr;
}

int64_t TSimModbusLine::UnitOf(const TSimBytes& Request) {
  const TSimModbusSlave* s = Addressed(Request);
  if (s == nullptr) return -1;
  auto g = s->Hold();
  return s->FAddress;
}

TSimCut TSimModbusLine::RequestEnd(const TSimBytes& Pending) {
  if (FSlaves.empty()) return TSimInstrument::RequestEnd(Pending);
  // The framing is the line's; the first slave knows where a request ends.
  auto g = FSlaves.front()->Hold();
  // The first slave's UserRequestSize also decides the length of function 41h requests meant for
  // the others.
  return FSlaves.front()->RequestEnd(Pending);
}

TSimBytes TSimModbusLine::Reply(const TSimBytes& Request) {
  if (TSimBytes s = TSimInstrument::Reply(Request); !s.empty()) return s;
  TSimModbusSlave* s = Addressed(Request);
  if (s == nullptr) return {};
  auto g = s->Hold();
  // The slave checks the address again, as its lock was free between the search and this call.
  return s->Reply(Request);
}

TSimBytes TSimModbusLine::ErrorAnswer(const TSimBytes& Request, int Code) {
  TSimModbusSlave* s = Addressed(Request);
  if (s == nullptr) return {};
  auto g = s->Hold();
  return s->ErrorAnswer(Request, Code);
}

int TSimModbusLine::CheckAt(const TSimBytes& Frame) const { return static_cast<int>(Frame.size()) - (FASCII ? 3 : 1); }

void TSimModbusLine::Seal(TSimBytes& Frame, const TSimBytes& Request) const {
  if (!FSlaves.empty()) FSlaves.front()->Seal(Frame, Request);
}

bool TSimModbusLine::ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) {
  return !FSlaves.empty() && FSlaves.front()->ApplyFault(Fault, Frame, Request);
}

namespace {

// A slave whose registers are all values: with tags on each register
// read carries a tag of four digits (its number and table its field).
class TSimRegisterSlave : public TSimModbusSlave {
 protected:
  // 10000h lies above any 16-bit register number, so holding register 5 gets field 10005h and
  // input register 5 gets field 5.
  void TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Words) override {
    for (size_t i = 0; i < Words.size(); ++i)
      Words[i] = static_cast<uint16_t>(Tag((Holding ? 0x10000 : 0) + First + static_cast<int>(i), 0, 0, 4));
  }
};

// A Modbus slave at address 1 with holding and input registers 0 .. 99
// holding their own numbers and discrete inputs 0 .. 15 set on even numbers.
template <bool Ascii>
std::unique_ptr<TSimPeer> MakeModbusSlave() {
  auto slave = std::make_unique<TSimRegisterSlave>();
  slave->SetASCII(Ascii);
  std::vector<uint16_t> regs(100);
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(i);
  slave->SetHolding(0, regs);
  slave->SetInput(0, regs);
  std::vector<bool> inputs(16);
  for (size_t i = 0; i < inputs.size(); i += 2) inputs[i] = true;
  slave->SetDiscrete(0, inputs);
  return slave;
}

}  // namespace

// A const at namespace scope is private to its source file unless declared extern, and the model
// list has to reach this row by name.
extern const TSimModelInfo SimModbusModel = {"modbus", TSimFrontKind::Pty, MakeModbusSlave<false>,
                                             "Modbus slave 1 on a serial line, RTU framing"};
extern const TSimModelInfo SimModbusAsciiModel = {"modbus-ascii", TSimFrontKind::Pty, MakeModbusSlave<true>,
                                                  "Modbus slave 1 on a serial line, ASCII framing"};

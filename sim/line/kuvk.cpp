/*
 * Simulates supervision units that share one serial line and answer a polling master. RequestEnd
 * cuts the incoming bytes into frames by their length byte, Reply checks a frame and reads or
 * changes the addressed unit in FUnits, and Seal puts the final CRC on the answer. The public
 * setters and getters work on the same map under the lock from Hold, while Reply and the private
 * Unit lookups take no lock themselves.
 */
#include "sim/line/kuvk.h"

#include <algorithm>
#include <cstdio>

#include "sim/line/nyld_udp_box.h"
#include "sim/models.h"

namespace {

constexpr size_t kHeader = 9;  // start byte and the eight header bytes

std::string HexBytes(const uint8_t* B, size_t Len) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < Len; ++i) {
    std::snprintf(t, sizeof t, i ? " %02X" : "%02X", B[i]);
    s += t;
  }
  return s;
}

}  // namespace

// Takes the lowest bit first, so the polynomial is applied on a right shift; the single byte 01h
// gives 5Eh and an empty buffer gives 0.
uint8_t TSimKUVKUnits::Crc(const uint8_t* Buf, size_t Len) {
  uint8_t crc = 0;
  for (size_t i = 0; i < Len; ++i) {
    crc ^= Buf[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
  }
  return crc;
}

TSimBytes TSimKUVKUnits::Frame(uint8_t Attempt, uint8_t Address, uint8_t Cmd, const TSimBytes& Data) {
  TSimBytes f = SimFrame({Start, static_cast<uint8_t>(Data.size()), Attempt, 0, Address, 0, Cmd, 0, 0}, Data);
  f.push_back(Crc(f.data() + 1, f.size() - 1));
  f.push_back(End);
  return f;
}

TSimKUVKUnits::TUnit& TSimKUVKUnits::Unit(uint8_t Address) { return FUnits[Address]; }

// A lookup from a getter must not add a unit, since Reply answers for addresses it finds in the
// map; unknown ones read as the zeros of kNone.
const TSimKUVKUnits::TUnit& TSimKUVKUnits::Unit(uint8_t Address) const {
  static const TUnit kNone;
  auto it = FUnits.find(Address);
  return it == FUnits.end() ? kNone : it->second;
}

void TSimKUVKUnits::AddUnit(uint8_t Address) {
  auto g = Hold();
  Unit(Address);
}

void TSimKUVKUnits::SetSignal(uint8_t Address, uint16_t Bit, bool On) {
  auto g = Hold();
  // A bit past 255 is dropped before Unit is called, so it adds no unit either. Bit 12 lands in
  // byte 1 with mask 10h.
  if (Bit >= SignalBytes * 8) return;
  uint8_t& b = Unit(Address).Signals[Bit / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (Bit % 8));
  b = static_cast<uint8_t>(On ? b | mask : b & ~mask);
}

void TSimKUVKUnits::SetGas(uint8_t Address, uint8_t Gas) {
  auto g = Hold();
  Unit(Address).Gas = Gas;
}

void TSimKUVKUnits::SetOutputs(uint8_t Address, const TOutputs& Outputs) {
  auto g = Hold();
  Unit(Address).Outputs = Outputs;
}

TSimKUVKUnits::TOutputs TSimKUVKUnits::Outputs(uint8_t Address) const {
  auto g = Hold();
  return Unit(Address).Outputs;
}

uint8_t TSimKUVKUnits::GasReceived(uint8_t Address) const {
  auto g = Hold();
  return Unit(Address).GasIn;
}

int TSimKUVKUnits::Exchanges(uint8_t Address) const {
  auto g = Hold();
  return Unit(Address).Exchanges;
}

void TSimKUVKUnits::SetFollow(uint8_t Address, bool On) {
  auto g = Hold();
  Unit(Address).Follow = On;
}

TSimCut TSimKUVKUnits::RequestEnd(const TSimBytes& Pending) {
  if (Pending[0] != Start) return TSimCut::Noise(1);
  if (Pending.size() < 2) return TSimCut::NeedMore();
  // Header, data, CRC and end byte: 11 bytes for a read of the outputs, 17 for a data exchange.
  const size_t len = kHeader + Pending[1] + 2;
  return Pending.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
}

TSimBytes TSimKUVKUnits::Reply(const TSimBytes& R) {
  if (R.size() < kHeader + 2 || R.size() != kHeader + R[1] + 2) return {};
  if (R.back() != End || Crc(R.data() + 1, R.size() - 3) != R[R.size() - 2]) return {};
  auto it = FUnits.find(R[4]);
  if (it == FUnits.end()) return {};
  TUnit& u = it->second;
  const uint8_t cmd = R[6];
  TSimBytes data;
  if (cmd == cmdReadOutputs && R[1] == 0) {
    data.assign(u.Outputs.begin(), u.Outputs.end());
  } else if (cmd == cmdData && R[1] == 1 + OutputBytes) {
    u.GasIn = R[kHeader];
    // Only the outputs depend on Follow; a unit that holds its own still keeps the gas byte and
    // counts the exchange.
    if (u.Follow) std::copy_n(R.begin() + kHeader + 1, OutputBytes, u.Outputs.begin());
    ++u.Exchanges;
    data = {0, u.Gas};
    data.insert(data.end(), u.Signals.begin(), u.Signals.end());
  } else {
    return {};
  }
  // the answer's bytes 2 .. 8 are not for the master: they echo nothing of
  // the request
  TSimBytes f = Frame(R[2], R[4], cmd, data);
  // Zero bytes become 5Ah and address 5 becomes 5Fh. This outdates the CRC that Frame computed, so
  // Seal has to come afterwards.
  for (size_t i = 2; i < kHeader; ++i) f[i] = static_cast<uint8_t>(R[i] ^ 0x5A);
  Seal(f, R);
  return f;
}

void TSimKUVKUnits::Seal(TSimBytes& F, const TSimBytes&) const {
  if (F.size() < kHeader + 2) return;
  F[F.size() - 2] = Crc(F.data() + 1, F.size() - 3);
}

bool TSimKUVKUnits::ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes&) {
  if (Fault.Code != kLength || F.size() < kHeader + 2) return false;
  // Param is cut to its low 8 bits; the frame keeps its real size and the CRC is not recomputed
  // here.
  F[1] = static_cast<uint8_t>(Fault.Param);
  return true;
}

std::string TSimKUVKUnits::Describe(const TSimBytes& R) {
  if (R.size() < kHeader + 2) return "";
  const std::string unit = "unit " + std::to_string(R[4]) + ", attempt " + std::to_string(R[2]) + ": ";
  if (R[6] == cmdReadOutputs) return unit + "read outputs";
  // The size test ensures that the gas byte at 9 and the outputs at 10 to 14 exist; a shorter
  // frame is described by its command byte alone.
  if (R[6] == cmdData && R.size() >= kHeader + 6)
    return unit + "data exchange, gas " + HexBytes(&R[kHeader], 1) + ", outputs " + HexBytes(&R[kHeader + 1], 5);
  return unit + "command " + HexBytes(&R[6], 1);
}

namespace {

// Pump, fan and gas units 5 and 7 on the line of a converter box over UDP.
// Unit 5 reports gas bit 0 and has signal bits 10 and 12 set, unit 7 gas
// bit 1 and signal bit 1; the outputs of both start at zero.
class TSimKUVKUdpBox : public TSimNYLDUdpBox {
 public:
  // Bases are constructed before members, so FUnits does not exist yet when it is named for the
  // base; the units can only be set up in the body.
  TSimKUVKUdpBox() : TSimNYLDUdpBox(FUnits) {
    FUnits.SetGas(5, 0x01);
    FUnits.SetSignal(5, 10, true);
    FUnits.SetSignal(5, 12, true);
    FUnits.SetGas(7, 0x02);
    FUnits.SetSignal(7, 1, true);
  }

 private:
  TSimKUVKUnits FUnits;
};

}  // namespace

extern const TSimModelInfo SimKUVKModel = {"kuvk", TSimFrontKind::Udp, MakeSimModel<TSimKUVKUdpBox>,
                                           "pump, fan and gas units 5 and 7 behind a converter box over UDP"};

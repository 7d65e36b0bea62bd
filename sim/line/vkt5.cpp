/*
 * Plays several heat computers on one serial line that answer register reads in CRC-protected
 * binary frames. RequestEnd cuts eight-byte requests, AddressOf checks the CRC and gives the
 * address, and AnswerFor turns the request into a data or exception frame for that meter. Read
 * builds the register data from the meter's fields, and Frame adds the address, function and CRC.
 * Forced errors and shortened data are applied in AnswerFor, before the CRC is computed, so such
 * answers still pass a checksum test.
 */
#include "sim/line/vkt5.h"

#include <cstring>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/line/crc16.h"
#include "sim/models.h"

namespace {

// regTotals is an offset added to a system's register, not a register itself: 8000h alone gives
// exception 2.
constexpr uint16_t regAddTemp = 0x0300, regPipes = 0x0A00, regClock = 0x0B00, regVersion = 0x0E00, regIdentity = 0x0F00,
                   regArchive = 0x1400, regTotals = 0x8000;
// Exception codes: system not in use, function not supported, register not
// supported, archive empty.
constexpr int exSystem = 0, exFunction = 1, exRegister = 2, exEmpty = 5;

void AppendCrc(TSimBytes& F) {
  // With the CRC appended low byte first, the CRC over the whole frame comes out as 0, which
  // AddressOf relies on.
  const uint16_t crc = SimCrc16(F.data(), F.size());
  F.push_back(static_cast<uint8_t>(crc & 0xFF));
  F.push_back(static_cast<uint8_t>(crc >> 8));
}

void PutFloat(TSimBytes& Out, float V) {
  uint32_t u;
  // Copies the bit pattern rather than converting the value; the shifts then give big-endian order
  // on any host: 70.5 becomes 42 8D 00 00.
  std::memcpy(&u, &V, 4);
  for (int shift = 24; shift >= 0; shift -= 8) Out.push_back(static_cast<uint8_t>(u >> shift));
}

// Twelve bytes per block and sixteen for the system: two pipes give 40 bytes. The number of blocks
// comes from S.Pipes, not from the meter's pipe configuration, so the two have to be kept in step
// by whoever fills the meter.
void PutSystem(TSimBytes& Out, const TSimVKT5Meter::TSystem& S) {
  for (const auto& block : S.Pipes)
    for (float v : block) PutFloat(Out, v);
  for (float v : S.Values) PutFloat(Out, v);
}

}  // namespace

// ---- the instrument ----

TSimVKT5Meter TSimVKT5Meter::Standard(uint8_t Address) {
  TSimVKT5Meter m;
  m.Address = Address;
  m.ArcStart = EncodeDateTime(2023, 1, 1, 0, 0, 0, 0);
  // Taken once, when the meter is made; the archive end does not move on with the clock.
  m.ArcEnd = DateOf(Now());
  m.ArcReset = EncodeDateTime(2022, 6, 1, 0, 0, 0, 0);
  m.Pipes[0] = {1, kSupply};
  m.Pipes[1] = {1, kReturn};
  m.Pipes[2] = {2, kHotWater};
  m.Values[1] = {{{70.5f, 6.0f, 1.25f}, {45.25f, 4.0f, 1.0f}}, {1.25f, 0.5f, 0.25f, 0.75f}};
  m.Totals[1] = {{{0.0f, 0.0f, 1000.0f}, {0.0f, 0.0f, 990.0f}}, {1000.0f, 250.5f, 200.0f, 50.5f}};
  m.Values[2] = {{{55.0f, 3.5f, 0.5f}}, {0.5f, 0.0f, 0.0f, 0.0f}};
  m.Totals[2] = {{{0.0f, 0.0f, 300.0f}}, {300.0f, 12.0f, 0.0f, 0.0f}};
  m.AddTemps = {5.5f, -2.25f};
  return m;
}

// ---- the line ----

TSimBytes TSimVKT5Line::ReadFrame(uint8_t Address, uint16_t Reg, uint16_t Count) {
  TSimBytes f = {Address,
                 0x03,
                 static_cast<uint8_t>(Reg >> 8),
                 static_cast<uint8_t>(Reg & 0xFF),
                 static_cast<uint8_t>(Count >> 8),
                 static_cast<uint8_t>(Count & 0xFF)};
  AppendCrc(f);
  return f;
}

TSimBytes TSimVKT5Line::DateBytes(TDateTime T) {
  const TDateParts p = DecodeDateTime(T);
  TSimBytes out;
  for (int v : {static_cast<int>(p.Year), static_cast<int>(p.Month), static_cast<int>(p.Day), static_cast<int>(p.Hour),
                static_cast<int>(p.Min)}) {
    // High byte first: the year 2023 goes out as 07 E7.
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return out;
}

TSimBytes TSimVKT5Line::Frame(uint8_t Address, uint8_t Func, const TSimBytes& Body) {
  TSimBytes f = SimFrame({Address, Func}, Body);
  AppendCrc(f);
  return f;
}

// Replaces the last two bytes with a CRC over the rest, so a frame changed on purpose is valid
// again. Frames under four bytes are left alone.
void TSimVKT5Line::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 4) return;
  F.resize(F.size() - 2);
  AppendCrc(F);
}

TSimCut TSimVKT5Line::RequestEnd(const TSimBytes& P) {
  // The length is fixed whatever the function byte says, so a request with another function also
  // needs eight bytes to get its exception.
  return P.size() < 8 ? TSimCut::NeedMore() : TSimCut::Request(8);
}

std::string TSimVKT5Line::Describe(const TSimBytes& R) {
  if (R.size() < 8) return "";
  return StrFmt("vkt5 %u read %04X", static_cast<unsigned>(R[0]), static_cast<unsigned>(R[2] << 8 | R[3]));
}

std::optional<uint8_t> TSimVKT5Line::AddressOf(const TSimBytes& R) {
  // The CRC over all eight bytes, its own two included, is 0 when they match; otherwise the
  // request has no address.
  if (R.size() != 8 || SimCrc16(R.data(), R.size()) != 0) return std::nullopt;
  return R[0];
}

TSimBytes TSimVKT5Line::ErrorAnswer(const TSimBytes& R, int Code) {
  if (Addressed(R) == nullptr) return {};
  return Frame(R[0], static_cast<uint8_t>(R[1] | 0x80), {static_cast<uint8_t>(Code)});
}

TSimBytes TSimVKT5Line::AnswerFor(TSimVKT5Meter& M, const TSimBytes& R) {
  const uint16_t reg = static_cast<uint16_t>(R[2] << 8 | R[3]);
  int code = -1;
  TSimBytes data;
  // The order decides which fault wins: a wrong function comes before a forced error, and a forced
  // error before whatever Read would answer.
  if (R[1] != 0x03)
    code = exFunction;
  else if (auto e = M.Errors.find(reg); e != M.Errors.end())
    code = e->second;
  else
    data = Read(M, reg, code);
  // Exception code 0 is a real one (exSystem), so -1 marks success and the test is >= 0. Function
  // 03h becomes 83h.
  if (code >= 0) return Frame(R[0], static_cast<uint8_t>(R[1] | 0x80), {static_cast<uint8_t>(code)});
  // Sizes can shorten the data but not lengthen it. The cut precedes the count byte, so count and
  // CRC fit what is sent.
  if (auto s = M.Sizes.find(reg); s != M.Sizes.end() && s->second < data.size()) data.resize(s->second);
  TSimBytes body = {static_cast<uint8_t>(data.size())};
  body.insert(body.end(), data.begin(), data.end());
  return Frame(R[0], 0x03, body);
}

TSimBytes TSimVKT5Line::Read(TSimVKT5Meter& M, uint16_t Reg, int& Code) {
  TSimBytes out;
  switch (Reg) {
    case regVersion: return {0x00, M.Version};
    case regIdentity:
      // Pads a short identity with zeros and cuts a long one, which keeps the answer at 17 bytes
      // with the model last.
      for (size_t i = 0; i < 13; ++i) out.push_back(i < M.Identity.size() ? static_cast<uint8_t>(M.Identity[i]) : 0);
      out.insert(out.end(), {0x00, 0x00, 0x00, M.Model});
      return out;
    case regArchive:
      if (M.ArchiveEmpty) {
        Code = exEmpty;
        return {};
      }
      // Two dates make 20 bytes; a reset date makes it 30.
      for (TDateTime t : {M.ArcStart, M.ArcEnd}) {
        const TSimBytes d = DateBytes(t);
        out.insert(out.end(), d.begin(), d.end());
      }
      if (M.ArcReset) {
        const TSimBytes d = DateBytes(*M.ArcReset);
        out.insert(out.end(), d.begin(), d.end());
      }
      return out;
    case regPipes:
      for (const auto& p : M.Pipes) out.insert(out.end(), {p.System, p.Type, 0, 0, 0, 0, 0});
      return out;
    case regAddTemp:
      for (float t : M.AddTemps) PutFloat(out, t);
      return out;
    case regClock:
      if (M.ClockBytes) return *M.ClockBytes;
      return DateBytes(ClockOf(M));
    default: break;
  }
  const bool totals = Reg >= regTotals;
  const uint16_t r = static_cast<uint16_t>(totals ? Reg - regTotals : Reg);
  // Register 8038h is 56 above the offset, so it means the totals of system 2. The highest system
  // register, 28 * 8 = 00E0h, lies below the named ones, so the two groups do not collide. A
  // remainder, as for 001Dh, gives exception 2.
  const int s = r / 28;
  if (r % 28 != 0 || s < 1 || s > 8) {
    Code = exRegister;
    return {};
  }
  bool used = false;
  // s is at least 1 here, so pipes not in use, with system 0, cannot match.
  for (const auto& p : M.Pipes) used = used || p.System == s;
  if (!used) {
    Code = exSystem;
    return {};
  }
  const auto& values = totals ? M.Totals : M.Values;
  auto it = values.find(s);
  // A system with pipes but no stored values answers four zero floats and no blocks, 16 bytes,
  // instead of an exception. The lookup adds nothing to the map.
  PutSystem(out, it == values.end() ? TSimVKT5Meter::TSystem{} : it->second);
  return out;
}

namespace {

// A line of two VKT-5 heat computers at addresses 1 and 2, their clocks on
// the host's; the second has only its first thermal system.
std::unique_ptr<TSimPeer> MakeVKT5Line() {
  auto line = std::make_unique<TSimVKT5Line>();
  for (uint8_t address : {uint8_t{1}, uint8_t{2}}) {
    TSimVKT5Meter m = TSimVKT5Meter::Standard(address);
    m.Identity = address == 1 ? "0000000012345" : "0000000012346";
    if (address == 2) {
      // Clearing the pipe is what makes system 2 answer exception 0; erasing the values alone
      // would give zeros.
      m.Pipes[2] = {};
      m.Values.erase(2);
      m.Totals.erase(2);
    }
    line->AddMeter(m);
  }
  return line;
}

}  // namespace

// A const at namespace scope is local to its source file by default; extern lets other files refer
// to this entry.
extern const TSimModelInfo SimVKT5Model = {
    "vkt5", TSimFrontKind::Tcp, MakeVKT5Line,
    "VKT-5 heat computers on one line (addresses 1 and 2), behind a converter box over TCP"};

/*
 * Imitates a heating controller that exchanges five-byte frames. RequestEnd collects five bytes,
 * Reply verifies their XOR and passes commands DDh and DFh to Write and the others to Read, then
 * builds an answer with its own check byte. The controller data, status and clock offset are
 * shared with the public setters, which change them under the guard from Hold. The clock is kept
 * as a difference from the host's clock, so it runs on without a timer.
 */
#include "sim/line/ecl3.h"

#include <string>

#include "platform/rtl/datetime.h"
#include "sim/models.h"

namespace {

// Serves both directions: over the first four bytes it gives the check byte, and over all five of
// an intact frame it gives 0. For 83h E0h FFh FFh the check byte is 63h.
uint8_t Check(const TSimBytes& F, size_t Len) {
  uint8_t x = 0;
  for (size_t i = 0; i < Len; ++i) x ^= F[i];
  return x;
}

}  // namespace

void TSimECL::Edit(const std::function<void(TSimECLData&)>& Change) {
  auto g = Hold();
  // Change runs with the guard held, so several fields can be altered as one step.
  Change(FData);
}

TSimECLData TSimECL::Data() const {
  auto g = Hold();
  return FData;
}

void TSimECL::SetStatus(uint8_t Status) {
  auto g = Hold();
  FStatus = Status;
}

void TSimECL::SetShorted(bool On) {
  auto g = Hold();
  FShorted = On;
}

void TSimECL::SetClock(TDateTime Clock) {
  auto g = Hold();
  FClockOffset = Clock - Now();
}

TDateTime TSimECL::Clock() const {
  auto g = Hold();
  return Now() + FClockOffset;
}

TSimBytes TSimECL::Frame(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  TSimBytes f = {A, B, C, D, 0};
  f[4] = Check(f, 4);
  return f;
}

TSimCut TSimECL::RequestEnd(const TSimBytes& Pending) {
  // The cut goes by count alone; no byte value marks the start of a frame.
  return Pending.size() < 5 ? TSimCut::NeedMore() : TSimCut::Request(5);
}

std::string TSimECL::Describe(const TSimBytes& Request) {
  if (Request.size() != 5) return "";
  switch (Request[0]) {
    case 0x83:
    case 0x80: return "ecl identity";
    case 0xCE: return "ecl temperature";
    case 0xCD: return "ecl read modes";
    case 0xDD: return "ecl write modes";
    case 0xCF: return "ecl read clock";
    case 0xDF: return "ecl set clock";
    // Takes in the status and state words as well as commands the controller does not know.
    default: return "ecl status";
  }
}

bool TSimECL::Read(uint8_t A, uint8_t B, uint16_t& W) const {
  const TDateParts p = DecodeDateTime(Now() + FClockOffset);
  switch (A) {
    case 0x83:
      switch (B) {
        case 0xE0: W = FData.SlaveAddress; return true;
        case 0xE4: W = FData.TypeNumber; return true;
        case 0xEA: W = static_cast<uint16_t>(FData.SWVersion << 8); return true;
        case 0xEC: W = static_cast<uint16_t>(FData.HWVersion << 8); return true;
        case 0xED: W = FData.Serial; return true;
        default: return false;
      }
    case 0x80:
      if (B == 0x09) W = FData.AppWord;
      if (B == 0x0A) W = FData.CardVersion;
      return B == 0x09 || B == 0x0A;
    case 0xCE: {
      const auto t = FData.Temps.find(B);
      // A register without a sensor still counts as known and reads as 0, so the master sees a
      // successful answer of 0 degrees.
      W = t == FData.Temps.end() ? 0 : t->second;
      return true;
    }
    case 0xCD: W = static_cast<uint16_t>(FData.Mode1 << 8 | FData.Mode2); return B == 0x28;
    case 0x20: W = FData.StatusWord; return true;
    case 0x22: W = FData.StateWord; return true;
    case 0xCF:
      if (FData.ClockWords && (B == 0x62 || B == 0x64 || B == 0x66)) {
        // The three registers map to indexes 0, 1 and 2, and the test above lets no other register
        // through.
        W = (*FData.ClockWords)[(B - 0x62) / 2];
        return true;
      }
      if (B == 0x62) W = static_cast<uint16_t>(p.Sec << 8 | p.Min);
      if (B == 0x64) W = static_cast<uint16_t>(p.Hour << 8 | p.Day);
      // The year has one byte, which covers 1900 to 2155: May 2024 is 5 and 124, read as 057Ch.
      if (B == 0x66) W = static_cast<uint16_t>(p.Month << 8 | (p.Year - 1900));
      return B == 0x62 || B == 0x64 || B == 0x66;
    default: return false;
  }
}

bool TSimECL::Write(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  if (A == 0xDD && B == 0x28) {
    FData.Mode1 = C;
    FData.Mode2 = D;
    return true;
  }
  if (A != 0xDF || (B != 0x62 && B != 0x64 && B != 0x66)) return false;
  // A write carries only two of the clock's fields, so the rest are taken from the running clock.
  // Setting it fully takes three writes, and each must give a valid date by itself: on 31 January,
  // writing month 2 before the new day is rejected.
  TDateParts p = DecodeDateTime(Now() + FClockOffset);
  if (B == 0x62) {
    p.Sec = C;
    p.Min = D;
  } else if (B == 0x64) {
    p.Hour = C;
    p.Day = D;
  } else {
    p.Month = C;
    p.Year = static_cast<uint16_t>(1900 + D);
  }
  TDateTime date, time;
  if (!TryEncodeDate(p.Year, p.Month, p.Day, date) || !TryEncodeTime(p.Hour, p.Min, p.Sec, 0, time)) return false;
  // Reached only with a valid date and time, so a rejected write leaves the clock untouched. Fixed
  // clock words, when given, still hide the new time from reads.
  FClockOffset = date + time - Now();
  return true;
}

TSimBytes TSimECL::Reply(const TSimBytes& Request) {
  // Tested before the XOR, because a shorted line returns damaged requests too.
  if (FShorted) return Request;
  if (Request.size() != 5 || Check(Request, 5) != 0) return {};
  const uint8_t a = Request[0], b = Request[1];
  uint16_t w = 0;
  bool known = false;
  if (a == 0xDD || a == 0xDF) {
    // The status is tested first, so a controller set to report anything but 1 carries out no
    // write. The answer to a write has a value of 0, since w is not filled here.
    known = FStatus == 1 && Write(a, b, Request[2], Request[3]);
  } else {
    known = Read(a, b, w);
    // tagged: a sensor's word read back as the temperature shown (word /
    // 128), 10 to 100 degrees
    if (a == 0xCE && FData.Temps.count(b) != 0)
      w = static_cast<uint16_t>(
          TagIn(b, 0, w, 10 * 128, 100 * 128 - 1, [](uint64_t Raw) { return static_cast<float>(Raw / 128.0); }));
  }
  // the second byte is not for the master: it echoes nothing of the request
  TSimBytes out = {known ? FStatus : uint8_t{0}, static_cast<uint8_t>(b ^ 0x5A), static_cast<uint8_t>(w >> 8),
                   static_cast<uint8_t>(w), 0};
  // Reading modes 1 and 4 with status 1 gives 01h 72h 01h 04h, where 72h is 28h XOR 5Ah, and the
  // check byte 76h.
  out[4] = Check(out, 4);
  return out;
}

namespace {

// A controller with two circuits, its supply and return sensors and the
// outdoor sensor, its clock the host's.
std::unique_ptr<TSimPeer> MakeECLLine() {
  TSimECLData d;
  // The words are degrees times 128. The negative one needs the cast, since braces refuse a
  // narrowing conversion; -640 becomes FD80h, its two's complement form.
  d.Temps = {{0x3A, static_cast<uint16_t>(-5 * 128)}, {0x38, 55 * 128}, {0x36, 40 * 128}, {0x34, 48 * 128}};
  d.Mode1 = 1;
  d.Mode2 = 4;
  d.StatusWord = 0x0002;
  d.StateWord = 0x0006;
  return std::make_unique<TSimECL>(d);
}

}  // namespace

extern const TSimModelInfo SimECLModel = {"ecl", TSimFrontKind::Tcp, MakeECLLine,
                                          "ECL heating controller behind a converter box over TCP"};

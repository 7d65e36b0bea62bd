/*
 * Answers framed requests from two stores: texts kept by command and sub-address, and an archive
 * memory in two halves that share their addresses. RequestEnd cuts the incoming bytes by their
 * length byte, and Reply checks the frame by building it again, then copies memory or sends a
 * text. On the filling side, a time becomes a ring address through DayNumber, and the stamped
 * record goes into both halves at once. Edit, SetClock, Once and PutRecord change this state under
 * the guard from Hold.
 */
#include "sim/line/tsr.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

namespace {

constexpr uint8_t cmdDate = 0x42, cmdTime = 0x43, cmdMain = 0x08, cmdSecond = 0x18;
// Covers every 16-bit address. The hour ring ends at 2048 + 1428 x 42 = 62024, just below the day
// ring, which ends at 64448.
constexpr size_t kMemory = 65536;

// The computer's day number of a date: 365 days a year and one more every
// fourth year before it, the days of the year's months before it, the day,
// and one more after February of a (Gregorian) leap year.
int64_t DayNumber(const TDateParts& P) {
  // For 1 March 2024, y is 2023 and the sum is 738395 + 505 + 59 + 1 + 1 = 738961. The term y / 4
  // makes no exception for century years, unlike IsLeapYear.
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int64_t y = P.Year - 1;
  return y * 365 + y / 4 + kBefore[P.Month - 1] + P.Day + (IsLeapYear(P.Year) && P.Month > 2);
}

std::string Two(int V) { return StrFmt("%02d", V); }

}  // namespace

// Memory starts as FFh, so a slot without a record reads as FFh bytes and not as zeros.
TSimTSR::TSimTSR() : FMain(kMemory, 0xFF), FSecond(kMemory, 0xFF) {
  FData.Texts[{0x4F, 0}] = "TSR-022 1.02";
  FData.Texts[{0x50, 0}] = "000123";
  for (uint8_t sub : {0, 1, 2, 3, 4}) FData.Texts[{0x9E, sub}].assign(1, '1');
  for (uint8_t sub : {0, 1, 2}) FData.Texts[{0xA9, sub}].assign(1, '0');
  // The hex escape stops at the dash, which is no hex digit, so the text has three bytes.
  FData.Texts[{0xD5, 0}] = std::string("\x81-2");  // Б-2 in code page 866
}

void TSimTSR::Edit(const std::function<void(TSimTSRData&)>& Change) {
  auto g = Hold();
  Change(FData);
}

void TSimTSR::SetClock(TDateTime T) {
  auto g = Hold();
  // Keeping the distance from the host's clock, not T itself, lets the clock run on from T.
  FData.ClockOffset = T - Now();
}

// Texts for one command queue up and go out in the order given, one per request.
void TSimTSR::Once(uint8_t Cmd, const std::string& Text) {
  auto g = Hold();
  FOnce[Cmd].push_back(Text);
}

// A slot is used again after 1428 hours, 59.5 days. Day 738961 at 05:00 is hour 17735069, slot
// 737, address 33002.
uint32_t TSimTSR::HourAddress(TDateTime T) {
  const TDateParts p = DecodeDateTime(T);
  return kHourBase + static_cast<uint32_t>((DayNumber(p) * 24 + p.Hour) % kHourCount) * kHourSize;
}

uint32_t TSimTSR::DayAddress(TDateTime T) {
  return kDayBase + static_cast<uint32_t>(DayNumber(DecodeDateTime(T)) % kDayCount) * kDaySize;
}

void TSimTSR::PutRecord(uint32_t Address, uint32_t Size, const std::vector<uint8_t>& Main,
                        const std::vector<uint8_t>& Second) {
  auto g = Hold();
  // Each half is padded on its own, and the loop stops at the end of the memory.
  for (uint32_t i = 0; i < Size && Address + i < kMemory; ++i) {
    FMain[Address + i] = i < Main.size() ? Main[i] : 0;
    FSecond[Address + i] = i < Second.size() ? Second[i] : 0;
  }
}

void TSimTSR::PutStamped(uint32_t Address, uint32_t Size, TDateTime T, uint8_t Hour, const std::vector<uint8_t>& Main,
                         const std::vector<uint8_t>& Second) {
  const TDateParts p = DecodeDateTime(T);
  std::vector<uint8_t> m = Main;
  // A shorter Main grows to make room for the stamp; in a longer one the caller's first four bytes
  // are overwritten in the copy.
  m.resize(std::max<size_t>(m.size(), 4));
  m[0] = static_cast<uint8_t>(p.Day);
  m[1] = static_cast<uint8_t>(p.Month);
  m[2] = static_cast<uint8_t>(p.Year % 100);
  m[3] = Hour;
  PutRecord(Address, Size, m, Second);
}

void TSimTSR::PutHourRecord(TDateTime T, const std::vector<uint8_t>& Main, const std::vector<uint8_t>& Second) {
  PutStamped(HourAddress(T), kHourSize, T, static_cast<uint8_t>(DecodeDateTime(T).Hour), Main, Second);
}

// Only the date of T counts here, for the address as well as the stamp.
void TSimTSR::PutDayRecord(TDateTime T, const std::vector<uint8_t>& Main, const std::vector<uint8_t>& Second) {
  PutStamped(DayAddress(T), kDaySize, T, 23, Main, Second);
}

void TSimTSR::PutSingle(std::vector<uint8_t>& Half, size_t At, float V) {
  // The float is copied in the host's byte order, and one that does not fit whole is left out.
  // PutNumber instead writes as many bytes as fit.
  if (At + 4 <= Half.size()) std::memcpy(&Half[At], &V, 4);
}

void TSimTSR::PutNumber(std::vector<uint8_t>& Half, size_t At, uint32_t V, size_t Width) {
  for (size_t i = 0; i < Width && At + i < Half.size(); ++i)
    Half[At + i] = static_cast<uint8_t>(V >> (8 * (Width - 1 - i)));
}

// The 4 counts the length, command, sub-address and check, so Data can have at most 251 bytes.
// Command 42h with sub-address 0 gives 04 42 00; their XOR is 46h and the check BAh.
TSimBytes TSimTSR::Frame(uint8_t Cmd, uint8_t Sub, const TSimBytes& Data) {
  TSimBytes f = SimFrame({static_cast<uint8_t>(4 + Data.size()), Cmd}, Data);
  f.push_back(Sub);
  uint8_t x = 0;
  for (uint8_t b : f) x ^= b;
  f.push_back(static_cast<uint8_t>((256 - x) % 256));
  return f;
}

TSimCut TSimTSR::RequestEnd(const TSimBytes& Pending) {
  // No frame is shorter than 4 bytes, so such a byte cannot be a length. Dropping just that one
  // lets the search go on at the next.
  if (Pending[0] < 4) return TSimCut::Noise(1);
  return Pending.size() < Pending[0] ? TSimCut::NeedMore() : TSimCut::Request(Pending[0]);
}

std::string TSimTSR::Describe(const TSimBytes& R) {
  if (R.size() < 4) return "";
  if ((R[1] == cmdMain || R[1] == cmdSecond) && R.size() >= 6)
    return StrFmt("tsr record %s at %u", R[1] == cmdMain ? "main" : "second", R[2] << 8 | R[3]);
  return StrFmt("tsr command %02X sub %u", R[1], R[R.size() - 2]);
}

// The date and time come from the clock before the lookup, so texts stored for those commands go
// unused. A pair without a text gives "0", and tagging applies only to pairs that have one.
std::string TSimTSR::Text(uint8_t Cmd, uint8_t Sub) {
  const TDateParts p = DecodeDateTime(Now() + FData.ClockOffset);
  if (Cmd == cmdDate) return Two(p.Day) + "." + Two(p.Month) + "." + Two(p.Year % 100);
  if (Cmd == cmdTime) return Two(p.Hour) + ":" + Two(p.Min) + ":" + Two(p.Sec);
  auto it = FData.Texts.find({Cmd, Sub});
  if (it == FData.Texts.end()) return "0";
  // the values (volumes, flows, temperatures, pressures, heat, times) are
  // tagged; the error flags are not
  static constexpr uint8_t kValues[] = {0x30, 0x31, 0x34, 0x36, 0x39, 0x3A, 0xD1, 0xD3};
  if (Tagged() && std::find(std::begin(kValues), std::end(kValues), Cmd) != std::end(kValues))
    return StrFmt("%.2f", TagReal(Cmd * 8 + Sub, 0, 0));
  return it->second;
}

TSimBytes TSimTSR::Reply(const TSimBytes& R) {
  // The rebuilt frame must equal the request, which covers the check byte. The size test comes
  // first because the indexes and the data range need four bytes.
  if (R.size() < 4 || R[0] != R.size() || Frame(R[1], R[R.size() - 2], TSimBytes(R.begin() + 2, R.end() - 2)) != R)
    return {};
  TSimBytes a = FData.Noise;
  a.push_back(0x00);
  const uint8_t cmd = R[1];
  if (cmd == cmdMain || cmd == cmdSecond) {
    if (R.size() < 6) return {};
    const uint32_t address = static_cast<uint32_t>(R[2] << 8 | R[3]);
    // Six bytes are not filler: length, command, two of address, sub-address and check. A request
    // of 48 bytes thus reads one hour record of 42.
    const size_t size = R.size() - 6;
    // The skew alters only the address sent back; the data still comes from the address asked for.
    const uint32_t echo = address + static_cast<uint32_t>(FData.AddressSkew);
    a.push_back(static_cast<uint8_t>(echo >> 8));
    a.push_back(static_cast<uint8_t>(echo));
    const std::vector<uint8_t>& mem = cmd == cmdMain ? FMain : FSecond;
    for (size_t i = 0; i < size; ++i) a.push_back(address + i < kMemory ? mem[address + i] : 0xFF);
    // the last byte carries nothing: none of the request's bytes
    uint8_t last;
    do last = static_cast<uint8_t>(0xA0 | (FFill++ & 0x1F));
    while (std::find(R.begin(), R.end(), last) != R.end());
    a.push_back(last);
    return a;
  }
  // Tested before the queue, so an unanswered request does not use up a text given to Once.
  if (FData.Unanswered.count({cmd, R[R.size() - 2]}) > 0) return {};
  std::string text;
  auto once = FOnce.find(cmd);
  if (once != FOnce.end() && !once->second.empty()) {
    text = once->second.front();
    once->second.pop_front();
  } else {
    text = Text(cmd, R[R.size() - 2]);
  }
  a.insert(a.end(), text.begin(), text.end());
  a.push_back(0x00);
  return a;
}

namespace {

// A TSR-022 on scheme Б-2 with its clock on the host's, a week of hour and
// day records up to a day ahead, and current values.
std::unique_ptr<TSimPeer> MakeTSRLine() {
  auto tsr = std::make_unique<TSimTSR>();
  tsr->Edit([](TSimTSRData& d) {
    d.Texts[{0x30, 1}] = "1234.5";
    d.Texts[{0x30, 0}] = "1198.25";
    d.Texts[{0x31, 1}] = "2.75";
    d.Texts[{0x31, 0}] = "2.70";
    d.Texts[{0x34, 1}] = "71.3";
    d.Texts[{0x34, 0}] = "48.9";
    d.Texts[{0x36, 1}] = "345.678";
    d.Texts[{0x39, 0}] = "18250";
    d.Texts[{0x3A, 0}] = "12";
    d.Texts[{0x38, 0}] = "0000";
    d.Texts[{0x3B, 0}] = "0010";
  });
  const int64_t hourMs = 3600000;
  // Integer division drops the minutes and seconds, so each t is a whole hour and the midnight
  // test below picks one record a day.
  const TDateTime now = MsToDateTime(DateTimeToMs(Now()) / hourMs * hourMs);
  for (int h = -7 * 24; h <= 24; ++h) {
    const TDateTime t = now + h / 24.0;
    std::vector<uint8_t> main(TSimTSR::kHourSize), second(TSimTSR::kHourSize);
    // Runs from 32 to 224, so the values are positive and differ from hour to hour.
    const float k = static_cast<float>(h + 200);
    // Starts at byte 4 to leave room for the stamp and ends at byte 27, before the two-byte
    // numbers.
    for (size_t i = 1; i <= 6; ++i) TSimTSR::PutSingle(main, 4 * i, k * static_cast<float>(i));
    TSimTSR::PutNumber(main, 28, 7000, 2);
    TSimTSR::PutNumber(main, 32, 4800, 2);
    TSimTSR::PutNumber(main, 30, 6900, 2);
    TSimTSR::PutNumber(main, 34, 4700, 2);
    for (size_t i = 0; i < 4; ++i) TSimTSR::PutSingle(second, 4 * i, 2.5f + static_cast<float>(i));
    for (size_t i = 1; i <= 6; ++i) TSimTSR::PutNumber(second, 12 + 4 * i, 3600u * 24u, 4);
    tsr->PutHourRecord(t, main, second);
    // The day record takes the first 40 of these 42 bytes; the two cut off are zero in both
    // halves.
    if (DecodeDateTime(t).Hour == 0) tsr->PutDayRecord(t, main, second);
  }
  return tsr;
}

}  // namespace

extern const TSimModelInfo SimTSRModel = {
    "tsr", TSimFrontKind::Tcp, MakeTSRLine,
    "TSR heat computer on scheme B-2 with a week of records behind a converter box over TCP"};

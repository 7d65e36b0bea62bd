// EE03 — EE800x electricity meters: up to 32 meters on one serial line, four tariff energy
// counters each.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or the device's own
//   converter ([DIRECT], PORT); first period 20 s.
// Channels: low byte the meter's index in the EE list, high byte the value: 0-3 the energies of
//   tariffs 1-4 (kWh), 4 the average power (kW); as dtFloat or dtDouble.
// Parameters: EE0 .. EE31 (required: the meters' addresses; 0 or a missing one ends the list),
//   PERIOD (10: minutes for one round), RETRY (8: 1..64), SPEED (19200: 1200, 2400, 4800, 9600 or
//   19200), SYNTIME (0); and the line keys of every serial instrument.
//
// A read request is the meter's address, the command and their sum; the
// answer is the address, the command, a code (0: done), the data length L, L
// data bytes and the 8-bit sum of the bytes before it. Command 5 gives the
// four tariff energy counters (four packed BCD counters of eight digits,
// least significant byte first, in hundredths of a kWh); command 4 with eight
// data bytes sets the meter's clock.
//
// One meter is read per poll, in the order of EE0, EE1 ...; the average
// power is the energy counted since the meter's previous read divided by the
// time between the two. With SYNTIME a meter's clock is set from the host's
// at its first successful read, and again after every move of the host
// clock. The poll period is 20 s until every meter was visited once, then
// PERIOD minutes divided by the number of meters.
//
// The address and command bytes of an answer are not looked at, so no
// answer names its meter and the line is told of no units (SetAnswerUnit):
// every meter's late answer puts them all in doubt. A read goes out only
// once no other request's answer may still come late, so that what it takes
// is its own answer, or the late answer of its own earlier asking.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/nyl_transport.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr size_t kPower = 4;
// Commands: set the clock, read the tariff counters.
constexpr uint8_t cmdClock = 4, cmdTariffs = 5;
// The data bytes of the tariff answer: four counters of four bytes.
constexpr uint8_t kTariffData = 16;
// The answer buffer; the header (address, command, code, length) and the check.
constexpr size_t kAnswerMax = 64, kHeader = 4, kFrame = 5;
// Receive rounds and the sleep between them.
constexpr int32_t kRounds = 4, kRoundMs = 10;
constexpr int32_t kDefaultRetry = 8, kMaxRetry = 64;
constexpr uint32_t kDefaultSpeed = 19200;
// SPEED 0 .. 4 stands for these speeds.
constexpr uint32_t kBauds[] = {1200, 2400, 4800, 9600, 19200};

// The meters are EE0, EE1 ... up to the first absent or 0 key; no default.
const TMeterListRule kRule = [] {
  TMeterListRule r;
  r.Stem = "EE";
  r.MaxMeters = 32;
  r.Mask = 0xFF;
  r.ZeroTaken = false;
  r.HasDefault = false;
  r.NoKeysText = "ERROR: Invalid DEVICE.INI file, address EE800x not present !!!";
  r.FoundText = "Count of EE800x:%d";
  r.ToDebugLog = true;
  return r;
}();

struct TEE03Meter : TMeterState {
  bool HasPrev = false;
  bool SyncPending = true;
  double PrevSum = 0.0;
  TDateTime PrevTime = 0.0;
  std::array<TMeterValue, 5> Values{};  // tariff energies 1-4, the average power
};

[[noreturn]] void Fail(const std::string& Text) { throw ETCError("Error reading: " + Text, ETCError::AnswerFailed); }

// How many whole answers the bytes From .. From + Len hold from their start
// (answers held behind a late one come with it): each is the header, the
// data bytes its length byte tells and the sum of the bytes before it.
size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* From, size_t Len) {
  size_t whole = 0;
  for (size_t at = 0; at + kHeader <= Len; ++whole) {
    const size_t n = From[at + 3] + kFrame;
    if (at + n > Len || Sum8(From + at, static_cast<uint16_t>(n - 1)) != From[at + n - 1]) break;
    at += n;
  }
  return whole;
}

// The next counter: four packed BCD bytes, least significant first.
uint32_t BCDCounter(TByteReader& R) {
  uint32_t v = 0;
  for (uint32_t i = 0, scale = 1; i < 4; ++i, scale *= 100) v += BCDToByte(R.U8()) * scale;
  return v;
}

class TEE03Device : public TMeterListDevice<TNYLDevice, TEE03Meter> {
 public:
  TEE03Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  // Only numbers are channels.
  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    return DType == dtFloat || DType == dtDouble ? TMeterListDevice::GetChannelState(DType, Addr) : stError;
  }

  // A move of the host clock restarts the power of every meter and sets
  // their clocks again; the last exchange keeps its time.
  void ShiftTime(TDateTime /*Delta*/) override {
    for (TEE03Meter& m : Meters) {
      m.HasPrev = false;
      m.SyncPending = true;
    }
  }

  void ReadParameters() override;

 protected:
  // A value beyond a meter's five is never ready; the other types are shown
  // in stError.
  bool Serves(uint8_t DType, uint16_t Addr) override {
    return (DType != dtFloat && DType != dtDouble) || TMeterListDevice::Serves(DType, Addr);
  }
  // Every value of a meter read is valid.
  uint8_t ValueState(TEE03Meter& M, size_t /*Value*/, uint8_t /*DType*/) override { return M.State; }
  // SPEED is read until the line mode is set.
  bool SetLineMode() override;
  TMeterOutcome PollMeter(TEE03Meter& M) override;

 private:
  // One request (address, command, sum) with its repeats; Data receives the
  // Wanted data bytes of the answer. False: the request could not be sent;
  // a failed answer after the repeats raises ETCError.
  bool Exchange(uint8_t A, uint8_t C, uint8_t Wanted, std::vector<uint8_t>& Data);
  // One attempt of it: false when the request could not be sent; a failed
  // answer raises ETCError.
  bool Attempt(uint8_t A, uint8_t C, uint8_t Wanted, std::vector<uint8_t>& Data);
  bool SetClock(uint8_t A);

  bool SynTime = false;
  int32_t RetryCount = kDefaultRetry;
};

void TEE03Device::ReadParameters() {
  TNYLDevice::ReadParameters();
  ModeFailText.clear();
  FirstMeterState = NotReadyState = stError;  // until the first successful read
  OutOfRangeState = stFailure;
  FailDeviceWithOneMeter = true;
  GetParamPeriod(CyclePeriod, 10.0);
  GetParamBool("SYNTIME", SynTime, false);
  if (SynTime) DeviceLog("Enable synchronizing time");
  int32_t retry = kDefaultRetry;
  if (GetParamInt("RETRY", retry, kDefaultRetry)) {
    DeviceLog("Use RETRY=" + IntToStr(retry));  // as written, also when it is not taken
    if (retry >= 1 && retry <= kMaxRetry) {
      RetryCount = retry;
    } else {
      ParamNotTaken("RETRY", "default " + IntToStr(kDefaultRetry));
    }
  }
  SetMeters(ReadMeterList(*this, kRule));
}

bool TEE03Device::SetLineMode() {
  TSpeedParam p = SpeedFromParam(*this, kDefaultSpeed, {1200, 2400, 4800, 9600, 19200, 0, 1, 2, 3, 4}, kDefaultSpeed,
                                 "ERROR: Not supported transfer rate !");
  const uint32_t speed = p.Supported ? p.Given : kDefaultSpeed;
  if (speed < std::size(kBauds)) p.Code = NYLSpeedCode(kBauds[speed], 0);
  DeviceLog("Use transfer rate: " + IntToStr(static_cast<int64_t>(speed)) + " bps");
  return SetMode(p.Code, 8, 1);
}

TMeterOutcome TEE03Device::PollMeter(TEE03Meter& M) {
  const uint8_t a = static_cast<uint8_t>(M.Address);
  std::vector<uint8_t> data;
  try {
    if (!Exchange(a, cmdTariffs, kTariffData, data)) {
      DebugAddr(a, "Error send data");
      return TMeterOutcome::LineFailed;
    }
  } catch (const ETCError&) {
    DebugAddr(a, "Error read data");
    return TMeterOutcome::AnswerFailed;
  }
  TByteReader r(data.data(), data.size());
  double sum = 0.0;
  for (size_t t = 0; t < 4; ++t) {
    M.Values[t].Value = BCDCounter(r) / 100.0;
    DebugAddr(a, "Tarif " + IntToStr(static_cast<int64_t>(t)) + ": " + FloatToStr(M.Values[t].Value));
    sum += M.Values[t].Value;
  }
  const TDateTime now = Now();
  if (!M.HasPrev)
    M.HasPrev = true;
  else if (M.PrevTime < now)
    M.Values[kPower].Value = (sum - M.PrevSum) / 24.0 / (now - M.PrevTime);
  M.PrevSum = sum;
  M.PrevTime = now;
  if (SynTime && M.SyncPending) {
    DebugAddr(a, SetClock(a) ? "Time synchronized successfully" : "Time synchronized failure");
    M.SyncPending = false;
  }
  return TMeterOutcome::Read;
}

bool TEE03Device::Exchange(uint8_t A, uint8_t C, uint8_t Wanted, std::vector<uint8_t>& Data) {
  // The answer names no meter: the request (the same bytes at every
  // attempt) goes out only once no other request's answer is in doubt
  // (ReadSureAnswer).
  const uint8_t request[3] = {A, C, static_cast<uint8_t>(A + C)};
  TAttemptBudget budget = BudgetOf(RetryCount);
  bool sent = true;
  const bool read = ReadSureAnswer(
      *this,
      [&] {
        sent = RepeatInBudget(A, budget, [&] { return Attempt(A, C, Wanted, Data); });
        return sent;
      },
      std::string(std::begin(request), std::end(request)));
  if (!sent) return false;
  if (!read) {
    DebugAddr(A, "Error reading: the answers in doubt have not passed");
    Fail("answers in doubt");
  }
  return true;
}

bool TEE03Device::Attempt(uint8_t A, uint8_t C, uint8_t Wanted, std::vector<uint8_t>& Data) {
  const uint8_t request[3] = {A, C, static_cast<uint8_t>(A + C)};
  // Only an answer of the wanted size is taken whole; any other stops at its
  // header.
  auto whole = [&](const uint8_t* B, size_t Got, size_t Want) {
    return Got == kHeader && B[2] == 0 && B[3] == Wanted ? B[3] + kFrame : Want;
  };
  Purge();
  if (!SENDBLOCK(request, sizeof request)) return false;
  uint8_t a[kAnswerMax];
  const size_t got = CollectRounds(*this, a, kHeader, kRounds, kRoundMs, whole);
  const size_t expected = got >= kHeader ? whole(a, kHeader, kHeader) : kHeader;
  if (got < expected)
    Fail("Wait " + IntToStr(static_cast<int64_t>(expected)) + " Recive " + IntToStr(static_cast<int64_t>(got)));
  TByteReader r(a, expected);
  r.Skip(2);  // the address and the command: not looked at
  const uint8_t code = r.U8(), length = r.U8();
  if (code != 0) Fail("Code " + IntToStr(code));
  if (length != Wanted) Fail("Length " + IntToStr(length));
  const auto data = r.Bytes(Wanted);
  if (Sum8(a, static_cast<uint16_t>(expected - 1)) != r.U8()) Fail("CRC failure");
  Data.assign(data.begin(), data.end());
  DebugAddr(A, "EE800x read OK: " + IntToStr(static_cast<int64_t>(got)));
  return true;
}

bool TEE03Device::SetClock(uint8_t A) {
  const TDateParts t = DecodeDateTime(Now());
  const int year = t.Year >= 1900 && t.Year <= 1999 ? t.Year - 1900 : t.Year - 2000;
  const int weekday = t.DayOfWeek == 1 ? 7 : t.DayOfWeek - 1;  // Monday 1 .. Sunday 7
  TByteWriter w;
  w.U8(A).U8(cmdClock).U8(8);
  for (int v : {int(t.Sec), int(t.Min), int(t.Hour), weekday, int(t.Day), int(t.Month), year})
    w.U8(ByteToBCD(static_cast<uint8_t>(v)));
  w.U8(0);
  w.U8(Sum8(w.Data().data(), static_cast<uint16_t>(w.Size())));
  Purge();
  if (!SENDBLOCK(w.Data().data(), static_cast<uint16_t>(w.Size()))) return false;
  uint8_t a[kHeader];
  return CollectRounds(*this, a, kHeader, kRounds, kRoundMs) == kHeader;
}

}  // namespace

extern const TDriverDescriptor EE03Driver = {"EE03", "TEE03Device", "EE03", 20, CreateDevice<TEE03Device>};

// EE800x electricity meters (model key "EE03"): up to 32 meters on one
// serial line (8N1, SPEED), reached through a converter unit on the bus or
// the device's own converter (PORT). A read request is the meter's address,
// the command and their sum; the answer is the address, the command, a code
// (0: done), the data length L, L data bytes and the 8-bit sum of the bytes
// before it. Command 5 gives the four tariff energy counters (four packed
// BCD counters of eight digits, least significant byte first, in hundredths
// of a kWh); command 4 with eight data bytes sets the meter's clock.
//
// One meter is read per poll, in the order of EE0, EE1 ...; the average
// power is the energy counted since the meter's previous read divided by the
// time between the two. With SYNTIME a meter's clock is set from the host's
// at its first successful read, and again after every move of the host
// clock. The poll period is 20 s until every meter was visited once, then
// PERIOD minutes divided by the number of meters.
//
// Channel address: low byte the meter's index in the EE list, high byte the
// value: 0-3 the energies of tariffs 1-4 (kWh), 4 the average power (kW);
// as dtFloat or dtDouble.
#include <array>
#include <cstdint>
#include <exception>
#include <string>

#include "core/byte_codec.h"
#include "core/bytes.h"
#include "core/channel_value.h"
#include "core/checksums.h"
#include "core/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/nyl_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr int32_t kMaxMeters = 32;
constexpr size_t kValueCount = 5;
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
constexpr uint8_t kSpeed19200 = 7;

// Values of LastStatus.
constexpr uint8_t lsOk = 0, lsSend = 1, lsAnswer = 2;

struct TEE03Meter {
  uint8_t Address = 0;
  uint8_t State = stError;  // until the first successful read
  bool HasPrev = false;
  bool SyncPending = true;
  double PrevSum = 0.0;
  TDateTime PrevTime = 0.0;
  std::array<double, kValueCount> Values{};  // tariff energies 1-4, the average power
};

// The speed code of a SPEED value: 1200 .. 19200 baud or the codes 0 .. 4
// for the same speeds; -1 for any other value.
int32_t SpeedCodeOf(uint32_t Speed) {
  static const uint32_t kBauds[] = {1200, 2400, 4800, 9600, 19200};
  static const uint8_t kCodes[] = {2, 3, 4, 5, kSpeed19200};
  for (size_t i = 0; i < std::size(kBauds); ++i)
    if (Speed == kBauds[i] || Speed == i) return kCodes[i];
  return -1;
}

// A counter of four packed BCD bytes, least significant first.
uint32_t BCDCounter(const uint8_t* P) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v * 100 + BCDToByte(P[i]);
  return v;
}

class TEE03Device : public TNYLDevice {
 public:
  TEE03Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {}

  bool IsDataReady(uint8_t /*DType*/, uint16_t Addr) override {
    if (State == stError) return true;
    const int32_t m = Addr & 0xFF;
    return m < Count && Meters[static_cast<size_t>(m)].State != stError;
  }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    if (DType == dtFloat) return 4;
    if (DType == dtDouble) return 8;
    return 0;
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType != dtFloat && DType != dtDouble) return;
    const int32_t m = Addr & 0xFF;
    const size_t v = Addr >> 8;
    const double value = m < Count && v < kValueCount ? Meters[static_cast<size_t>(m)].Values[v] : 0.0;
    PutChannelValue(Buf, DType, value);
  }

  // A move of the host clock restarts the power of every meter and sets
  // their clocks again; the last exchange keeps its time.
  void ShiftTime(TDateTime /*Delta*/) override {
    for (TEE03Meter& m : Meters) {
      m.HasPrev = false;
      m.SyncPending = true;
    }
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (State == stError) return stError;
    if (DType != dtFloat && DType != dtDouble) return stError;
    const int32_t m = Addr & 0xFF;
    return m < Count ? Meters[static_cast<size_t>(m)].State : stFailure;
  }

  void ReadParameters() override;

 private:
  // One request (address, command, sum) with its repeats; Data receives the
  // Wanted data bytes of the answer. LastStatus tells how it ended.
  bool Exchange(uint8_t A, uint8_t C, uint8_t Wanted, uint8_t* Data);
  // Collects answer bytes into Buf while they come, over at most kRounds
  // stalls of the receiver; with Wanted, a header with code 0 announcing
  // Wanted data bytes extends the answer to the whole frame. The count.
  size_t Collect(uint8_t* Buf, size_t Expected, int32_t Wanted);
  bool SetClock(uint8_t A);
  void ReadMeter(TEE03Meter& M);

  std::array<TEE03Meter, kMaxMeters> Meters{};
  uint8_t LastStatus = lsOk;
  bool ModeSet = false;
  int32_t Current = 0;
  int32_t Count = 0;
  double CyclePeriod = 10.0;  // PERIOD, minutes
  bool SynTime = false;
  int32_t RetryCount = kDefaultRetry;
};

void TEE03Device::ReadParameters() {
  TNYLDevice::ReadParameters();
  Count = 0;
  for (int32_t n = 0; n < kMaxMeters; ++n) {
    uint32_t address = 0;
    if (!GetParamDWord("EE" + IntToStr(n), address, 0) || address == 0) break;
    TEE03Meter& m = Meters[static_cast<size_t>(n)];
    m = TEE03Meter{};
    m.Address = static_cast<uint8_t>(address & 0xFF);
    Count = n + 1;
  }
  GetParamFloat("PERIOD", CyclePeriod, 10.0);
  GetParamBool("SYNTIME", SynTime, false);
  if (SynTime) DeviceLog("Enable synchronizing time");
  int32_t retry = kDefaultRetry;
  if (GetParamInt("RETRY", retry, kDefaultRetry)) {
    DeviceLog("Use RETRY=" + IntToStr(retry));
    if (retry >= 1 && retry <= kMaxRetry) RetryCount = retry;
  }
  if (Count > 0) {
    DebugLog("Count of EE800x:" + IntToStr(Count));
  } else {
    DebugLog("ERROR: Invalid DEVICE.INI file, address EE800x not present !!!");
    SetState(stFailure);
  }
}

void TEE03Device::DoIO() {
  TNYLDevice::DoIO();
  if (!ModeSet) {
    uint32_t speed = kDefaultSpeed;
    int32_t code = -1;
    try {
      GetParamDWord("SPEED", speed, kDefaultSpeed);
      code = SpeedCodeOf(speed);
    } catch (const std::exception&) {
      // a value that is no number is no supported speed either
      speed = kDefaultSpeed;
    }
    if (code < 0) {
      DeviceLog("ERROR: Not supported transfer rate !");
      speed = kDefaultSpeed;
      code = kSpeed19200;
    }
    DeviceLog("Use transfer rate: " + IntToStr(speed) + " bps");
    ModeSet = SetMode(static_cast<uint8_t>(code), 8, 1);
  }
  if (Count == 0) return;
  if (!ModeSet) {
    SetState(stError);
    return;
  }
  TEE03Meter& m = Meters[static_cast<size_t>(Current)];
  ReadMeter(m);
  switch (LastStatus) {
    case lsOk:
      SetState(stOk);
      m.State = stOk;
      break;
    case lsSend:
      SetState(stError);
      DebugAddr(m.Address, "Error send data");
      break;
    default:
      m.State = stFailure;
      SetState(Count == 1 ? stFailure : stOk);
      DebugAddr(m.Address, "Error read data");
      break;
  }
  if (++Current >= Count) {
    Current = 0;
    SetPeriod(CyclePeriod / 1440.0 / Count);
  }
}

void TEE03Device::ReadMeter(TEE03Meter& M) {
  uint8_t data[kTariffData];
  if (!Exchange(M.Address, cmdTariffs, kTariffData, data)) return;
  double sum = 0.0;
  for (size_t t = 0; t < 4; ++t) {
    M.Values[t] = BCDCounter(data + 4 * t) / 100.0;
    DebugAddr(M.Address, "Tarif " + IntToStr(static_cast<int64_t>(t)) + ": " + FloatToStr(M.Values[t]));
    sum += M.Values[t];
  }
  const TDateTime now = Now();
  if (!M.HasPrev)
    M.HasPrev = true;
  else if (M.PrevTime < now)
    M.Values[kPower] = (sum - M.PrevSum) / 24.0 / (now - M.PrevTime);
  M.PrevSum = sum;
  M.PrevTime = now;
  if (SynTime && M.SyncPending) {
    DebugAddr(M.Address, SetClock(M.Address) ? "Time synchronized successfully" : "Time synchronized failure");
    M.SyncPending = false;
  }
}

size_t TEE03Device::Collect(uint8_t* Buf, size_t Expected, int32_t Wanted) {
  size_t got = 0;
  for (int32_t rounds = 0;;) {
    for (uint8_t b; got < Expected && ReceiveByte(b);) {
      Buf[got++] = b;
      // Only an answer of the wanted size is taken whole; any other stops at
      // its header.
      if (got == kHeader && Wanted >= 0 && Buf[2] == 0 && Buf[3] == Wanted) Expected = Buf[3] + kFrame;
    }
    if (got >= Expected || ++rounds >= kRounds || IsTerminated()) return got;
    SleepMs(kRoundMs);
  }
}

bool TEE03Device::Exchange(uint8_t A, uint8_t C, uint8_t Wanted, uint8_t* Data) {
  const uint8_t request[3] = {A, C, static_cast<uint8_t>(A + C)};
  for (int32_t attempt = 0;; ++attempt) {
    LastStatus = lsSend;
    Purge();
    if (!SENDBLOCK(request, sizeof request)) return false;
    LastStatus = lsAnswer;
    uint8_t a[kAnswerMax];
    const size_t got = Collect(a, kHeader, Wanted);
    const size_t expected = got >= kHeader && a[2] == 0 && a[3] == Wanted ? a[3] + kFrame : kHeader;
    if (got < expected) {
      DebugAddr(A, "Error reading: Wait " + IntToStr(static_cast<int64_t>(expected)) + " Recive " +
                       IntToStr(static_cast<int64_t>(got)));
    } else if (a[2] != 0) {
      DebugAddr(A, "Error reading: Code " + IntToStr(a[2]));
    } else if (a[3] != Wanted) {
      DebugAddr(A, "Error reading: Length " + IntToStr(a[3]));
    } else if (Sum8(a, static_cast<uint16_t>(expected - 1)) != a[expected - 1]) {
      DebugAddr(A, "Error reading: CRC failure");
    } else if (a[0] != A || a[1] != C) {
      DebugAddr(A, "Error reading: Answer of " + IntToStr(a[0]) + " to command " + IntToStr(a[1]));
    } else {
      std::copy_n(a + kHeader, Wanted, Data);
      LastStatus = lsOk;
      DebugAddr(A, "EE800x read OK: " + IntToStr(static_cast<int64_t>(got)));
      return true;
    }
    if (attempt >= RetryCount || IsTerminated()) return false;
  }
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
  return Collect(a, kHeader, -1) == kHeader;
}

}  // namespace

extern const TDriverDescriptor EE03Driver = {"EE03", "TEE03Device", "EE03", 20, CreateDevice<TEE03Device>};

// ECL3 — ECL heating controller: temperatures, circuit modes, status and state words, clock.
// Line: serial 1200 baud 8O1, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT).
// Channels:
//   dtFloat / dtDouble  Addr 0 .. 12   temperature (raw word / 128); state 5
//                                      when the sensor gives 6000h or E000h
//   dtKey               Addr 0, 1      mode of circuit 1 / 2 as a channel
//                                      value (0 off, 1 comfort, 2, 3, 4)
//   dtPump              Addr 0 .. 4    1 when status bit Addr is clear
//   dtByte              Addr 1 bits 2-3, any other Addr bits 0-1 of the
//                                      state word (3 reads 0)
// Parameters: PERIOD (10: minutes after a good poll), SYNTIME (0: set the controller clock), RETRY
//   (3: attempts of each bus exchange behind a converter unit on the bus); and the line keys of every
//   serial instrument.
//
// Every exchange is five bytes each way: the request is a command, a
// register, two data bytes and the XOR of the four; the answer is a status
// byte (1 or 2: done), one byte, the 16-bit value (high byte first) and a
// check byte that makes the XOR of all five 0: an answer names nothing of
// its request. A line whose receive and transmit wires touch gives the
// request back: its status 83h is told apart.
//
// The first good poll reads the controller's identity. Every poll writes the
// circuit modes asked for with PutData, then reads the temperatures, circuit
// modes, status and state words that channels ask for, and the controller
// clock, which is set to the host's when SYNTIME is on, the host clock was
// moved and the two are more than 30 whole minutes apart.
//
// On the controller's own line a request whose answer was missed is not
// asked again: one answer missed fails the poll. The next poll goes on from
// the read that failed (the identity too), keeping what the failed one read,
// so that a line where answers now and then come late still reads every
// value rather than failing each poll at the same late answer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr uint8_t kLineMode = 0x42;  // 1200 baud, odd parity
constexpr uint32_t kAnswerMs = 500;
constexpr size_t kTemps = 13, kCircuits = 3;
constexpr int64_t kClockLimit = 30;
constexpr double kRetrySeconds = 20;
constexpr uint8_t kModeRegister = 0x28, kClockRegister = 0x62;
// The registers of the temperatures, by channel address.
constexpr uint8_t kTempRegister[kTemps] = {0x3A, 0x38, 0x36, 0x34, 0x32, 0x30, 0x46,
                                           0x48, 0x4A, 0x4C, 0x3E, 0x40, 0x3C};
// Channel value <-> controller mode, the same table both ways.
constexpr uint8_t kModeTable[5] = {0, 4, 2, 3, 1};

uint8_t ModeFromValue(uint8_t V) { return V < 5 ? kModeTable[V] : 1; }
uint8_t ValueFromMode(uint8_t M) { return M < 5 ? kModeTable[M] : 4; }

uint8_t Hi(uint16_t W) { return static_cast<uint8_t>(W >> 8); }
uint8_t Lo(uint16_t W) { return static_cast<uint8_t>(W); }

std::string StatusText(uint8_t Status) {
  switch (Status) {
    case 0x00: return "error code: unknown value";
    case 0x10: return "error code: invalid value for date or clock";
    case 0x20: return "error code: non existing circuit is chosen";
    case 0x30: return "error code: non existing mode is chosen";
    case 0x40: return "error code: non existing port is chosen";
    case 0xF0: return "error code: communication error";
    case 0x83: return "error code: unknown code:83, short circuit possible: RxD-TxD";
    default: return "error code: unknown code:" + IntToHex(static_cast<int32_t>(Status), 2);
  }
}

// The application letter and number of the application word.
std::string AppTypeText(uint16_t W) {
  static const char kLetters[] = "AbCdEFGHLnoPU";
  if (Hi(W) > 12) return "unknown";
  return StrFmt("%c%u", kLetters[Hi(W)], Lo(W));
}

struct TTemp {
  float Value = 0;
  bool Wanted = false;
  uint8_t State = stFailure;
};

struct TCircuit {
  bool Wanted = false, Pending = false;
  uint8_t NewMode = 0, Mode = 0;
};

class TECL3Device : public TNYLDevice {
 public:
  TECL3Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TNYLDevice::PrepareChannel(DType, Addr);
    if ((DType == dtFloat || DType == dtDouble) && Addr < kTemps) Temps[Addr].Wanted = true;
    if (DType == dtKey && Addr < 2) Circuits[Addr].Wanted = true;
    if (DType == dtPump) StatusWanted = true;
    if (DType == dtByte) StateWanted = true;
  }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtByte:
      case dtPump:
      case dtKey: return 1;
      case dtFloat: return 4;
      case dtDouble: return 8;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override;
  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override;

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    TNYLDevice::PutData(Buf, Len, DType, Addr);
    if (DType != dtKey || Addr >= kCircuits || Len < 1) return;
    TCircuit& c = Circuits[Addr];
    const uint8_t m = ModeFromValue(Buf[0]);
    if (m == c.Mode) return;
    c.Pending = true;
    c.NewMode = m;
    ImmediatelyDoIO();
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamBool("SYNTIME", SynTime, false);
    GetParamPeriod(PeriodMinutes, 10);
    int32_t retry = 3;
    GetParamBounded("RETRY", retry, 3, kMaxRetries);
    SetRetryCount(retry);
  }

 private:
  // The whole answers Bytes hold from their start: five bytes each, their
  // XOR 0 (late answers that come together settle as many answers given up).
  static size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* Bytes, size_t Len) {
    size_t whole = 0;
    for (size_t at = 0; at + 5 <= Len && Xor8(Bytes + at, 5) == 0; at += 5) ++whole;
    return whole;
  }
  // One exchange: the 16-bit value of the answer.
  uint16_t Request(uint8_t A, uint8_t B, uint8_t C, uint8_t D);
  // A read: Request, its answer taken as ReadAnswer takes it.
  uint16_t Read(uint8_t A, uint8_t B, uint8_t C = 0, uint8_t D = 0);
  void Identify();
  void WritePendingModes();
  // The reads of a poll after the mode writes, by step: a temperature each,
  // the modes, the status word, the state word and the clock.
  void ReadStep(size_t Step);
  void ReadClock();

  bool ModeSet = false;
  bool Detected = false;
  double PeriodMinutes = 10;
  std::array<TTemp, kTemps> Temps{};
  std::array<TCircuit, kCircuits> Circuits{};
  uint16_t StatusWord = 0;
  bool StatusWanted = false;
  uint16_t StateWord = 0;
  bool StateWanted = false;
  TDateTime DevTime = 0;
  bool SynTime = false;
  // Where the last poll failed: the identity word and the step the next
  // poll begins with, and the identity words read so far.
  size_t NextIdentity = 0, NextStep = 0;
  std::array<uint16_t, 7> IdentityWords{};
};

constexpr size_t kModesStep = kTemps, kStatusStep = kTemps + 1, kStateStep = kTemps + 2, kClockStep = kTemps + 3,
                 kSteps = kTemps + 4;

uint16_t TECL3Device::Request(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  std::array<uint8_t, 5> q = {A, B, C, D, 0};
  q[4] = Xor8(q.data(), 4);
  Purge();
  if (!SENDBLOCK(q.data(), 5)) throw ETCError("can't send request", ETCError::PathFailed);
  std::array<uint8_t, 5> a{};
  if (!RECIVEBLOCK(a.data(), 5, kAnswerMs)) throw ETCError("device not answer", ETCError::AnswerFailed);
  // An answer refused on its content gives the request up: the next one
  // goes out on a settled line.
  auto refuse = [this](const std::string& Why) {
    RequestGivenUp();
    return ETCError(Why, ETCError::AnswerFailed);
  };
  if (Xor8(a.data(), 5) != 0) throw refuse("bad checksum");
  // An answer with more bytes behind it may answer an earlier request.
  if (MoreAfterAnswer()) throw refuse("more bytes after the answer");
  if (a[0] != 1 && a[0] != 2) throw ETCError(StatusText(a[0]), ETCError::AnswerFailed);
  return static_cast<uint16_t>(a[2] << 8 | a[3]);
}

// An answer names neither its command nor its register: while a late
// answer may still come (AnswerInDoubt), a word is taken when a second
// asking gives the same.
uint16_t TECL3Device::Read(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  const std::optional<uint16_t> w = ReadAnswer(*this, [&] { return Request(A, B, C, D); });
  if (!w) throw ETCError("no two answers agree while a late answer may come", ETCError::AnswerFailed);
  return *w;
}

void TECL3Device::Identify() {
  // (command, register) of the identity words, in order
  static constexpr std::array<std::array<uint8_t, 2>, 7> kIdentity = {
      {{0x83, 0xE4}, {0x83, 0xED}, {0x83, 0xEA}, {0x83, 0xEC}, {0x80, 0x0A}, {0x80, 0x09}, {0x83, 0xE0}}};
  for (; NextIdentity < kIdentity.size(); ++NextIdentity)
    IdentityWords[NextIdentity] = Read(kIdentity[NextIdentity][0], kIdentity[NextIdentity][1]);
  NextIdentity = 0;
  const auto& [deviceNo, w, sw, hw, card, appWord, slave] = IdentityWords;
  const std::string number = StrFmt("%u%.2u", Hi(w), Lo(w));
  const int32_t serialNumber = static_cast<int32_t>(std::stol(number));
  DebugLog(StrFmt("device:'ECL-%.3u' sernum:%d HW_ver:'%s' SW_ver:%u app_type:'%s' card_ver:'CI%.2u' slave_addr:%u",
                  deviceNo, serialNumber, std::string(1, static_cast<char>(Hi(hw))).c_str(), Hi(sw),
                  AppTypeText(appWord).c_str(), Lo(card), Lo(slave)));
  Detected = true;
}

void TECL3Device::WritePendingModes() {
  for (size_t i = 0; i < 2; ++i) {
    TCircuit& c = Circuits[i];
    if (!c.Wanted || !c.Pending) continue;
    DebugLog(
        StrFmt("try put mode: circuit: %u oldmode: %u newmode: %u", static_cast<unsigned>(i + 1), c.Mode, c.NewMode));
    uint16_t w = Read(0xCD, kModeRegister);
    if (c.NewMode == 0) {
      w = 0;
    } else {
      // a circuit that is off would stay off: it takes mode 1
      if (Hi(w) == 0) w |= 0x0100;
      if (Lo(w) == 0) w |= 0x0001;
    }
    if (i == 0)
      Request(0xDD, kModeRegister, c.NewMode, Lo(w));
    else
      Request(0xDD, kModeRegister, Hi(w), c.NewMode);
    c.Pending = false;
  }
}

void TECL3Device::ReadStep(size_t Step) {
  if (Step < kTemps) {
    TTemp& t = Temps[Step];
    if (!t.Wanted) return;
    const uint16_t w = Read(0xCE, kTempRegister[Step]);
    t.Value = static_cast<float>(static_cast<int16_t>(w) / 128.0);
    t.State = w == 0x6000 || w == 0xE000 ? stWrong : stOk;
  } else if (Step == kModesStep) {
    if (!Circuits[0].Wanted && !Circuits[1].Wanted) return;
    const uint16_t w = Read(0xCD, kModeRegister);
    Circuits[0].Mode = Hi(w);
    Circuits[1].Mode = Lo(w);
  } else if (Step == kStatusStep) {
    if (StatusWanted) StatusWord = Read(0x20, 0);
  } else if (Step == kStateStep) {
    if (StateWanted) StateWord = Read(0x22, 0);
  } else if (Step == kClockStep) {
    ReadClock();
  }
}

void TECL3Device::ReadClock() {
  std::array<uint16_t, 3> w{};
  for (size_t k = 0; k < 3; ++k) w[k] = Read(0xCF, static_cast<uint8_t>(kClockRegister + 2 * k), 0xFF, 0xFF);
  try {
    DevTime = EncodeDateTime(1900 + Lo(w[2]), Hi(w[2]), Lo(w[1]), Hi(w[1]), Lo(w[0]), Hi(w[0]), 0);
  } catch (const EConvertError& e) {
    DebugLog(std::string("can't convert datetime:") + e.what());
    DevTime = 0;
  }
  if (!ClockNeedsSetting(SynTime, *this, DevTime, kClockLimit)) return;
  DebugLog("difference of time more than 30 minutes, try adjusting");
  const TDateTime now = Now();
  const TDateParts p = DecodeDateTime(now);
  const std::array<uint16_t, 3> set = {static_cast<uint16_t>(p.Sec << 8 | p.Min),
                                       static_cast<uint16_t>(p.Hour << 8 | p.Day),
                                       static_cast<uint16_t>(p.Month << 8 | (p.Year - 1900))};
  for (size_t k = 0; k < 3; ++k) Request(0xDF, static_cast<uint8_t>(kClockRegister + 2 * k), Hi(set[k]), Lo(set[k]));
  DevTime = now;
  DebugLog("time adjusted");
}

void TECL3Device::DoIO() {
  TNYLDevice::DoIO();
  try {
    if (!ModeSet) {
      if (!SetMode(kLineMode, 8, 1)) throw ETCError("can't set serial mode", ETCError::PathFailed);
      ModeSet = true;
    }
    if (!Detected) Identify();
    WritePendingModes();
    for (; NextStep < kSteps; ++NextStep) ReadStep(NextStep);
    NextStep = 0;
    DebugLog("data read successfully, internal DateTime: " + DateTimeText(DevTime));
    SetPeriod(PeriodMinutes / 1440.0);
    SetState(stOk);
  } catch (const ETCError& e) {
    HandleTCError(*this, e);
    SetPeriod(kRetrySeconds / 86400.0);
  }
}

void TECL3Device::GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) {
  switch (DType) {
    case dtFloat:
    case dtDouble:
      if (Addr < kTemps) PutChannelValue(Buf, DType, Temps[Addr].Value);
      break;
    case dtKey:
      if (Addr < 2) PutChannelValue(Buf, DType, ValueFromMode(Circuits[Addr].Mode));
      break;
    case dtPump:
      if (Addr <= 4) PutChannelValue(Buf, DType, (StatusWord >> Addr & 1) == 0 ? 1 : 0);
      break;
    case dtByte: {
      const uint8_t v = (Addr == 1 ? StateWord >> 2 : StateWord) & 3;
      PutChannelValue(Buf, DType, v == 3 ? 0 : v);
      break;
    }
    default: break;
  }
}

uint8_t TECL3Device::GetChannelState(uint8_t DType, uint16_t Addr) {
  if (State != stOk) return State;
  switch (DType) {
    case dtFloat:
    case dtDouble:
      if (Addr >= kTemps) return stFailure;
      return Temps[Addr].State != stOk ? Temps[Addr].State : State;
    // a circuit or pump the controller does not have reads as a temperature
    // it does not have: 4 and no value
    case dtKey: return Addr < 2 ? stOk : stFailure;
    case dtPump: return Addr <= 4 ? stOk : stFailure;
    case dtByte: return stOk;
    default: return State;  // a type without a value: the controller's state
  }
}

}  // namespace

extern const TDriverDescriptor ECL3Driver = {"ECL3", "TECL3Device", "ECL3", 1, CreateDevice<TECL3Device>};

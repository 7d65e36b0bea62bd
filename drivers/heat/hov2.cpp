// HOV2 — heating regulator: two control contours with a mode byte each and eight temperature
// sensors.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT); first period 60 s.
// Channels: dtFloat / dtDouble Addr 0 .. 7 the temperature of sensor Addr + 1 (a larger Addr reads
//   0); dtKey Addr 0, 1 the mode of the contour (any other Addr reads 0), writable. Every channel
//   is readable after the first poll, whatever its outcome.
// Parameters, read at the first poll: PERIOD (1: minutes), SPEED (9600: 9600, 19200, 38400, 57600
//   or 115200); and the line keys of every serial instrument.
//
// A frame, both ways, is the address (0 in requests), the command, a zero
// byte, the data and the CRC-16 (Modbus polynomial) of all the bytes before
// it, high byte first. An answer with N data bytes is N + 5 bytes long; its
// data starts at byte 3. Nothing in an answer names its request: each read
// goes out only once no other request's answer may still come late, so that
// what it takes is its own answer, and the modes and temperatures of a poll
// are read again when a late answer nothing explains showed meanwhile.
//
//   80h  contour, mode     no data        set the mode of a contour
//   51h  52h 00h 02h       5 bytes        the modes of contours 0 and 1 in
//                                         data bytes 3 and 4
//   10h  sensor 1 .. 8     4 bytes        temperature in data bytes 1 .. 3
//
// Every poll first sends the modes written to the key channels since the
// last one (a pending command makes the device due at once), then reads
// the modes, and, in a poll without a command, the temperatures: all eight
// at the first pass, later only those a channel reads. Each exchange is
// tried up to four times; a command is sent once whatever its outcome.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/wire/byte_codec.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"

namespace {

constexpr int64_t kAttempts = 4;
constexpr int32_t kRounds = 4, kRoundMs = 10;
constexpr size_t kSensors = 8, kContours = 2;
constexpr uint8_t cmdSetMode = 0x80, cmdModes = 0x51, cmdTemperature = 0x10;
// What an exchange ended with: the answer was good / the request could not
// be sent / no answer or a bad one.
constexpr uint8_t esGood = 0, esSend = 1, esAnswer = 2;

// The regulator's number: bytes e, h, l; mantissa (h and 3Fh) × 256 + l,
// negative with bit 7 of h; exponent e and 7Fh, negative with bit 7 of e;
// the value is mantissa × 2^exponent / 16384.
double DecodeTemperature(uint8_t E, uint8_t H, uint8_t L) {
  int32_t mantissa = (H & 0x3F) * 256 + L;
  if (H & 0x80) mantissa = -mantissa;
  int32_t exponent = E & 0x7F;
  if (E & 0x80) exponent = -exponent;
  return std::ldexp(static_cast<double>(mantissa), exponent) / 16384.0;
}

// How many whole answers the bytes From .. From + Len hold from their start
// (answers held behind a late one come with it): each has 0, 4 or 5 data
// bytes (a command, a temperature, the modes) and ends with its CRC.
size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* From, size_t Len) {
  size_t whole = 0;
  for (size_t at = 0; at < Len; ++whole) {
    size_t n = 0;
    for (const size_t data : {0u, 4u, 5u}) {
      const size_t len = data + 5;
      if (at + len > Len) break;
      const uint16_t crc = CRC16(From + at, static_cast<int32_t>(len - 2), 0xFFFF);
      if (From[at + len - 2] == (crc >> 8) && From[at + len - 1] == (crc & 0xFF)) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    at += n;
  }
  return whole;
}

class THOV2Device : public TNYLDevice {
 public:
  THOV2Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    AllNotReady = true;
    SetAnswerCounter(WholeAnswers);
  }

  // A sensor or contour beyond the regulator's own is never ready; a channel
  // of a type without a value carries the regulator's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    const bool temperature = DType == dtFloat || DType == dtDouble;
    if (temperature && Addr < kSensors) Wanted[Addr] = true;
    if ((temperature && Addr >= kSensors) || (DType == dtKey && Addr >= kContours)) return false;
    return TNYLDevice::IsDataReady(DType, Addr);
  }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtFloat: return 4;
      case dtDouble: return 8;
      case dtKey: return 1;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType == dtFloat || DType == dtDouble) PutChannelValue(Buf, DType, Addr < kSensors ? Temperatures[Addr] : 0.0);
    if (DType == dtKey) PutChannelValue(Buf, DType, Addr < kContours ? Modes[Addr] : 0);
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    TNYLDevice::PutData(Buf, Len, DType, Addr);
    if (DType != dtKey || Addr >= kContours || Len < 1) return;
    ControlValue[Addr] = Buf[0];
    ControlPending[Addr] = true;
  }

  bool NeedIO() override { return TNYLDevice::NeedIO() || ControlPending[0] || ControlPending[1]; }

 private:
  // One request with its attempts, an answer of Answer data bytes expected;
  // Data gets those from From on (the ones the command gives). False when
  // every attempt failed, or the answers in doubt never passed.
  bool Exchange(uint8_t Command, const std::vector<uint8_t>& Request, size_t Answer, std::vector<uint8_t>& Data,
                size_t From = 0);
  std::vector<uint8_t> Attempt(const std::vector<uint8_t>& Frame, size_t Answer, size_t From);
  // True when line mode is set (at the first poll, or again after a failure).
  bool PrepareLine();
  // The temperatures due into To; false when one could not be read (the
  // sweep ends there).
  bool ReadTemperatures(std::array<double, kSensors>& To);

  uint8_t ExchangeState = esGood;
  bool ModeSet = false;
  std::array<double, kSensors> Temperatures{};
  std::array<bool, kSensors> Wanted{};
  std::array<bool, kContours> ControlPending{};
  std::array<uint8_t, kContours> ControlValue{};
  std::array<uint8_t, kContours> Modes{};
  bool FirstPoll = true;
};

std::vector<uint8_t> THOV2Device::Attempt(const std::vector<uint8_t>& Frame, size_t Answer, size_t From) {
  ExchangeState = esSend;
  Purge();
  if (!SENDBLOCK(Frame.data(), static_cast<uint16_t>(Frame.size()))) throw ETCError("Send error", ETCError::PathFailed);
  const size_t want = Answer + 5;
  std::vector<uint8_t> a(want);
  // kRounds rounds; on a line whose answers were seen to come later, as
  // late as they came (AnswerWaitMs: a failed read ends the pass, so an
  // answer held on its way is better waited for than given up and asked
  // again behind it).
  const int32_t rounds = static_cast<int32_t>((AnswerWaitMs(kRounds * kRoundMs) + kRoundMs - 1) / kRoundMs);
  const size_t got = CollectRounds(*this, a.data(), want, rounds, kRoundMs);
  ExchangeState = esAnswer;
  if (got < want) throw ETCError("Recive " + std::to_string(got) + " error", ETCError::AnswerFailed);
  const uint16_t crc = CRC16(a.data(), static_cast<int32_t>(Answer + 3), 0xFFFF);
  if (a[Answer + 3] != (crc >> 8) || a[Answer + 4] != (crc & 0xFF)) throw ETCError("Error KS", ETCError::AnswerFailed);
  // bytes right behind it: it may be an earlier request's answer
  if (MoreAfterAnswer()) throw ETCError("More bytes after the answer", ETCError::AnswerFailed);
  ExchangeState = esGood;
  return std::vector<uint8_t>(a.begin() + 3 + static_cast<std::ptrdiff_t>(From),
                              a.begin() + 3 + static_cast<std::ptrdiff_t>(Answer));
}

bool THOV2Device::Exchange(uint8_t Command, const std::vector<uint8_t>& Request, size_t Answer,
                           std::vector<uint8_t>& Data, size_t From) {
  TByteWriter w;
  w.U8(0).U8(Command).U8(0).Bytes(Request);
  w.U16BE(CRC16(w.Data().data(), static_cast<int32_t>(w.Size()), 0xFFFF));
  const std::vector<uint8_t> frame = std::move(w.Data());
  auto ask = [&] {
    return RepeatAttempts(*this, kAttempts, [&] { return Attempt(frame, Answer, From); },
                          {.OnFail = [&](const ETCError& e) { DebugLog(e.GetText()); }});
  };
  try {
    // a command is sent once
    if (Answer == 0) {
      ask();
      return true;
    }
    // The answer names nothing of its request: it goes out only once no
    // other request's answer is in doubt (ReadSureAnswer), so that what it
    // takes is its own answer, or the late answer of its own earlier asking
    // (the same frame asked again unchanged).
    const bool got = ReadSureAnswer(
        *this,
        [&] {
          Data = ask();
          return true;
        },
        std::string(frame.begin(), frame.end()));
    if (!got) ExchangeState = esAnswer;
    return got;
  } catch (const ETCError&) {
    return false;
  }
}

bool THOV2Device::PrepareLine() {
  if (ModeSet) return true;
  PeriodParam(TPeriodUnit::Minutes, 1);
  const TSpeedParam speed =
      SpeedFromParam(*this, 9600, {9600, 19200, 38400, 57600, 115200}, 9600, "ERROR: Not supported transfer rate !");
  DebugLog("Use transfer rate: " + speed.Text + " bps");
  ModeSet = SetMode(speed.Code, 8, 1);
  DebugLog(ModeSet ? "Mode set" : "Error set mode");
  return ModeSet;
}

bool THOV2Device::ReadTemperatures(std::array<double, kSensors>& To) {
  std::vector<uint8_t> data;
  for (uint8_t sensor = 1; sensor <= kSensors; ++sensor) {
    if (!Wanted[sensor - 1] && !FirstPoll) continue;
    if (!Exchange(cmdTemperature, {sensor}, 4, data, 1)) {
      DebugLog("Error reading temperature");
      return false;
    }
    To[sensor - 1] = DecodeTemperature(data[0], data[1], data[2]);
    DebugLog("Temperature " + std::to_string(sensor) + " read ok");
  }
  return true;
}

void THOV2Device::DoIO() {
  TNYLDevice::DoIO();
  if (!PrepareLine()) {
    SetState(stError);
    SetAllDataReady();
    return;
  }
  bool commanded = false;
  std::vector<uint8_t> data;
  for (uint8_t contour = 0; contour < kContours; ++contour) {
    if (!ControlPending[contour]) continue;
    DebugLog("Recive control signal, contour: " + std::to_string(contour) +
             ", data: " + std::to_string(ControlValue[contour]));
    ControlPending[contour] = false;
    commanded = true;
    const bool ok = Exchange(cmdSetMode, {contour, ControlValue[contour]}, 0, data);
    DebugLog(ok ? "Control execute ok" : "Control execute failure");
  }
  // The modes and the temperatures are one whole, each answer read sure on
  // its own (Exchange), read again when a late answer nothing explains
  // showed meanwhile (ReadSureWhole). A pass that fails half-way keeps what
  // it read before the failure, unless such a late answer showed during it.
  std::array<uint8_t, kContours> modes = Modes;
  std::array<double, kSensors> temperatures = Temperatures;
  bool modesRead = false, failed = false;
  uint32_t unexplained = 0;
  const bool sure = ReadSureWhole(*this, [&] {
    modes = Modes;
    temperatures = Temperatures;
    unexplained = LateAnswersUnexplained();
    failed = true;
    modesRead = Exchange(cmdModes, {0x52, 0x00, 0x02}, 5, data, 3);
    if (!modesRead) {
      DebugLog("Error reading current mode");
      return false;
    }
    modes = {data[0], data[1]};
    DebugLog("Mode read: " + std::to_string(modes[0]) + " " + std::to_string(modes[1]));
    failed = !commanded && !ReadTemperatures(temperatures);
    return !failed;
  });
  if (modesRead && !commanded) FirstPoll = false;
  if (sure || (failed && LateAnswersUnexplained() == unexplained)) {
    Modes = modes;
    Temperatures = temperatures;
  } else if (ExchangeState == esGood) {
    ExchangeState = esAnswer;
  }
  SetState(ExchangeState == esGood ? stOk : ExchangeState == esSend ? stError : stFailure);
  SetAllDataReady();
}

}  // namespace

extern const TDriverDescriptor HOV2Driver = {"HOV2", "THOV2Device", "HOV2", 60, CreateDevice<THOV2Device>};

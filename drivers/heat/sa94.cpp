// SA94 — SA-94 heat computers (types /1, /2, /2M, /3).
// Line: serial 8E1 at SPEED (2400 or 4800 baud), behind a converter unit on the bus ([HUX]) or on
//   the device's own line ([DIRECT], PORT); first period 20 s.
// Channels: Addr = parameter number 0 .. 15 (a larger Addr delivers 0); dtFloat and dtDouble.
//   Parameters 0 and 1 are per second on the computer and per hour here; 10 is the time of day,
//   11 the date.
// Parameters: ADDR (0: network address), PERIOD (10: minutes between polls), RETRY (5), SPEED
//   (2400); and the line keys of every serial instrument.
//
// Requests and answers are plain bytes of fixed length, without framing or
// check bytes. A poll selects the computer by its network address (it
// answers a status byte), reads its type and version once, reads the current
// parameters 0 .. 15 the channels ask for (always 10 and 11, its time and
// date) and deselects it again.
//
// The computer is one archive source (day records); its records are not
// read: every record request ends without one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"

namespace {

constexpr size_t kParams = 16, kTime = 10, kDate = 11, kTypeLen = 128;
constexpr int32_t kRoundMs = 50;
// The longest a request is waited for on a line of late answers, a second:
// given up after it, its answer stays outstanding little longer than one
// given up sooner (twelve seconds, where the line's least is ten).
constexpr uint32_t kLongerWaitMs = 1000;

// The computer's float: a0 the exponent plus 2, bit 7 of a1 the sign, the
// low 7 bits of a1, a2 and a3 the fraction.
double SA94DecodeFloat(const uint8_t* P) {
  const uint8_t e = P[0] > 1 ? static_cast<uint8_t>(P[0] - 2) : 0;
  const uint8_t ieee[4] = {P[3], P[2], static_cast<uint8_t>((P[1] & 0x7F) | ((e & 1) << 7)),
                           static_cast<uint8_t>((e >> 1) | (P[1] & 0x80))};
  TByteReader r(ieee, 4);
  return static_cast<double>(r.F32());
}

// Hour, minute, second in packed BCD at a1 .. a3; 0 when no valid time.
TDateTime SA94DecodeTime(const uint8_t* P) {
  TDateTime t;
  return TryEncodeTime(BCDToByte(P[1]), BCDToByte(P[2]), BCDToByte(P[3]), 0, t) ? t : 0.0;
}

// Day, month, year in packed BCD at a1 .. a3 (a year below 95 is 20xx);
// 0 when no valid date.
TDateTime SA94DecodeDate(const uint8_t* P) {
  const int32_t year = BCDToByte(P[3]);
  TDateTime d;
  return TryEncodeDate(year < 95 ? 2000 + year : 1900 + year, BCDToByte(P[2]), BCDToByte(P[1]), d) ? d : 0.0;
}

// How many whole answers the bytes From .. From + Len hold from their start
// (answers held behind a late one come with it): a run of parameter
// answers, four bytes each. Bytes of another length may hold a selection's
// status byte or part of the type block, and are not counted (they settle
// one); where only selections' answers are in doubt (OnlySelections), each
// byte is one status byte.
size_t WholeAnswers(size_t Len, bool OnlySelections) {
  if (OnlySelections) return Len;
  return Len % 4 == 0 && Len <= 4 * kParams ? Len / 4 : 0;
}

class TSA94Device : public TNYLDevice {
 public:
  TSA94Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    Wanted[kTime] = Wanted[kDate] = true;
    SetAnswerCounter([this](uint32_t /*Unit*/, const uint8_t* /*From*/, size_t Len) {
      return WholeAnswers(Len, AnswerInDoubtOnlyOf(SelectionRequest()));
    });
  }

  void ReadParameters() override;

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TNYLDevice::PrepareChannel(DType, Addr);
    if ((DType == dtFloat || DType == dtDouble) && Addr < kParams) Wanted[Addr] = true;
  }

  void DoIO() override;

  // An address beyond its values is never ready; a channel of a type
  // without a value carries the device's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || Addr < kParams) && TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return RealValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (RealValueSize(DType) == 0) return;
    PutChannelValue(Buf, DType, Addr < kParams ? Values[Addr] : 0.0);
  }

  // ---- the archive source ----

  bool HasArchive(int32_t /*Index*/) override { return State == stOk; }

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    if (Index != 0) return {};
    TArchiveIdentity id;
    id.DevID = "SA94_" + std::to_string(Addr);
    id.TypeSet = 1u << atDay;
    id.DevClassID = 1;
    id.TypeName = TypeText;
    id.SerNum = std::to_string(Addr);
    id.Version = VersionText;
    id.HDevNumber = 1;
    return id;
  }

  TDateTime GetDeviceClock(int32_t /*Index*/) override { return Values[kTime] + Values[kDate]; }

  bool GetArchiveRecord(int32_t Index, int32_t /*Type*/, TDateTime Time, TARCRecord& /*Rec*/) override {
    if (Index == 0) DebugLog("reading day archive record for " + DateTimeText(Time));
    return false;
  }

 private:
  // Sends Req and collects exactly AnsLen bytes, RETRY + 1 times at most;
  // LastError tells how the last attempt ended.
  bool Request(const uint8_t* Req, uint16_t ReqLen, uint8_t* Answer, size_t AnsLen);
  // The selection of the computer at Addr; its answer is one status byte.
  std::string SelectionRequest() const;
  bool SelectDevice();
  void DeselectDevice();
  void ReadType();
  void ReadValues();
  // The exchange error of a failed request: the answer failed when the
  // request went out, else the way to the computer.
  ETCError Failed(const std::string& Text) const {
    return ETCError(Text, LastError == 2 ? ETCError::AnswerFailed : ETCError::PathFailed);
  }

  bool ModeSet = false;
  bool NeedTypeRead = true;
  std::array<bool, kParams> Wanted{};
  std::array<double, kParams> Values{};
  double Period = 10;  // minutes
  uint8_t SpeedCode = 3;
  uint32_t Addr = 0;
  std::string TypeText;
  std::string VersionText;
  uint8_t ArchiveType = 0;
  uint8_t Status = 0;
  bool Selected = false;
  int32_t LastError = 0;
  int32_t Retry = 5;
};

void TSA94Device::ReadParameters() {
  TNYLDevice::ReadParameters();
  GetParamPeriod(Period, 10);
  GetParamBounded("RETRY", Retry, 5, kMaxRetries);
  // the selection bytes carry 6 + 7 + 7 bits of the address: a wider one
  // selects the computer at its low bits (the warning line names them), and
  // is checked for 0 and names the archive source as written
  GetParamDWord("ADDR", Addr, 0, {}, (1u << 20) - 1);
  if (Addr == 0) {
    DeviceLog("ERROR: Address of SA94 not specified, please check device.ini !");
    return;
  }
  SpeedCode = SpeedFromParam(*this, 2400, {2400, 4800}, 2400, "ERROR: Not supported transfer rate, use 2400 bps").Code;
  CreateReaders(1);
}

bool TSA94Device::Request(const uint8_t* Req, uint16_t ReqLen, uint8_t* Answer, size_t AnsLen) {
  const int32_t rounds = static_cast<int32_t>(AnsLen / 2 + 4);
  for (int32_t attempt = 1;; ++attempt) {
    LastError = 1;
    if (Purge() && SENDBLOCK(Req, ReqLen)) {
      LastError = 2;
      // On a line whose answers were seen to come later than the rounds
      // last, as late as they came (AnswerWaitMs): an answer given up keeps
      // the next parameter waiting until it has shown, so an answer held on
      // its way is better waited for than given up and asked again. No
      // longer than kLongerWaitMs: an answer lost after it is in doubt little
      // longer than one given up after the rounds.
      const int32_t longer = std::max<int32_t>(
          rounds, static_cast<int32_t>(std::min(AnswerWaitMs(rounds * kRoundMs), kLongerWaitMs) / kRoundMs));
      // a whole answer with more bytes right behind it may be the late
      // answer of an earlier request: it is not taken
      if (CollectRounds(*this, Answer, AnsLen, longer, kRoundMs) == AnsLen && (AnsLen == 0 || !MoreAfterAnswer())) {
        LastError = 0;
        return true;
      }
      RequestGivenUp();
    }
    if (Retry < attempt || IsTerminated()) return false;
  }
}

std::string TSA94Device::SelectionRequest() const {
  return {static_cast<char>(0xC0 | (Addr >> 14)), static_cast<char>((Addr >> 7) & 0x7F), static_cast<char>(Addr & 0x7F)};
}

bool TSA94Device::SelectDevice() {
  const std::string req = SelectionRequest();
  Selected = Request(reinterpret_cast<const uint8_t*>(req.data()), 3, &Status, 1);
  return Selected;
}

void TSA94Device::DeselectDevice() {
  if (!Selected) return;
  const uint8_t req = 0xFF;
  Request(&req, 1, nullptr, 0);
  Selected = false;
}

void TSA94Device::ReadType() {
  static const uint8_t req[3] = {0xB7, 0x40, 0x02};
  std::array<uint8_t, kTypeLen> b{};
  if (!Request(req, 3, b.data(), kTypeLen)) throw Failed("can't read type and version information");
  switch (b[2]) {
    case '1': TypeText = "SA-94/1"; break;
    case '2':
    case 'U': TypeText = "SA-94/2"; break;
    case '3': TypeText = "SA-94/2M"; break;
    case '4': TypeText = "SA-94/3"; break;
    default: TypeText = "SA-94/??"; break;
  }
  VersionText = std::string{static_cast<char>(b[2]), static_cast<char>(b[3]), static_cast<char>(b[4]), '-',
                            static_cast<char>(b[8]), static_cast<char>(b[9])};
  if (b[1] != ' ') VersionText = (static_cast<char>(b[1]) + VersionText).substr(0, 8);
  if (b[2] == '4') {
    ArchiveType = 0;
    if (b[1] == 'M' && b[3] == '5' && b[4] == '1') {
      const int32_t k = (Status >> 2 & 1) + 2 * (Status >> 5 & 1);
      if (k <= 1)
        ArchiveType = (Status & 0x02) != 0 ? 5 : 6;
      else
        ArchiveType = k == 2 ? 7 : 4;
    }
  } else if (b[4] == '1') {
    ArchiveType = b[1] == 'M' ? 2 : 1;
  } else {
    ArchiveType = 3;
  }
  DebugLog("SA-94 detected: Type=" + TypeText + " Version=" + VersionText +
           " Archive_type=" + std::to_string(ArchiveType));
}

void TSA94Device::ReadValues() {
  // The answers carry no parameter number and all have four bytes: each is
  // read sure on its own (ReadSureAnswer: asked only once no other
  // request's answer is in doubt, so that what it takes is its own answer,
  // or the late answer of its own earlier asking), and the values of one
  // poll are read again when a late answer nothing explains showed
  // meanwhile (ReadSureWhole); until then every channel keeps its value.
  std::array<double, kParams> read = Values;
  const bool sure = ReadSureWhole(*this, [&] {
    read = Values;
    for (size_t i = 0; i < kParams; ++i) {
      if (!Wanted[i]) continue;
      const uint8_t req = static_cast<uint8_t>(0x80 | i);
      uint8_t a[4];
      const auto decode = [i](const uint8_t* A) { return i == kTime ? SA94DecodeTime(A) : SA94DecodeDate(A); };
      const bool answered = ReadSureAnswer(
          *this,
          [&] {
            if (!Request(&req, 1, a, 4)) return false;
            // A time or date that is none may be another parameter's answer:
            // asked once more, the computer's second answer counts.
            return (i != kTime && i != kDate) || decode(a) != 0.0 || Request(&req, 1, a, 4);
          },
          std::string(1, static_cast<char>(req)));
      if (!answered) throw Failed("can't read current parameter number " + std::to_string(i));
      if (i == kTime || i == kDate) {
        read[i] = decode(a);
        if (i == kDate) DebugLog("internal datetime: " + DateTimeText(read[kTime] + read[kDate]));
      } else {
        read[i] = SA94DecodeFloat(a) * (i <= 1 ? 3600.0 : 1.0);
        DebugLog("current parameter " + std::to_string(i) + " = " + FloatToStr(read[i]));
      }
    }
    return true;
  });
  if (!sure) throw ETCError("current parameters not read sure", ETCError::AnswerFailed);
  Values = read;
}

void TSA94Device::DoIO() {
  TNYLDevice::DoIO();
  try {
    if (!ModeSet) {
      if (!SetMode(static_cast<uint8_t>(SpeedCode | 0x80), 8, 1))
        throw ETCError("can't set mode nyld", ETCError::PathFailed);
      ModeSet = true;
    }
    if (Addr == 0) throw ETCError("address of SA94 not specified, check device.ini", ETCError::AnswerFailed);
    if (!SelectDevice()) throw Failed("can't select device");
    try {
      if (NeedTypeRead) {
        ReadType();
        NeedTypeRead = false;
      }
      ReadValues();
      SetState(stOk);
      SetPeriod(Period / 1440.0);
    } catch (...) {
      DeselectDevice();
      throw;
    }
    DeselectDevice();
  } catch (const ETCError& e) {
    HandleTCError(*this, e);
  } catch (const Exception& e) {
    DebugLog("unknown exception: " + e.Message());
    SetState(stError);
  }
}

}  // namespace

extern const TDriverDescriptor SA94Driver = {"SA94", "TSA94Device", "SA94", 20, CreateDevice<TSA94Device>};

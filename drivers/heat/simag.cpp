// SIMAG — Simag-11 heat meters: up to 32 meters on one serial line.
// Line: serial 8N1 at SPEED (9600, 19200 or 38400 baud), behind a converter unit on the bus ([HUX])
//   or on the device's own converter ([DIRECT], PORT); first period 20 s.
// Channels: low byte the meter's index in the ADDR list, high byte the value: 0 "0", 1 "1", 2 "2"
//   x 3600, 3 "T0", 4 "T1", 5 "P" (-1 is not valid), 6 "8" / 3600, 7 the meter clock; as dtFloat
//   or dtDouble. The information item "smg" has one character per meter: '+' read, '-' failed,
//   '?' not read yet; '-' everywhere while the line is down.
// Parameters: ADDR0, ADDR1 ... (none: one meter at 1), PERIOD (10: minutes for one round), RETRY
//   (4), SPEED (9600); and the line keys of every serial instrument.
//
// A request is a command character, the meter's address in two decimal
// digits and a parameter name, ended by CR; the meter answers with one line:
// '>' and a number to the commands '#' and '@', '!', two characters and a
// text to '$'. No answer names its meter nor what it answers: one with more
// bytes right behind it is not taken, and each request goes out only once no
// earlier answer may still come late but one of that same request
// (ReadMeterAnswer), so that the answer it takes is its own. So the line is
// told of no units (SetAnswerUnit): every meter's late answer puts every
// meter's answers in doubt, as one meter's answer may pass for another's.
//
// One meter is read per poll, in the order of ADDR0, ADDR1 ...: once its
// identification (version, model, two serial numbers, the nominal diameter),
// then the values channels ask for and always its clock (seconds since 21
// February 2003). Every request is made at most RETRY + 1 times. The poll
// period is 20 s until every meter was read once, then PERIOD minutes
// divided by the number of meters.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/device/tc_error.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr size_t kValueCount = 8;
constexpr size_t kClockValue = 7;
constexpr size_t kTextWidth = 23;
constexpr char cmdValue = '#', cmdSetting = '@', cmdText = '$';
// The meter clock counts seconds from 21 February 2003 00:00:00.
constexpr int64_t kClockEpoch = 1045785600;
// The request parameters of values 0 .. 6.
const char* const kParams[kClockValue] = {"0", "1", "2", "T0", "T1", "P", "8"};

const TMeterListRule kMeterList = [] {
  TMeterListRule r;
  r.MaxMeters = 32;
  r.Mask = 0xFF;
  r.DefaultAddress = 1;
  r.NoKeysText = "parameter[s] ADDRx not found, use address 1";
  r.FoundText = "found configuration for %d 'Simag-11' device[s]";
  r.ToDebugLog = true;
  return r;
}();

struct TSMGMeter : TMeterState {
  bool NeedIdent = true;
  std::string Model, Version, SNppr, SNvpr;
  int32_t Du = 0;
  std::array<TMeterValue, kValueCount> Values{};
};

// The characters a number answer may hold after its '>'.
bool NumberAnswer(const std::string& Line) {
  for (size_t i = 1; i < Line.size(); ++i) {
    const char c = Line[i];
    if (c != '+' && c != '-' && c != '.' && c != 'e' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// The whole answers that Bytes hold from their start (answers held behind a
// late one come with it): lines ended by CR, each '>' and a number or '!'
// and a text.
size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* Bytes, size_t Len) {
  size_t whole = 0;
  for (size_t at = 0; at < Len && (Bytes[at] == '>' || Bytes[at] == '!');) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(Bytes + at, '\r', Len - at));
    if (end == nullptr) break;
    const std::string line(Bytes + at, end);
    if (line[0] == '>' && !NumberAnswer(line)) break;
    ++whole;
    at = static_cast<size_t>(end - Bytes) + 1;
  }
  return whole;
}

class TSMGDevice : public TMeterListDevice<TNYLDevice, TSMGMeter> {
 public:
  TSMGDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamPeriod(CyclePeriod, 10);
    GetParamBounded("RETRY", RetryCount, 4, kMaxRetries);
    SpeedCode =
        SpeedFromParam(*this, 9600, {9600, 19200, 38400}, 9600, "ERROR: Not supported transfer rate", true).Code;
    ModeFailText = "can't set NYLD mode";
    InformName = "smg";
    SetMeters(ReadMeterList(*this, kMeterList));
    // Every value counts as valid until a read says otherwise.
    for (TSMGMeter& m : Meters)
      for (TMeterValue& v : m.Values) v.State = vsValid;
  }

 private:
  TMeterOutcome PollMeter(TSMGMeter& M) override;
  void Identify(TSMGMeter& M);
  // One request with its repeats: the answer without its marker.
  std::string Request(uint32_t Address, char Cmd, const std::string& Param);
  // The same, read sure on its own (ReadMeterAnswer).
  std::string ReadSure(uint32_t Address, char Cmd, const std::string& Param);
  std::string Attempt(uint32_t Address, char Cmd, const std::string& Line);

  int32_t RetryCount = 4;
};

// The request line: the command, the address in two digits, the parameter
// and CR.
std::string RequestLine(uint32_t Address, char Cmd, const std::string& Param) {
  return StrFmt("%s%.2u%s", std::string(1, Cmd).c_str(), Address, Param.c_str()) + '\r';
}

std::string TSMGDevice::Request(uint32_t Address, char Cmd, const std::string& Param) {
  const std::string line = RequestLine(Address, Cmd, Param);
  return Repeat(static_cast<int32_t>(Address), AttemptsOf(RetryCount), [&] { return Attempt(Address, Cmd, line); });
}

std::string TSMGDevice::ReadSure(uint32_t Address, char Cmd, const std::string& Param) {
  return ReadMeterAnswer(
      *this, Address, [&] { return Request(Address, Cmd, Param); }, RequestLine(Address, Cmd, Param));
}

std::string TSMGDevice::Attempt(uint32_t Address, char Cmd, const std::string& Line) {
  const int32_t addr = static_cast<int32_t>(Address);
  if (!Purge()) throw EADRTCError("can't reset input buffer", ETCError::PathFailed, addr);
  if (!SendString(Line)) throw EADRTCError("can't send request", ETCError::PathFailed, addr);
  std::string s;
  // Every answer begins with '>' or '!': one read without its CR is this
  // request's own, damaged (the rest of one cut short never passes for an
  // answer), and puts no answer in doubt where none was before.
  if (!ReceiveLine(s, true)) throw EADRTCError("SIMAG not answer", ETCError::AnswerFailed, addr);
  // A second answer right behind it: this one may answer an earlier request.
  if (MoreAfterAnswer()) throw EADRTCError("more bytes after the answer", ETCError::AnswerFailed, addr);
  switch (Cmd) {
    case cmdValue:
    case cmdSetting:
      if (s.empty() || s[0] != '>') throw EADRTCError("strange answer: " + s, ETCError::AnswerFailed, addr);
      if (!NumberAnswer(s)) throw EADRTCError("invalid symbol at answer: " + s, ETCError::AnswerFailed, addr);
      return s.substr(1);
    case cmdText:
      if (s.empty() || s[0] != '!') throw EADRTCError("strange answer: " + s, ETCError::AnswerFailed, addr);
      return s.size() > 3 ? s.substr(3) : std::string();
    default: return s;
  }
}

void TSMGDevice::Identify(TSMGMeter& M) {
  // Five text and setting answers, each read sure on its own: another
  // request's late answer is never taken for one of them. The meter keeps
  // what it had until all five came.
  const std::string version = ReadSure(M.Address, cmdText, "F");
  std::string model = ReadSure(M.Address, cmdText, "T").substr(0, kTextWidth);
  std::string snppr = ReadSure(M.Address, cmdSetting, "1F").substr(0, kTextWidth);
  std::string snvpr = ReadSure(M.Address, cmdSetting, "20").substr(0, kTextWidth);
  // A diameter out of every range counts as none.
  int64_t du = 0;
  if (!TryRound(StrToFloatDef(ReadSure(M.Address, cmdSetting, "04"), 0) * 1000, du)) du = 0;
  M.Version = version.substr(version.empty() ? 0 : 1, kTextWidth);
  M.Model = std::move(model);
  M.SNppr = std::move(snppr);
  M.SNvpr = std::move(snvpr);
  M.Du = static_cast<int32_t>(du);
  DebugAddr(static_cast<int32_t>(M.Address), StrFmt("model='%s' version='%s' Du=%d SNppr=%s SNvpr=%s", M.Model.c_str(),
                                                    M.Version.c_str(), M.Du, M.SNppr.c_str(), M.SNvpr.c_str()));
  M.NeedIdent = false;
}

TMeterOutcome TSMGDevice::PollMeter(TSMGMeter& M) {
  const int32_t addr = static_cast<int32_t>(M.Address);
  try {
    if (M.NeedIdent) Identify(M);
    for (size_t k = 0; k < kClockValue; ++k) {
      TMeterValue& v = M.Values[k];
      if (!v.Wanted) continue;
      // A number answer names neither the meter nor the value: read so that
      // another request's late answer is never taken for it.
      const std::string answer = ReadSure(M.Address, cmdValue, kParams[k]);
      double value;
      try {
        value = StrToFloatChecked(answer);
      } catch (const EConvertError& e) {
        DebugAddr(addr, e.what());
        v.State = vsInvalid;
        continue;
      }
      if (k == 2) value *= 3600;
      if (k == 6) value /= 3600;
      v.Value = value;
      // A good read makes the value valid again; -1 marks a temperature or
      // pressure the meter has not measured.
      v.State = (k >= 3 && k <= 5 && value == -1) ? vsInvalid : vsValid;
    }
    const int64_t seconds = StrToInt(ReadSure(M.Address, cmdValue, "9"));
    M.DeviceTime = UnixToDateTime(static_cast<uint32_t>(seconds + kClockEpoch));
    M.Values[kClockValue].Value = M.DeviceTime;
    DebugAddr(addr, "data read successfully, IntDateTime=" + DateTimeText(M.DeviceTime));
    return TMeterOutcome::Read;
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
    return e.Code == ETCError::PathFailed ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
  } catch (const EConvertError& e) {
    DebugAddr(addr, e.what());
    return TMeterOutcome::AnswerFailed;
  }
}

}  // namespace

extern const TDriverDescriptor SIMAGDriver = {"SIMAG", "TSMGDevice", "SIMAG", 20, CreateDevice<TSMGDevice>};

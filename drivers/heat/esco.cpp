// ESCO — ESCO-T heat meters: up to 16 meters on one serial line, each at its own 8-bit address.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT); first period 20 s.
// Channels: Addr low byte = meter index, high byte = value index: 0 .. 21 (dtFloat, dtDouble); 0
//   and 1 the error words (dtLong). A meter stays in state 3 until it is read; while the device is
//   in state 3 every channel is ready with state 3.
// Parameters: ESCO0 .. ESCO15 (required: the meters' addresses; 0 or a missing one ends the list),
//   PERIOD (10: minutes for one round), SPEED (9600: 9600, 19200, 38400, 57600 or 115200); and the
//   line keys of every serial instrument.
//
// The meter list and PERIOD are read at the first poll. Every poll reads one
// meter in list order: twelve current values in the meter's three-byte float
// ('G' requests), the two error words ('M') and ten totals as 14-digit packed
// decimals ('P'). Every exchange is a 14-byte request answered by a 14-byte
// answer, both ending with the 8-bit sum of the bytes before it; an answer
// names only its command. A request is tried four times.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/channels/channel_value.h"
#include "core/wire/byte_codec.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"

namespace {

struct TESCMeter : TMeterState {
  std::array<double, 22> Values{};
  std::array<int32_t, 2> Errors{};
};

class TESCDevice : public TMeterListDevice<TNYLDevice, TESCMeter> {
 public:
  static constexpr size_t kFrame = 14, kData = 10;
  static constexpr uint8_t cmdValue = 0x47, cmdErrors = 0x4D, cmdTotal = 0x50;
  // Values of LastError.
  static constexpr uint8_t leAnswered = 0, leNotSent = 1, leNoAnswer = 2;

  using TAnswer = std::array<uint8_t, kData>;

  TESCDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    ModeFailText.clear();  // a line mode that cannot be set leaves the device in state 3
    FirstMeterState = stError;
    NotReadyState = stError;
    OutOfRangeState = stFailure;
    ReadyOnErrorWithoutMeters = true;
    FailDeviceWithOneMeter = true;
    LogFailedAttempts = false;
    SetAnswerCounter(WholeAnswers);
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtLong ? 4 : TMeterListDevice::GetDataSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const TESCMeter* m = MeterOfChannel(Addr);
    const size_t v = ValueOfChannel(Addr);
    if (DType == dtLong)
      PutChannelInt(Buf, DType, m && v < m->Errors.size() ? m->Errors[v] : 0);
    else if (DType == dtFloat || DType == dtDouble)
      PutChannelValue(Buf, DType, m && v < m->Values.size() ? m->Values[v] : 0.0);
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (DType != dtLong && DType != dtFloat && DType != dtDouble) return stError;
    return TMeterListDevice::GetChannelState(DType, Addr);
  }

  // Without meters the device keeps the state the empty list gave it, even
  // when the line's mode cannot be set.
  void DoIO() override {
    TMeterListDevice::DoIO();
    if (Configured && Meters.empty()) SetState(stFailure);
  }

 protected:
  // The error words and the values a meter has; the other types are shown
  // in stError.
  bool Serves(uint8_t DType, uint16_t Addr) override {
    const size_t v = ValueOfChannel(Addr);
    if (DType == dtLong) return v < std::tuple_size_v<decltype(TESCMeter::Errors)>;
    if (DType == dtFloat || DType == dtDouble) return v < std::tuple_size_v<decltype(TESCMeter::Values)>;
    return true;
  }

  // The line's speed (read at each poll until the mode is set), and at the
  // first poll the meter list and PERIOD.
  bool SetLineMode() override {
    const TSpeedParam speed = SpeedFromParam(*this, 9600, {9600, 19200, 38400, 57600, 115200}, 9600,
                                             "ERROR: Not supported transfer rate !", true);
    DebugLog("Use transfer rate: " + speed.Text + " bps");
    const bool set = SetMode(speed.Code, 8, 1);
    if (!Configured) {
      TMeterListRule rule;
      rule.Stem = "ESCO";
      rule.Mask = 0xFF;
      rule.ZeroTaken = false;
      rule.HasDefault = false;
      rule.NoKeysText = "ERROR: Invalid DEVICE.INI file, address ESCO-T not present !!!";
      rule.FoundText = "Count of ESCO-T:%d";
      rule.ToDebugLog = true;
      SetMeters(ReadMeterList(*this, rule));
      GetParamPeriod(CyclePeriod, 10);
      Configured = true;
    }
    return set;
  }

  // A read meter is in state 0 whatever the device's state.
  uint8_t ValueState(TESCMeter& M, size_t, uint8_t) override { return M.State; }

  void RoundDone() override { DebugLog("Set interval"); }

  // The meter's values are one whole, its answers each read sure on its own
  // (SureExchange), read again when a late answer nothing explains showed
  // meanwhile (ReadSureWhole). A read that fails half-way keeps the values
  // read before the failure, unless such a late answer showed during it.
  TMeterOutcome PollMeter(TESCMeter& M) override {
    TESCMeter read = M;
    bool failed = false;
    uint32_t unexplained = 0;
    const bool sure = ReadSureWhole(*this, [&] {
      read = M;
      unexplained = LateAnswersUnexplained();
      failed = !ReadMeter(read);
      return !failed;
    });
    if (sure || (failed && LateAnswersUnexplained() == unexplained)) M = read;
    if (!sure && LastError == leAnswered) LastError = leNoAnswer;
    switch (LastError) {
      case leAnswered: return TMeterOutcome::Read;
      case leNotSent: DebugLog("Error send data"); return TMeterOutcome::LineFailed;
      default: DebugLog("Error read data"); return TMeterOutcome::AnswerFailed;
    }
  }

 private:
  // The values in the order they are read: their names in the debug log,
  // their registers (values 0 .. 11) or total codes (12 .. 21).
  struct TValueDef {
    const char* Name;
    uint16_t Code;
  };
  static constexpr TValueDef kValues[22] = {
      {"Gv1", 0x044D}, {"Gv2", 0x048D}, {"Gv3", 0x04CD}, {"T1 ", 0x0350}, {"T2 ", 0x0358}, {"T3 ", 0x0360},
      {"Gm1", 0x0468}, {"Gm2", 0x04A8}, {"Gm3", 0x04E8}, {"P1 ", 0x0368}, {"P2 ", 0x0370}, {"P3 ", 0x0378},
      {"Q   ", 0x00},  {"V1  ", 0x01},  {"V2  ", 0x02},  {"V3  ", 0x03},  {"M1  ", 0x04},  {"M2  ", 0x05},
      {"M3  ", 0x06},  {"Tnor", 0x10},  {"Terr", 0x14},  {"Ton ", 0x15},
  };
  static constexpr size_t kFirstTotal = 12;

  // The scale of a total (a Single constant).
  static double TotalScale(size_t V) {
    if (V == kFirstTotal) return static_cast<double>(1e-9f);
    return V < 19 ? static_cast<double>(1e-6f) : static_cast<double>(0.01f);
  }

  // Up to 23 exchanges; the first that fails ends the meter's read, LastError
  // telling how. True when all were answered.
  bool ReadMeter(TESCMeter& M) {
    const uint8_t a = static_cast<uint8_t>(M.Address);
    TAnswer ans;
    for (size_t v = 0; v < kFirstTotal; ++v) {
      const uint16_t reg = kValues[v].Code;
      if (!SureExchange(a, cmdValue, {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg & 0xFF)}, ans)) return false;
      TByteReader r(ans.data(), ans.size());
      r.Seek(2);
      ValueRead(M, v, r.ShortFloat());
    }
    if (!SureExchange(a, cmdErrors, {0x00, 0x28}, ans)) return false;
    TByteReader r(ans.data(), ans.size());
    r.Seek(2);
    const int32_t e0 = static_cast<int32_t>(r.U32()), e1 = static_cast<int32_t>(r.U32());
    DebugLog("Current errors read OK: " + IntToStr(e0) + " " + IntToStr(e1));
    M.Errors = {e0, e1};
    for (size_t v = kFirstTotal; v < std::size(kValues); ++v) {
      if (!SureExchange(a, cmdTotal, {0x01, 0x47, static_cast<uint8_t>(kValues[v].Code)}, ans)) return false;
      // Fourteen digits, two per byte, most significant first; the digits are
      // taken as they come.
      double number = 0;
      for (size_t i = 3; i < kData; ++i) number = number * 100 + (ans[i] >> 4) * 10 + (ans[i] & 0x0F);
      ValueRead(M, v, static_cast<double>(static_cast<long double>(number) * TotalScale(v)));
    }
    return true;
  }

  void ValueRead(TESCMeter& M, size_t V, double Value) {
    M.Values[V] = Value;
    DebugLog(std::string(kValues[V].Name) + " read OK =" + FloatToStr(Value));
  }

  // How many whole answers the bytes From .. From + Len hold from their
  // start (answers held behind a late one come with it): each is 14 bytes,
  // the last the sum of the others.
  static size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* From, size_t Len) {
    size_t whole = 0;
    for (size_t at = 0; at + kFrame <= Len && From[at + kFrame - 1] == Sum8(From + at, kFrame - 1); at += kFrame)
      ++whole;
    return whole;
  }

  // Exchange, read sure on its own: answers name only their command, and the
  // values of one command look alike, so the request goes out only once no
  // other request's answer is in doubt (ReadSureAnswer); what it takes is
  // then its own answer, or the late answer of its own earlier asking (the
  // same request asked again unchanged).
  bool SureExchange(uint8_t Address, uint8_t Cmd, std::initializer_list<uint8_t> Data, TAnswer& Answer) {
    std::array<uint8_t, kFrame> req{};
    req[1] = Address;
    req[2] = Cmd;
    std::copy_n(Data.begin(), std::min(Data.size(), kData), req.begin() + 3);
    req[13] = Sum8(req.data(), 13);
    if (!ReadSureAnswer(*this, [&] { return Exchange(req, Answer); }, std::string(req.begin(), req.end()))) {
      if (LastError == leAnswered) LastError = leNoAnswer;
      return false;
    }
    return true;
  }

  // One request and its answer's ten data bytes, in up to four attempts. A
  // request that cannot be sent ends the exchange at once. Bytes 0 and 1 of
  // an answer are not looked at, so no answer names its meter, and the line
  // is told of no units (SetAnswerUnit): one meter's late answer may pass
  // for another's, and puts every meter's answers in doubt.
  bool Exchange(const std::array<uint8_t, kFrame>& Request, TAnswer& Answer) {
    const uint8_t cmd = Request[2];
    LastError = leNotSent;
    for (int32_t attempt = 1;; ++attempt) {
      Purge();
      if (!SENDBLOCK(Request.data(), kFrame)) {
        LastError = leNotSent;
        return false;
      }
      // Four rounds of 10 ms; on a line whose answers were seen to come
      // later, as late as they came (AnswerWaitMs: the first failed read
      // ends the meter's read, so an answer held on its way is better
      // waited for than given up and asked again behind it).
      std::array<uint8_t, kFrame> ans{};
      const size_t got =
          CollectRounds(*this, ans.data(), kFrame, static_cast<int32_t>((AnswerWaitMs(4 * 10) + 9) / 10), 10);
      LastError = leNoAnswer;
      // Nothing may follow the answer on the line (it may answer an earlier
      // request then).
      if (got == kFrame && ans[13] == Sum8(ans.data(), 13) && ans[2] == (cmd | 0x80) && !MoreAfterAnswer()) {
        std::copy_n(ans.begin() + 3, kData, Answer.begin());
        LastError = leAnswered;
        return true;
      }
      RequestGivenUp();
      if (attempt >= 4 || IsTerminated()) return false;
    }
  }

  uint8_t LastError = leAnswered;
  bool Configured = false;
};

}  // namespace

extern const TDriverDescriptor ESCODriver = {"ESCO", "TESCDevice", "ESCO", 20, CreateDevice<TESCDevice>};

// VKT5 — VKT-5 heat computers: up to 16 instruments on one serial line (RS485 with their
// addresses, or a single instrument on RS232 at address 255).
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT); first period 10 s.
// Channels: the values go to the debug log; channels get 0 of their size with the device's state.
//   The information item "vkt5" has one character per instrument: '+' read, '-' its answer
//   failed, '?' not read yet, '*' everywhere while the line is down.
// Parameters: ADDR0, ADDR1 ... (none: one instrument at 255), PERIOD (10: minutes for one round),
//   RETRY (3), SPEED (19200: 300 .. 19200 baud); and the line keys of every serial instrument.
//
// Every request is a function-3 read of one register: the address, 03h, the
// register and a count (high byte first), then a CRC-16 (low byte first); the
// answer is the address, 03h, a byte count, the data and a CRC-16 over all
// of it, or the address, 83h, an exception code and its CRC-16.
//
// Every poll visits one instrument in list order. The first good visit reads
// its version, identity, archive dates and pipe configuration (up to 8
// thermal systems with one pipe of each type); then every visit reads the
// values and totals of each thermal system in use, the additional
// temperatures and the instrument clock.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/modbus_rtu.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr uint8_t fnRead = 0x03;
constexpr uint16_t regAddTemp = 0x0300, regPipes = 0x0A00, regClock = 0x0B00, regVersion = 0x0E00, regIdentity = 0x0F00,
                   regArchive = 0x1400, regTotals = 0x8000;
constexpr uint16_t kSystemStep = 28;  // registers of thermal system s: 28 * s

constexpr size_t kSystems = 8, kPipes = 8, kPipeTypes = 6, kPipeSize = 7, kAddTemps = 6;
// The error value of an empty archive (exception code 5).
constexpr int32_t evArchiveEmpty = 6;
constexpr int32_t kTimeoutMs = 600;

// DevTime: the instrument clock.
struct TVKT5Meter : TMeterState {
  bool Configured = false;
  uint8_t Version = 0;  // high nibble major, low nibble minor
  uint8_t Model = 0;
  std::string ID;  // at most 13 characters
  TDateTime ArcStart = 0, ArcEnd = 0, ArcReset = 0;
  // The pipe number (1 .. 8) of each type in each thermal system (index 1 ..
  // 8); 0: none.
  std::array<std::array<uint8_t, kPipeTypes>, kSystems + 1> PipeMap{};
  std::array<float, kAddTemps> AddTemp{};
};

// The instrument's exception answer: its code + 1 is the error's value.
std::string ErrorText(int32_t Value) {
  static const char* const kTexts[] = {
      "выбранный тепловой ввод не используется",
      "выбранная труба не используется",
      "нет данных за указанную дату",
      "NotVal",
      "несуществующий номер архивной записи",
      "архив в приборе пуст",
      "несуществующий код клавиши",
      "прибор не поддерживает данный запрос",
      "ошибка записи в FLASH-память",
      "доступ к записи настроек закрыт",
  };
  if (Value >= 1 && Value <= 10) return Win1251(kTexts[Value - 1]);
  return Win1251("неопределенная ошибка прибора");
}

std::string PipeName(size_t Type) {
  static const char* const kNames[kPipeTypes] = {"подача", "обратка", "ГВС", "подпитка", "СЭЭ", "ХВС"};
  return Win1251(kNames[Type]);
}

// Five big-endian words: year, month, day, hour, minute; 0 when they are no
// date.
TDateTime VKT5DateToTime(TByteReader& R) {
  const uint16_t year = R.U16BE(), month = R.U16BE(), day = R.U16BE(), hour = R.U16BE(), minute = R.U16BE();
  TDateTime date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, 0, 0, time)) return 0.0;
  return date + time;
}

class TVKT5Device : public TMeterListDevice<TNYLDevice, TVKT5Meter> {
 public:
  TVKT5Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {}

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamPeriod(CyclePeriod, 10);
    GetParamBounded("RETRY", RetryCount, 3, kMaxRetries);
    DebugLog("count of retry requests: " + IntToStr(RetryCount));
    SpeedCode = SpeedFromParam(*this, 19200, {300, 600, 1200, 2400, 4800, 9600, 19200}, 19200,
                               "ERROR: Not supported transfer rate", true)
                    .Code;
    FirstMeterState = stOff;  // until its first visit
    InformName = "vkt5";
    ErrorMark = '*';
    ModeFailText = "can't set NYLD mode";
    LogFailedAttempts = false;  // requests are repeated silently
    TMeterListRule rule;
    rule.Mask = 0xFF;
    rule.DefaultAddress = 255;
    rule.NoKeysText = "parameter[s] ADDRx not found, use address 255 (RS232)";
    rule.FoundText = "found configuration for %d VKT5 device[s] (RS485)";
    rule.ToDebugLog = true;
    try {
      SetMeters(ReadMeterList(*this, rule));
    } catch (const std::bad_alloc&) {
      Meters.clear();
      DebugLog("can't get memory");
    }
  }

  // The values are only logged: no Single or Double channel has one, so
  // none is ever ready (it would go upstream as a made-up 0). A channel of a
  // type without a value is ready: it carries the device's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return GetDataSize(DType) == 0 && TNYLDevice::IsDataReady(DType, Addr);
  }
  uint8_t GetChannelState(uint8_t, uint16_t) override { return State; }

  // The values are only logged: a channel gets 0 of its size.
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t) override {
    if (DType == dtFloat || DType == dtDouble) PutChannelValue(Buf, DType, 0.0);
  }

 private:
  // ---- frames ----

  [[noreturn]] static void Fail(uint8_t Addr, const std::string& Text, uint8_t Code = ETCError::AnswerFailed) {
    throw EADRTCError(Text, Code, Addr);
  }
  // An answer taken whole and then refused on its size gives its request up:
  // where another answer of the instrument was outstanding it may be that
  // one, come late, and the request's own may still come.
  [[noreturn]] void Refuse(uint8_t Addr, const std::string& Text) {
    RequestGivenUp();
    Fail(Addr, Text);
  }

  // One attempt of a read: the answer's data bytes.
  std::vector<uint8_t> ReadOnce(uint8_t Addr, uint16_t Reg, uint16_t Count) {
    TByteWriter w;
    w.U8(Addr).U8(fnRead).U16BE(Reg).U16BE(Count);
    const uint16_t crc = CRC16(w.Data().data(), static_cast<int32_t>(w.Size()), 0xFFFF);
    w.U16(crc);
    if (!Purge()) Fail(Addr, "can't reset buffer", ETCError::PathFailed);
    if (!SENDBLOCK(w.Data().data(), static_cast<uint16_t>(w.Size())))
      Fail(Addr, "can't send request", ETCError::PathFailed);
    std::vector<uint8_t> ans;
    bool exception = false;
    const TRTUAnswer got = ReadRTUAnswer(*this, ans, 3, kTimeoutMs, [&](const std::vector<uint8_t>& Head) {
      if (Head[0] != Addr) Fail(Addr, "answer from other device: " + IntToStr(Head[0]));
      // An exception answer: its check bytes too, so that they are not taken
      // for the start of the next answer.
      exception = Head[1] == (fnRead | 0x80);
      if (!exception && Head[1] != fnRead) Fail(Addr, "strange function number: " + IntToStr(Head[1]));
      return TRTURest{exception ? 2u : Head[2] + 2u, kTimeoutMs};
    });
    if (got == TRTUAnswer::NoHead) Fail(Addr, "not answer SRRead()");
    if (got == TRTUAnswer::NoRest) Fail(Addr, "incomlete answer");
    if (got == TRTUAnswer::BadCheckSum) Fail(Addr, "incorrect check sum");
    if (exception) {
      const int32_t value = ans[2] + 1;
      throw EADRTCError(ErrorText(value), ETCError::AnswerFailed, Addr, value);
    }
    return std::vector<uint8_t>(ans.begin() + 3, ans.end() - 2);
  }

  // A read repeated up to RETRY more times; the last error goes on. An
  // answer shorter than MinSize fails as incomplete.
  std::vector<uint8_t> SRRead(uint8_t Addr, uint16_t Reg, size_t MinSize = 0, uint16_t Count = 0) {
    // The answer names the instrument (checked in ReadOnce): another
    // instrument's late answer is refused by that, so only this one's late
    // answers put its answers in doubt, and a silent one leaves the others'
    // out of it.
    SetAnswerUnit(Addr);
    std::vector<uint8_t> ans = Repeat(Addr, AttemptsOf(RetryCount), [&] { return ReadOnce(Addr, Reg, Count); });
    if (ans.size() < MinSize) Refuse(Addr, "incomlete answer");
    return ans;
  }

  // ---- the visit ----

  TMeterOutcome PollMeter(TVKT5Meter& M) override {
    SetControlLines(true);
    try {
      if (!M.Configured) Configure(M);
      ReadValues(M);
      M.State = stOk;
      SetState(stOk);
    } catch (const ETCError& e) {
      DebugAddr(M.Address, e.GetText());
      if (e.Code == ETCError::PathFailed)
        SetState(stError);
      else
        M.State = stFailure;
    }
    return TMeterOutcome::Kept;
  }

  void Configure(TVKT5Meter& M) {
    const uint8_t a = static_cast<uint8_t>(M.Address);
    M.Version = SRRead(a, regVersion, 2, 1)[1];

    const std::vector<uint8_t> id = SRRead(a, regIdentity, 17);
    M.ID.clear();
    for (size_t i = 0; i < 13; ++i)
      if (id[i] >= 0x20) M.ID += static_cast<char>(id[i]);
    M.ID.erase(0, std::min(M.ID.find_first_not_of('0'), M.ID.size()));
    M.Model = id[16];

    ReadArchiveDates(M);

    const std::vector<uint8_t> pipes = SRRead(a, regPipes, kPipes * kPipeSize);
    for (auto& system : M.PipeMap) system.fill(0);
    for (size_t i = 0; i < kPipes; ++i) {
      const uint8_t s = pipes[kPipeSize * i], t = pipes[kPipeSize * i + 1];
      if (s == 0) continue;
      if (s > kSystems) {
        DebugAddr(a, "incorrect number of thermal system !!!");
      } else if (t >= kPipeTypes) {
        DebugAddr(a, "incorrect type of pipe !!!");
      } else if (M.PipeMap[s][t] == 0) {
        M.PipeMap[s][t] = static_cast<uint8_t>(i + 1);
      } else {
        DebugAddr(a, "unsupported configuration: more than one pipe of an identical type !!!");
      }
    }
    for (size_t s = 1; s <= kSystems; ++s) {
      std::string names;
      for (size_t t = 0; t < kPipeTypes; ++t)
        if (M.PipeMap[s][t] != 0) {
          if (!names.empty()) names += '+';
          names += PipeName(t);
        }
      if (names.empty()) names = Win1251("не используется");
      DebugAddr(a, StrFmt("thermal_system #%u: ", static_cast<unsigned>(s)) + names);
    }
    DebugAddr(a, StrFmt("version=%u.%.2u model=%u ID=", static_cast<unsigned>(M.Version >> 4),
                        static_cast<unsigned>(M.Version & 0x0F), static_cast<unsigned>(M.Model)) +
                     M.ID);
    M.Configured = true;
  }

  void ReadArchiveDates(TVKT5Meter& M) {
    const uint8_t a = static_cast<uint8_t>(M.Address);
    try {
      const std::vector<uint8_t> ans = SRRead(a, regArchive, 20);
      TByteReader r(ans.data(), ans.size());
      M.ArcStart = VKT5DateToTime(r);
      M.ArcEnd = VKT5DateToTime(r);
      M.ArcReset = ans.size() == 30 ? VKT5DateToTime(r) : 0.0;
      DebugAddr(a, "date started of archive: " + DateTimeText(M.ArcStart));
      DebugAddr(a, "date the end of archive: " + DateTimeText(M.ArcEnd));
      DebugAddr(a, "date reset of archive:   " + DateTimeText(M.ArcReset));
    } catch (const ETCError& e) {
      if (e.Value != evArchiveEmpty) throw;
      M.ArcStart = M.ArcEnd = M.ArcReset = 0;
      DebugAddr(a, "archive in the device is empty");
    }
  }

  // The values or totals of a thermal system: the pipe blocks (T, P, M),
  // then the system's M, W, W1, W2.
  void LogSystemValues(uint8_t Addr, size_t System, const std::vector<uint8_t>& Ans, const char* SystemFmt,
                       const char* PipeFmt) {
    const size_t n = (Ans.size() - 16) / 12;
    TByteReader r(Ans.data(), Ans.size());
    std::vector<std::array<float, 3>> blocks(n);
    for (auto& b : blocks)
      for (float& v : b) v = r.F32BE();
    std::array<float, 4> sys{};
    for (float& v : sys) v = r.F32BE();
    DebugAddr(Addr, Format(SystemFmt, {Variant(static_cast<int32_t>(System)), Variant(double{sys[0]}),
                                       Variant(double{sys[1]}), Variant(double{sys[2]}), Variant(double{sys[3]})}));
    for (size_t p = 0; p < n; ++p)
      DebugAddr(Addr, Format(PipeFmt, {Variant(static_cast<int32_t>(p + 1)), Variant(double{blocks[p][0]}),
                                       Variant(double{blocks[p][1]}), Variant(double{blocks[p][2]})}));
  }

  void ReadValues(TVKT5Meter& M) {
    const uint8_t a = static_cast<uint8_t>(M.Address);
    for (size_t s = 1; s <= kSystems; ++s) {
      const auto& map = M.PipeMap[s];
      if (std::all_of(map.begin(), map.end(), [](uint8_t p) { return p == 0; })) {
        DebugAddr(a, StrFmt("-- thermal system %u not used", static_cast<unsigned>(s)));
        continue;
      }
      const uint16_t reg = static_cast<uint16_t>(kSystemStep * s);
      LogSystemValues(a, s, SRRead(a, reg, 16), "-- thermal system=%d M=%f W=%f W1=%f W2=%f", "Pipe=%d T=%f P=%f M=%f");
      LogSystemValues(a, s, SRRead(a, static_cast<uint16_t>(regTotals + reg), 16),
                      "-- itog thermal system=%d M=%f W=%f W1=%f W2=%f", "itog Pipe=%d T=%f P=%f M=%f");
    }

    const std::vector<uint8_t> temps = SRRead(a, regAddTemp);
    TByteReader r(temps.data(), temps.size());
    for (size_t i = 0; i < std::min(temps.size() / 4, kAddTemps); ++i) {
      M.AddTemp[i] = r.F32BE();
      DebugAddr(a, Format("add temperature%d =%f", {Variant(static_cast<int32_t>(i)), Variant(double{M.AddTemp[i]})}));
    }

    const std::vector<uint8_t> clock = SRRead(a, regClock);
    if (clock.size() != 10) Refuse(a, "wrong size of answer datetime");
    TByteReader c(clock.data(), clock.size());
    M.DeviceTime = VKT5DateToTime(c);
    DebugAddr(a, "data read successfully, IntDateTime=" + DateTimeText(M.DeviceTime));
  }

  int32_t RetryCount = 1;
};

}  // namespace

extern const TDriverDescriptor VKT5Driver = {"VKT5", "TVKT5Device", "VKT5", 10, CreateDevice<TVKT5Device>};

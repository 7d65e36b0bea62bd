// T106 — TEM-106 heat meters: one meter on an RS232 line (address 0) or up to 16 meters sharing an
// RS485 line, each with its own one-byte address.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT); first period 1 s.
// Channels: Addr low byte = meter index, high byte = value index: 0 .. 6 temperatures, 7 .. 13
//   pressures, 14 .. 25 flows, 26 .. 31 powers, 32 .. 37 volumes, 38 .. 43 masses, 44 .. 49
//   energies, 50 .. 55 system error bytes, 56 the meter clock (dtFloat, dtDouble); 0 .. 30 the
//   time counters (dtLong). The information item "tem" has one character per meter: '+' read,
//   '-' failed, '?' not read yet.
// Parameters: TEM0, TEM1 ... (none: one meter at address 0), PERIOD (10: minutes for one round),
//   RETRY (8), TIMEOUT (100: ms), SPEED (9600: 9600, 19200, 38400 or 57600), PACKETDEBUG (0); and the
//   line keys of every serial instrument.
//
// Every poll reads one meter in list order: once its configuration (heat
// systems, their sensors and flow channels, decimal codes, serial number,
// day-archive pointer, flow limits), then its current temperatures,
// pressures, flows, powers, totals, operating-time counters, clock and system
// error bytes out of the meter's memory. A day-archive pointer found outside
// the ring is read again at the meter's next poll.
//
// Every heat system of a meter (up to three) is an archive source
// "T106_VD<system>_<serial>" of day records, read out of the meter's ring of
// 368 day records.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/logger.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr int32_t kSystemsPerMeter = 3;  // archive sources per meter
constexpr uint8_t kMaxTLEN = 64;
// The day archive: a ring of records in the 32-bit-addressed archive memory.
constexpr int32_t kDayRecords = 368;
constexpr int32_t kDayRecordSize = 384;
constexpr int32_t kDayArchiveBase = 0x51000;
constexpr uint32_t kDayPointerOffset = 0x200000;

// The meters are TEM0, TEM1 ..., a 0 being the last; without keys one meter
// at address 0 (RS232).
const TMeterListRule kRule = [] {
  TMeterListRule r;
  r.Stem = "TEM";
  r.Mask = 0xFF;
  r.NoKeysText = "Parameter[s] TEMx not found, use address 0 (RS232)";
  r.FoundText = "Found configuration for %d TEM106 device[s] (RS485)";
  r.ToDebugLog = true;
  return r;
}();

const char* const kDashes = "---------------------------------------------------------------";

// Divisors of volumes and masses, and of energies, by decimal code.
double VolumeDivisor(uint8_t Code) {
  switch (Code) {
    case 3: return 10;
    case 4: return 100;
    case 5: return 1000;
    default: return 1;
  }
}

double EnergyDivisor(uint8_t Code) {
  switch (Code) {
    case 2: return 10;
    case 3: return 100;
    case 4: return 1000;
    case 5: return 10000;
    case 6: return 100000;
    default: return 1;
  }
}

std::string SystemTypeText(uint8_t Code) {
  switch (Code) {
    case 0: return Win1251("Подача");
    case 1: return Win1251("Обратка");
    case 2: return Win1251("Подача+Расход.");
    case 4: return Win1251("Двухпоточник (Открытая система)");
    case 5: return Win1251("Расходомер");
    case 6: return Win1251("Магистраль");
    case 7: return Win1251("ГВС с циркуляц.");
    case 8: return Win1251("Тупиковая ГВС");
    case 9: return Win1251("Температура");
    default: return "?";
  }
}

std::string SystemFormulaText(uint8_t Code) {
  switch (Code) {
    case 0:
    case 1: return Win1251("Q = М(h1 - h2)");
    case 2: return Win1251("Q = М1(h1 - h2)");
    case 4: return Win1251("Q = Q1+Q2 = М1(h1 - h2) + (М1-М2)(h2 - hxв)");
    case 5: return "-";
    case 6: return Win1251("Q = Мh");
    case 7: return Win1251("Q = М1(h1 - hxв) - М2(h2 - hxв)");
    case 8: return Win1251("Q = М(h1 - hхв)");
    default: return "?";
  }
}

// The index (0 .. 6) of the (N + 1)-th set bit of Mask, -1 when bits 0 .. 6
// have fewer.
int32_t FindNthBit(uint8_t Mask, int32_t N) {
  for (int32_t bit = 0; bit < 7; ++bit)
    if (Mask & (1u << bit)) {
      if (N == 0) return bit;
      --N;
    }
  return -1;
}

// The same for a mask of flow channels: a meter has six, so bit 6 names none.
int32_t FindNthFlow(uint8_t Mask, int32_t N) {
  const int32_t k = FindNthBit(Mask, N);
  return k < 6 ? k : -1;
}

// Record N moved by Delta in the ring; -1 when N is no record number or the
// step is a whole turn or more.
int32_t StepRecNum(int32_t N, int32_t Delta) {
  if (Delta <= -kDayRecords || Delta >= kDayRecords || N < 0 || N >= kDayRecords) return -1;
  int32_t r = (N + Delta) % kDayRecords;
  return r < 0 ? r + kDayRecords : r;
}

// The record number a day-archive pointer points at (truncated toward zero;
// any value, also outside the ring).
int64_t DayRecordOf(int32_t AdrDay) { return (static_cast<int64_t>(AdrDay) - kDayArchiveBase) / kDayRecordSize; }

// "55010F" style: the bytes in hex with two blanks before byte 6 and before
// the last byte.
std::string PacketToHex(const uint8_t* Buf, size_t Len) {
  std::string s;
  for (size_t i = 0; i < Len; ++i) {
    if (i > 0 && (i == 6 || i == Len - 1)) s += "  ";
    s += IntToHex(static_cast<uint32_t>(Buf[i]), 2);
  }
  return s;
}

// One day record of the meter's archive (numbers most significant byte first).
struct TTEM106ArchiveRecord {
  std::array<uint8_t, kDayRecordSize> Bytes{};

  float SingleAt(size_t At) const {
    TByteReader r(Bytes.data(), Bytes.size());
    r.Seek(At);
    return r.F32BE();
  }
  int32_t IntAt(size_t At) const {
    TByteReader r(Bytes.data(), Bytes.size());
    r.Seek(At);
    return r.S32BE();
  }
  // A total of flow channel K from its parts at Frac (Singles) and Frac + 24
  // (integers).
  double Total(size_t Frac, int32_t K, bool Energy) const {
    const uint8_t code = Bytes[280 + static_cast<size_t>(K)];
    const double v = static_cast<double>(IntAt(Frac + 24 + 4 * static_cast<size_t>(K))) +
                     static_cast<double>(SingleAt(Frac + 4 * static_cast<size_t>(K)));
    return v / (Energy ? EnergyDivisor(code) : VolumeDivisor(code));
  }
  double Volume(int32_t K) const { return Total(4, K, false); }
  double Mass(int32_t K) const { return Total(52, K, false); }
  double Energy(int32_t K) const { return Total(100, K, true); }
  float Temperature(int32_t K) const { return SingleAt(286 + 4 * static_cast<size_t>(K)); }
  float Pressure(int32_t K) const { return SingleAt(314 + 4 * static_cast<size_t>(K)); }
  float FlowValue(int32_t K) const { return SingleAt(338 + 4 * static_cast<size_t>(K)); }
  int32_t CommonCounter() const { return IntAt(156); }
  // Time counter A .. E (Which 0 .. 4) of system J.
  int32_t Counter(int32_t Which, int32_t J) const {
    return IntAt(160 + 24 * static_cast<size_t>(Which) + 4 * static_cast<size_t>(J));
  }
  uint8_t ErrorByte(int32_t J) const { return Bytes[362 + static_cast<size_t>(J)]; }
  uint8_t Flag() const { return Bytes[377]; }

  // The date the meter stamped the record with (the day after the one it
  // covers); 0 when the stamp is no date.
  TDateTime RecTime() const {
    const int32_t day = BCDToByte(Bytes[1]);
    try {
      return EncodeDate(2000 + BCDToByte(Bytes[3]), BCDToByte(Bytes[2]), day);
    } catch (const Exception& e) {
      Log(LOG_DEBUG, e.Message() + " Day=" + IntToStr(day));
    } catch (...) {
      Log(LOG_ERR, "TEM-106 TTEM106ArchiveRecord.RecTime unknown exception !");
    }
    return 0.0;
  }
};

// State: stOff never read, stOk read, stError request not sent,
// stFailure failed.
struct TT106Meter : TMeterState {
  bool ConfigRead = false;
  std::array<bool, kSystemsPerMeter> CurDayArcValid{};
  std::array<int32_t, kSystemsPerMeter> CurDayArcRec{-1, -1, -1};
  std::array<TDateTime, kSystemsPerMeter> CurDayArcDT{};
  uint8_t systems = 0;
  std::array<uint8_t, 6> systems_t{};
  std::array<uint8_t, 6> COMMA{};
  int32_t Serial = 0;
  std::array<uint8_t, 6> sys_g{};
  std::array<uint8_t, 6> sys_t{};
  std::array<uint8_t, 6> sys_p{};
  int32_t adr_day = 0;
  // The day-archive pointer was found outside the ring: the meter's next
  // poll reads it again.
  bool DayPointerStale = false;
  std::array<uint8_t, 6> g_pcnt_min{};
  std::array<float, 6> g_max{};
  std::array<uint8_t, 6> g_pcnt_max{};
  std::array<int16_t, 6> diam{};
  std::array<float, 7> Temperatures{};
  std::array<float, 7> Pressures{};
  std::array<float, 12> Flows{};
  std::array<float, 6> Powers{};
  std::array<double, 6> Volumes{};
  std::array<double, 6> Masses{};
  std::array<double, 6> Energies{};
  std::array<int32_t, 31> Times{};
  std::array<uint8_t, 6> Clock{};  // BCD second, minute, hour, day, month, year - 2000
  std::array<uint8_t, 6> SystemErrors{};

  // The systems the masks can be asked for (the meter may claim more).
  int32_t SystemCount() const { return std::min<int32_t>(systems, 6); }
};

class TT106Device : public TMeterListDevice<TNYLDevice, TT106Meter> {
 public:
  static constexpr uint8_t cmdRead16 = 1, cmdRead8 = 2, cmdRead32 = 3;

  TT106Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    NotReadyState = stError;
    FirstMeterState = stOff;  // until read, a meter's channels show it off
    OutOfRangeState = stTempOff;
    LineFailMarksMeter = true;
    LogFailedAttempts = false;  // PACKETDEBUG shows the attempts
    SourcesPerMeter = kSystemsPerMeter;
    InformName = "tem";
    const TSpeedParam speed =
        SpeedFromParam(*this, 9600, {9600, 19200, 38400, 57600}, 9600, "ERROR: Not supported transfer rate !", true);
    SpeedCode = speed.Code;
    DebugLog("Use transfer rate: " + speed.Text + " bps");
    SetMeters(ReadMeterList(*this, kRule));
    GetParamBounded("RETRY", Retry, 8, kMaxRetries);
    GetParamPeriod(CyclePeriod, 10);
    GetParamBounded("TIMEOUT", Timeout, 100, kMaxTimeoutMs);
    GetParamBool("PACKETDEBUG", PacketDebug, false);
    CreateReaders(static_cast<int32_t>(kSystemsPerMeter * Meters.size()));
  }

  uint16_t GetDataSize(uint8_t DType) override { return NumberValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const TT106Meter* m = MeterOfChannel(Addr);
    if (m == nullptr) return;
    const TT106Meter& t = *m;
    const int32_t v = static_cast<int32_t>(ValueOfChannel(Addr));
    const auto at = [](auto& A, int32_t I) { return A[static_cast<size_t>(I)]; };
    if (DType == dtLong) {
      PutChannelInt(Buf, DType, v <= 30 ? at(t.Times, v) : 0);
      return;
    }
    if (DType != dtFloat && DType != dtDouble) return;
    double value = 0;
    if (v <= 6)
      value = at(t.Temperatures, v);
    else if (v <= 13)
      value = at(t.Pressures, v - 7);
    else if (v <= 25)
      value = at(t.Flows, v - 14);
    else if (v <= 31)
      value = at(t.Powers, v - 26);
    else if (v <= 37)
      value = at(t.Volumes, v - 32);
    else if (v <= 43)
      value = at(t.Masses, v - 38);
    else if (v <= 49)
      value = at(t.Energies, v - 44);
    else if (v <= 55)
      value = at(t.SystemErrors, v - 50);
    else if (v == 56)
      value = ClockTime(t, "TEM-106 GetData ", "TEM-106 GetData unknown exception !");
    PutChannelValue(Buf, DType, value);
  }

  // Until the device is read its channels have its state.
  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    return State != stOk ? State : TMeterListDevice::GetChannelState(DType, Addr);
  }

  // ---- the day archive ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    if (!ValidSource(Index)) {
      return {};
    }
    TArchiveIdentity Id;
    const int32_t m = Index / kSystemsPerMeter, j = Index % kSystemsPerMeter;
    const TT106Meter& t = Meters[static_cast<size_t>(m)];
    const uint8_t type = t.systems_t[static_cast<size_t>(j)];
    const uint8_t g = t.sys_g[static_cast<size_t>(j)];
    Id.DevID = "T106_VD" + IntToStr(j) + "_" + IntToStr(t.Serial);
    Id.TypeSet = 1u << atDay;
    Id.DevClassID = 1;
    Id.TypeName = Win1251("ТЭМ-106");
    Id.SerNum = IntToStr(t.Serial);
    Id.Description = "Adr=" + IntToStr(t.Address) + " " + SystemTypeText(type);
    Id.HDevNumber = m + 1;
    Id.Attrs.Add(10, SystemTypeText(type));    // SYST
    Id.Attrs.Add(15, IntToStr(type));          // CTYP
    Id.Attrs.Add(11, IntToStr(j));             // VDIX
    Id.Attrs.Add(14, IntToStr(t.Address));     // DVAD
    Id.Attrs.Add(3, SystemFormulaText(type));  // FORQ
    const int32_t first = FindNthFlow(g, 0), second = FindNthFlow(g, 1);
    const auto limit = [&t](int32_t K, bool Upper) {
      const size_t k = static_cast<size_t>(K);
      return Upper ? FloatToShortStr(t.g_pcnt_max[k] * static_cast<double>(t.g_max[k]) * 0.01)
                   : FloatToShortStr(t.g_pcnt_min[k] * static_cast<double>(t.g_max[k]) * 0.0005);
    };
    if (first >= 0) Id.Attrs.Add(4, limit(first, false));                             // GMNF
    if (second >= 0) Id.Attrs.Add(5, limit(second, false));                           // GMNR
    if (first >= 0) Id.Attrs.Add(6, limit(first, true));                              // GMXF
    if (second >= 0) Id.Attrs.Add(7, limit(second, true));                            // GMXR
    if (first >= 0) Id.Attrs.Add(1, IntToStr(t.diam[static_cast<size_t>(first)]));    // DUFD
    if (second >= 0) Id.Attrs.Add(2, IntToStr(t.diam[static_cast<size_t>(second)]));  // DURT
    DebugLog("GetArchiveInfo(SubDevID=" + IntToStr(Index) + ")" + " I=" + IntToStr(m) + " J=" + IntToStr(j) +
             " DevID=" + Id.DevID);
    return Id;
  }

  bool HasArchive(int32_t Index) override {
    if (!ValidSource(Index)) return false;
    const int32_t m = Index / kSystemsPerMeter, j = Index % kSystemsPerMeter;
    const TT106Meter& t = Meters[static_cast<size_t>(m)];
    const uint8_t type = t.systems_t[static_cast<size_t>(j)];
    const bool result = j < t.systems && t.ConfigRead && t.State == stOk && type != 5;
    DebugLog("ReadArchivePossible(SubDevID=" + IntToStr(Index) + ")" + " TEM" + IntToStr(m) + " ConfigRead=" +
             (t.ConfigRead ? "1" : "0") + " TEMState=" + IntToStr(t.State) + " SYSTEM_COUNT=" + IntToStr(t.systems) +
             " SYSTEM_INDEX_J=" + IntToStr(j) + " SYSTEM_TYPE=" + IntToStr(type) + " result=" + (result ? "1" : "0"));
    return result;
  }

  TDateTime GetDeviceClock(int32_t Index) override {
    if (!ValidSource(Index)) return 0.0;
    const int32_t m = Index / kSystemsPerMeter, j = Index % kSystemsPerMeter;
    const TT106Meter& t = Meters[static_cast<size_t>(m)];
    const TDateTime clock = t.State == stOk ? ClockTime(t, "", "TEM-106 GetDeviceDateTime unknown exception !") : 0.0;
    DebugLog("GetDeviceDateTime(SubDevID=" + IntToStr(Index) + ")" + " I=" + IntToStr(m) + " J=" + IntToStr(j) +
             " DT=" + DateToText(clock));
    return clock;
  }

  int32_t GetArchiveChannel(int32_t Index) override { return Index / kSystemsPerMeter; }

  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override {
    if (Type != atDay || !ValidSource(Index)) return false;
    try {
      return ReadDayRecord(Index, Time, Rec);
    } catch (const std::exception& e) {
      DebugLog(std::string("GetArchiveRecord Exception: ") + e.what());
    } catch (...) {
      DebugLog("GetArchiveRecord unknown exception !");
    }
    return false;
  }

 private:
  bool ValidSource(int32_t Index) { return MeterOfSource(Index) != nullptr; }

  // RETRY attempts, twice as many while the meter in turn was read.
  int64_t Attempts() {
    const TT106Meter* m = MeterAt(CurrentIndex());
    return m != nullptr && m->State == stOk ? 2 * static_cast<int64_t>(Retry) : Retry;
  }

  // One request and its answer, with repeats. Answer (when given) receives
  // exactly AnswerLen data bytes: an answer with another number is no valid
  // answer. NotSent tells whether a failure was the last request not sent.
  // The answer names nothing of its request, and many items have answers of
  // the same length: the request goes out only once no other request's
  // answer is in doubt (ReadSureAnswer), so that what it takes is its own
  // answer, or the late answer of its own earlier asking (the same request
  // asked again unchanged).
  bool Transaction(uint8_t MeterAddr, uint8_t Cmd, const uint8_t* Req, uint8_t ReqLen, uint8_t* Answer,
                   size_t AnswerLen) {
    TByteWriter w;
    w.U8(0x55).U8(MeterAddr).U8(static_cast<uint8_t>(MeterAddr ^ 0xFF)).U8(0x0F).U8(Cmd).U8(ReqLen);
    w.Bytes({Req, ReqLen});
    w.U8(static_cast<uint8_t>(0xFF - Sum8(w.Data().data(), static_cast<uint16_t>(w.Size()))));
    const std::vector<uint8_t>& request = w.Data();
    const std::string who = "HUX=" + IntToStr(HUXAddress) + " RS=" + IntToStr(MeterAddr);
    NotSent = false;
    const auto ask = [&] {
      try {
        Repeat(MeterAddr, Attempts(), [&] {
          Purge();
          if (PacketDebug) DebugLog(who + " OUT " + PacketToHex(request.data(), request.size()));
          if (!SENDBLOCK(request.data(), static_cast<uint16_t>(request.size()))) {
            DebugLog("Can't send request");
            throw ETCError("Can't send request", ETCError::PathFailed);
          }
          if (!Receive(who, Answer, AnswerLen)) throw ETCError("no valid answer", ETCError::AnswerFailed);
        });
        return true;
      } catch (const ETCError& e) {
        NotSent = e.Code == ETCError::PathFailed;
        return false;
      }
    };
    return ReadSureAnswer(*this, ask, std::string(request.begin(), request.end()));
  }

  // How many whole answers the bytes From .. From + Len hold from their
  // start (answers held behind a late one come with it): each is 0xAA, four
  // bytes, TLEN, TLEN data bytes and the check byte, summing to 0xFF.
  static size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* From, size_t Len) {
    size_t whole = 0;
    for (size_t at = 0; at + 7 <= Len;) {
      const uint8_t* f = From + at;
      const size_t n = 7u + f[5];
      if (f[0] != 0xAA || f[5] > kMaxTLEN || at + n > Len || Sum8(f, static_cast<uint16_t>(n)) != 0xFF) break;
      ++whole;
      at += n;
    }
    return whole;
  }

  // Collects one answer in TIMEOUT rounds of 1 ms; true when it is valid.
  // The configuration and the current values are each read again from
  // their first item after any failure: where a request is asked once (RETRY
  // 1 for a meter not read), on a line whose answers were seen to come
  // later, its answer is waited for as late as they came (AnswerWaitMs), so
  // that one held on its way is taken rather than given up and the whole
  // read again behind it. A request asked more often takes its own late
  // answer at a repeat, and waits TIMEOUT (an answer lost after a longer
  // wait stays outstanding twelve times that).
  // Bytes 1 to 4 of an answer are not looked at: they name nothing a
  // meter is bound to keep. So no answer names its meter, and the line is
  // told of no units (SetAnswerUnit): one meter's late answer may pass for
  // another's, and puts every meter's answers in doubt.
  bool Receive(const std::string& Who, uint8_t* Answer, size_t AnswerLen) {
    std::array<uint8_t, 7 + kMaxTLEN> buf{};
    // byte 6 (TLEN) tells the data bytes
    const auto withData = [this](const uint8_t* B, size_t Got, size_t Want) -> size_t {
      if (Got != 6) return Want;
      if (B[5] > kMaxTLEN) DebugLog("Strange value of TLEN:" + IntToStr(B[5]) + " limit to 64");
      return 7 + std::min(B[5], kMaxTLEN);
    };
    const int32_t rounds =
        Timeout > 0 && Attempts() == 1 ? static_cast<int32_t>(AnswerWaitMs(static_cast<uint32_t>(Timeout))) : Timeout;
    const size_t received = rounds > 0 ? CollectRounds(*this, buf.data(), 7, rounds, 1, withData) : 0;
    const uint8_t tlen = received >= 6 ? std::min(buf[5], kMaxTLEN) : 0;
    const size_t expected = received >= 6 ? 7 + tlen : 7;
    if (PacketDebug) DebugLog(Who + " IN  " + PacketToHex(buf.data(), received));
    if (received != expected) {
      if (PacketDebug)
        DebugLog("Not answer, recive:" + IntToStr(static_cast<int64_t>(received)) +
                 " wait:" + IntToStr(static_cast<int64_t>(expected)));
      return false;
    }
    if (buf[0] != 0xAA) {
      if (PacketDebug) DebugLog("Invalid signature");
      return false;
    }
    if (Sum8(buf.data(), static_cast<uint16_t>(received)) != 0xFF) {
      if (PacketDebug) DebugLog("Error checksum");
      return false;
    }
    if (MoreAfterAnswer()) {
      // a second answer right behind it: this one may be a late answer to
      // an earlier request
      if (PacketDebug) DebugLog("More bytes after the answer");
      return false;
    }
    if (Answer && tlen != AnswerLen) {
      if (PacketDebug)
        DebugLog("Wrong length of answer:" + IntToStr(tlen) + " wait:" + IntToStr(static_cast<int64_t>(AnswerLen)));
      return false;
    }
    if (Answer) std::copy_n(buf.begin() + 6, tlen, Answer);
    return true;
  }

  bool ReadMem16(uint8_t MeterAddr, uint16_t Address, uint8_t Len, uint8_t* Buf) {
    const uint8_t req[] = {static_cast<uint8_t>(Address >> 8), static_cast<uint8_t>(Address & 0xFF), Len};
    return Transaction(MeterAddr, cmdRead16, req, sizeof req, Buf, Len);
  }

  bool ReadMem8(uint8_t MeterAddr, uint8_t Address, uint8_t Len, uint8_t* Buf) {
    const uint8_t req[] = {Address, Len};
    return Transaction(MeterAddr, cmdRead8, req, sizeof req, Buf, Len);
  }

  bool ReadMem32(uint8_t MeterAddr, uint32_t Address, uint8_t Len, uint8_t* Buf) {
    const uint8_t req[] = {Len, static_cast<uint8_t>(Address >> 24), static_cast<uint8_t>(Address >> 16),
                           static_cast<uint8_t>(Address >> 8), static_cast<uint8_t>(Address)};
    return Transaction(MeterAddr, cmdRead32, req, sizeof req, Buf, Len);
  }

  // A memory item of Len bytes at Address, or the poll of the meter ends.
  std::vector<uint8_t> Item(const TT106Meter& M, uint16_t Address, uint8_t Len, const char* Failure) {
    std::vector<uint8_t> buf(Len);
    if (!ReadMem16(M.Address, Address, Len, buf.data())) throw ETCError(Failure, ETCError::AnswerFailed);
    return buf;
  }

  template <size_t N>
  static void Copy(const std::vector<uint8_t>& From, std::array<uint8_t, N>& To) {
    std::copy_n(From.begin(), N, To.begin());
  }

  template <size_t N>
  static void Singles(const std::vector<uint8_t>& From, std::array<float, N>& To, size_t First = 0, size_t Count = N) {
    TByteReader r(From.data(), From.size());
    for (size_t i = 0; i < Count; ++i) To[First + i] = r.F32BE();
  }

  static void Totals(const std::vector<uint8_t>& From, const TT106Meter& M, std::array<double, 6>& To, bool Energy) {
    TByteReader r(From.data(), From.size());
    std::array<float, 6> frac{};
    for (float& f : frac) f = r.F32BE();
    for (size_t k = 0; k < 6; ++k) {
      const double v = static_cast<double>(r.S32BE()) + static_cast<double>(frac[k]);
      To[k] = v / (Energy ? EnergyDivisor(M.COMMA[k]) : VolumeDivisor(M.COMMA[k]));
    }
  }

  TMeterOutcome PollMeter(TT106Meter& M) override {
    NotSent = false;
    try {
      // The configuration and the current values are each one whole, its
      // answers each read sure on its own (Transaction: several items have
      // answers of the same length, and no answer names its item), read
      // again when a late answer nothing explains showed meanwhile
      // (ReadSureWhole); until then the meter keeps what it had.
      TT106Meter read = M;
      if (!M.ConfigRead || M.DayPointerStale) {
        const bool config = !M.ConfigRead;
        if (!ReadSureWhole(*this, [&] {
              read = M;
              if (config)
                ReadConfiguration(read);
              else
                ReadDayPointer(read);
              return true;
            }))
          throw ETCError("Configuration not read sure", ETCError::AnswerFailed);
        M = read;
      }
      if (!ReadSureWhole(*this, [&] {
            read = M;
            ReadCurrent(read);
            return true;
          }))
        throw ETCError("Current data not read sure", ETCError::AnswerFailed);
      M = read;
      DebugAddr(M.Address, "Current data read successfully");
      return TMeterOutcome::Read;
    } catch (const ETCError& e) {
      DebugAddr(M.Address, e.GetText());
      if (NotSent) return TMeterOutcome::LineFailed;
      AwaitGivenUp();
      return TMeterOutcome::AnswerFailed;
    } catch (const std::exception& e) {
      DebugAddr(M.Address, e.what());
      M.State = stFailure;
    } catch (...) {
      DebugLog("TEM-106 DoIO unknown exception 1 !");
    }
    return TMeterOutcome::Kept;
  }

  // A read that failed on an answer given up begins again from its first
  // item at the next poll: where a request is asked once (see Receive), on a
  // line that has shown late answers, the answers given up are awaited now,
  // for their outstanding time at most (AwaitGivenUp). A line that never
  // showed a late answer (a silent meter) is not waited on.
  void AwaitGivenUp() {
    if (LateAnswersSeen() == 0 || Attempts() != 1) return;
    ::AwaitGivenUp(*this, TAnswerLedger::OutstandingMs(static_cast<uint64_t>(Timeout)));
  }

  bool SetLineMode() override {
    if (!TMeterListDevice::SetLineMode()) return false;
    DebugLog("Mode of NYLD is setted");
    return true;
  }

  void RoundDone() override {
    DebugLog("Set interval=" + FloatToStr(CyclePeriod * 60.0 / static_cast<double>(Meters.size())) + " sec");
  }

  void ReadConfiguration(TT106Meter& M) {
    DebugAddr(M.Address, "Reading configuration...");
    M.systems = Item(M, 0, 1, "Error reading systems configuration")[0];
    Copy(Item(M, 1, 6, "Error reading systems_t configuration"), M.systems_t);
    Copy(Item(M, 7, 6, "Error reading sys_g configuration"), M.sys_g);
    Copy(Item(M, 13, 6, "Error reading sys_t configuration"), M.sys_t);
    Copy(Item(M, 19, 6, "Error reading sys_p configuration"), M.sys_p);
    Copy(Item(M, 762, 6, "Error reading COMMA configuration"), M.COMMA);
    {
      const std::vector<uint8_t> b = Item(M, 338, 4, "Error reading serial number");
      M.Serial = TByteReader(b.data(), b.size()).S32BE();
    }
    ReadDayPointer(M);
    Copy(Item(M, 1214, 6, "Error reading g_pcnt_min configuration"), M.g_pcnt_min);
    Singles(Item(M, 308, 24, "Error reading array of g_max"), M.g_max);
    Copy(Item(M, 332, 6, "Error reading g_pcnt_max configuration"), M.g_pcnt_max);
    {
      const std::vector<uint8_t> b = Item(M, 750, 12, "Error reading array of diam");
      TByteReader r(b.data(), b.size());
      for (int16_t& d : M.diam) d = r.S16BE();
    }
    M.ConfigRead = true;
    DebugAddr(M.Address, "Configuration read ok: SERIAL=" + IntToStr(M.Serial) + " SYSTEMS=" + IntToStr(M.systems));
  }

  void ReadDayPointer(TT106Meter& M) {
    const std::vector<uint8_t> b = Item(M, 1272, 4, "Error reading adr_day");
    M.adr_day = static_cast<int32_t>(TByteReader(b.data(), b.size()).U32BE() - kDayPointerOffset);
    M.DayPointerStale = false;
    DebugAddr(M.Address, "Day archive pointer=" + IntToStr(DayRecordOf(M.adr_day)));
  }

  void ReadCurrent(TT106Meter& M) {
    Singles(Item(M, 512, 28, "Error reading array of temperatures"), M.Temperatures);
    Singles(Item(M, 564, 28, "Error reading array of pressures"), M.Pressures);
    Singles(Item(M, 648, 48, "Error reading array of charges"), M.Flows);
    Singles(Item(M, 696, 24, "Error reading array of powers"), M.Powers);
    Totals(Item(M, 768, 48, "Error reading array of volumes"), M, M.Volumes, false);
    Totals(Item(M, 816, 48, "Error reading array of massa"), M, M.Masses, false);
    Totals(Item(M, 864, 48, "Error reading array of energy"), M, M.Energies, true);
    {
      const std::vector<uint8_t> b = Item(M, 1024, 64, "Error reading first part array of times");
      TByteReader r(b.data(), b.size());
      for (size_t i = 0; i < 16; ++i) M.Times[i] = r.S32BE();
    }
    {
      const std::vector<uint8_t> b = Item(M, 1088, 60, "Error reading second part array of times");
      TByteReader r(b.data(), b.size());
      for (size_t i = 16; i < 31; ++i) M.Times[i] = r.S32BE();
    }
    Copy(Item(M, 1154, 6, "Error reading time"), M.Clock);
    if (!ReadMem8(M.Address, 32, 6, M.SystemErrors.data()))
      throw ETCError("Error reading system errors", ETCError::AnswerFailed);
  }

  // The meter's clock as a time value; 0 (and a debug line: Prefix and the
  // conversion message) when its bytes are no date and time.
  TDateTime ClockTime(const TT106Meter& M, const std::string& Prefix, const char* Unknown) const {
    const auto& c = M.Clock;
    try {
      return EncodeDate(2000 + BCDToByte(c[5]), BCDToByte(c[4]), BCDToByte(c[3])) +
             EncodeTime(BCDToByte(c[2]), BCDToByte(c[1]), BCDToByte(c[0]), 0);
    } catch (const Exception& e) {
      DebugLog(Prefix + e.Message());
    } catch (...) {
      DebugLog(Unknown);
    }
    return 0.0;
  }

  // The times, the values and the clock a meter has; a type without a
  // value carries the meter's state.
  bool Serves(uint8_t DType, uint16_t Addr) override {
    const size_t v = ValueOfChannel(Addr);
    if (DType == dtLong) return v <= 30;
    return (DType != dtFloat && DType != dtDouble) || v <= 56;
  }

  // A value of a meter read: wrong when its system flags its temperatures or
  // pressures, not connected when no system has its sensor or flow channel.
  uint8_t ValueState(TT106Meter& M, size_t Value, uint8_t DType) override {
    const int32_t v = static_cast<int32_t>(Value);
    const bool number = DType == dtFloat || DType == dtDouble;
    const int32_t sys = FindChannelSystem(M, DType, v);
    if (sys >= 0) {
      const uint8_t errors = M.SystemErrors[static_cast<size_t>(sys)];
      if (number && v <= 6 && (errors & 0x20)) return stWrong;
      if (number && v >= 7 && v <= 13 && (errors & 0x40)) return stWrong;
      return stOk;
    }
    if ((number && v <= 49) || (DType == dtLong && v >= 1 && v <= 30)) return stNotConnected;
    return stOk;
  }

  // The system (0 .. systems - 1) a channel's sensor or flow channel belongs
  // to; -1 for none.
  static int32_t FindChannelSystem(const TT106Meter& M, uint8_t DType, int32_t V) {
    if (DType == dtLong) {
      if (V < 1 || V > 30) return -1;
      const int32_t sys = (V - 1) % 6;
      return sys < M.systems ? sys : -1;
    }
    if (DType != dtFloat && DType != dtDouble) return -1;
    const std::array<uint8_t, 6>* masks = nullptr;
    int32_t bit = 0;
    if (V <= 6) {
      masks = &M.sys_t;
      bit = V;
    } else if (V <= 13) {
      masks = &M.sys_p;
      bit = V - 7;
    } else if (V <= 49) {
      masks = &M.sys_g;
      bit = V <= 25 ? (V - 14) % 6 : (V - 26) % 6;
    } else {
      return -1;
    }
    for (int32_t i = 0; i < M.SystemCount(); ++i)
      if ((*masks)[static_cast<size_t>(i)] & (1u << bit)) return i;
    return -1;
  }

  // ---- the day archive ----

  static uint32_t DayRecordAddress(int32_t RecNum) {
    return static_cast<uint32_t>(kDayArchiveBase + kDayRecordSize * RecNum);
  }

  bool ReadDayArchiveRecordTime(uint8_t MeterAddr, int32_t RecNum, TDateTime& Date) {
    uint8_t b[4];
    if (RecNum < 0 || RecNum >= kDayRecords || !ReadMem32(MeterAddr, DayRecordAddress(RecNum), 4, b)) {
      DebugLog("ERROR: TT106Device.ReadDayArchiveRecordTime ! RecNumber=" + IntToStr(RecNum));
      return false;
    }
    const int32_t hour = BCDToByte(b[0]), day = BCDToByte(b[1]), month = BCDToByte(b[2]), year = BCDToByte(b[3]);
    Date = 0.0;
    if (year == 0 || year > 100 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23) return true;
    if (!TryEncodeDate(2000 + year, month, day, Date)) Date = 0.0;
    return true;
  }

  bool ReadDayArchiveRecord(uint8_t MeterAddr, int32_t RecNum, TTEM106ArchiveRecord& Rec) {
    if (RecNum < 0 || RecNum >= kDayRecords) return false;
    for (int32_t i = 0; i < kDayRecordSize / 64; ++i)
      if (!ReadMem32(MeterAddr, DayRecordAddress(RecNum) + static_cast<uint32_t>(64 * i), 64,
                     Rec.Bytes.data() + 64 * i))
        return false;
    return true;
  }

  // Finds the record stamped Date in meter M's ring: true with RecNum -1
  // when the ring does not hold it; false when the search failed.
  bool FindDayArchive2(int32_t M, int32_t& RecNum, TDateTime Date) {
    TT106Meter& t = Meters[static_cast<size_t>(M)];
    RecNum = -1;
    const int64_t pointer = DayRecordOf(t.adr_day);
    if (pointer < 0 || pointer >= kDayRecords) {
      DebugAddr(t.Address, "Day archive pointer out of range: " + IntToStr(pointer));
      t.DayPointerStale = true;
      return false;
    }
    const int32_t last = StepRecNum(static_cast<int32_t>(pointer), -1);
    const TDateTime clock = ClockTime(t, "", "TEM-106 GetDeviceDateTime unknown exception !");
    if (clock == 0.0) return false;
    const TDateTime curDate = DateOf(clock);
    int32_t diff = DaysBetween(Date, curDate);
    if (Date < curDate) diff = -diff;
    int32_t n = StepRecNum(last, diff);
    if (n == -1) {
      DebugAddr(t.Address, "RecNum==-1");
      return true;
    }
    // One turn of the ring at most: a ring whose every record is older than
    // the day does not hold it.
    for (int32_t read = 0; read < kDayRecords; ++read) {
      if (IsTerminated()) return false;
      TDateTime found = 0.0;
      if (!ReadDayArchiveRecordTime(t.Address, n, found)) return false;
      // A stamp after the day ends the search without it: it is read again
      // first, so that one misread does not make the day missing.
      if (DateTimeToMs(found) > DateTimeToMs(Date) && !ReadDayArchiveRecordTime(t.Address, n, found)) return false;
      DebugLog(StrFmt("LastRecNum=%d  CurDate=%s  SearchingDate=%s  DateDiff=%d  RecNum=%d  FoundDate=%s", last,
                      DateToText(curDate).c_str(), DateToText(Date).c_str(), diff, n, DateToText(found).c_str()));
      if (SameDay(found, Date)) {
        RecNum = n;
        return true;
      }
      n = StepRecNum(n, 1);
      if (DateTimeToMs(found) >= DateTimeToMs(Date)) return true;
    }
    DebugAddr(t.Address, "no record of the day in the whole ring");
    return true;
  }

  static bool SameDay(TDateTime A, TDateTime B) { return DateTimeToMs(A) == DateTimeToMs(B); }

  bool ReadDayRecord(int32_t Index, TDateTime Time, TARCRecord& Rec) {
    const int32_t m = Index / kSystemsPerMeter, j = Index % kSystemsPerMeter;
    TT106Meter& t = Meters[static_cast<size_t>(m)];
    const size_t js = static_cast<size_t>(j);
    DebugLog(kDashes);
    DebugAddr(t.Address, "GetArchiveRecord(SubDevID=" + IntToStr(Index) + ")" + " I=" + IntToStr(m) +
                             " J=" + IntToStr(j) + " DT=" + DateToText(Time) + " CurDayArcRec[J]=" +
                             IntToStr(t.CurDayArcRec[js]) + " CurDayArcDT[J]=" + DateToText(t.CurDayArcDT[js]) +
                             " systems_t[J]=" + IntToStr(t.systems_t[js]) + " sizeof(ar)=" + IntToStr(kDayRecordSize));
    // The meter stamps the record of day D with the date D + 1.
    const TDateTime stamp = Time + 1;
    // The search (while the cursor is not set) and the six pieces of the
    // record are one whole: their answers carry no record address, so each
    // is read sure on its own (Transaction), and the whole is read again
    // when a late answer nothing explains showed meanwhile (ReadSureWhole):
    // one of them may have been another piece or another record's stamp.
    // The day is asked for again at the next pass when it never read so.
    const bool search = !t.CurDayArcValid[js];
    int32_t n = t.CurDayArcRec[js];
    TTEM106ArchiveRecord ar;
    bool whole = false;
    const bool sure = ReadSureWhole(*this, [&] {
      whole = false;
      n = t.CurDayArcRec[js];
      if (search) {
        if (!FindDayArchive2(m, n, stamp)) {
          DebugLog("FindDayArchive2 exchange ERROR =" + DateToText(stamp));
          return false;
        }
        if (n == -1) return whole = true;
        DebugLog("FindDayArchive2 OK=" + IntToStr(n));
      }
      if (!ReadDayArchiveRecord(t.Address, n, ar)) {
        DebugLog("ReadDayArchiveRecord ERR=" + IntToStr(n));
        return false;
      }
      // A record of another day at the cursor is read again before the day
      // is taken as missing: a piece of it may have been misread.
      const TDateTime at = ar.RecTime();
      if (at != 0.0 && DateTimeToMs(at - 1) != DateTimeToMs(Time) && !ReadDayArchiveRecord(t.Address, n, ar)) {
        DebugLog("ReadDayArchiveRecord ERR=" + IntToStr(n));
        return false;
      }
      return whole = true;
    });
    if (!sure) {
      if (whole) DebugLog("Day record not read sure, asked again at the next pass");
      return false;
    }
    if (search) {
      if (n == -1) {
        DebugLog("FindDayArchive2 OK=-1");
        DebugLog("FindDayArchive2 record not found =" + DateToText(stamp));
        return true;
      }
      t.CurDayArcRec[js] = n;
      t.CurDayArcDT[js] = stamp;
      t.CurDayArcValid[js] = true;
    }
    const TDateTime recTime = ar.RecTime();
    DebugLog("ReadDayArchiveRecord OK=" + IntToStr(n) + " RecTime=" + DateToText(recTime));
    if (recTime == 0.0) {
      // A damaged record would hold the cursor for good: the day is searched
      // for again at the next call.
      DebugLog("Record without date at the cursor, searching again");
      DebugLog(kDashes);
      t.CurDayArcValid[js] = false;
      return false;
    }
    const int64_t want = DateTimeToMs(Time), has = DateTimeToMs(recTime - 1);
    if (want < has) {
      DebugLog("Record not found ! (DT < ar.RecTime)");
      DebugLog(kDashes);
      return true;
    }
    if (want > has) {
      DebugLog("NOT POSSIBLE !!!   DT > ar.RecTime");
      DebugLog(kDashes);
      return false;
    }
    DebugLog("Record read OK=" + IntToStr(n));
    AddFields(t, j, ar, Rec);
    DebugLog("Record add to database OK=" + IntToStr(n));
    t.CurDayArcRec[js] = StepRecNum(n, 1);
    if (t.CurDayArcRec[js] == -1) {
      DebugLog("CurDayArchiveRecord[J]=-1 !!!");
      t.CurDayArcValid[js] = false;
    }
    t.CurDayArcDT[js] = t.CurDayArcDT[js] + 1;
    return true;
  }

  // One field; a value that is no number is left out (the rest of the
  // record is kept).
  void Field(TARCRecord& Rec, int32_t ParamID, double Value) {
    try {
      Rec.Add(MakeArcFieldDouble(ParamID, Value));
    } catch (const std::exception& e) {
      DebugLog(std::string("GetArchiveRecord Exception: ") + e.what());
    }
  }

  void SingleField(TARCRecord& Rec, int32_t ParamID, float Value) {
    try {
      Rec.Add(MakeArcFieldSingle(ParamID, Value));
    } catch (const std::exception& e) {
      DebugLog(std::string("GetArchiveRecord Exception: ") + e.what());
    }
  }

  void AddFields(const TT106Meter& M, int32_t J, const TTEM106ArchiveRecord& Ar, TARCRecord& Rec) {
    const size_t js = static_cast<size_t>(J);
    const uint8_t type = M.systems_t[js];
    if (type != 2 && type != 7 && type != 8) {
      if (type != 5) DebugLog("Unknown system: " + IntToStr(type));
      return;
    }
    const uint8_t st = M.sys_t[js], sg = M.sys_g[js], sp = M.sys_p[js];
    const int32_t t1 = FindNthBit(st, 0), t2 = FindNthBit(st, 1), t3 = FindNthBit(st, 2);
    const int32_t g1 = FindNthFlow(sg, 0), g2 = FindNthFlow(sg, 1);
    const int32_t p1 = FindNthBit(sp, 0), p2 = FindNthBit(sp, 1), p3 = FindNthBit(sp, 2);
    constexpr double kGcalPerGJ = 0.859845, kAtmPerMPa = 9.8692;
    // The energy entry takes the index of the first temperature sensor; the
    // meter has six of them, so sensor 6 has none.
    const int32_t e = t1 < 6 ? t1 : -1;
    const bool two = type != 8;
    if (t1 >= 0) Field(Rec, 1, Ar.Temperature(t1));
    if (two && t2 >= 0) Field(Rec, 2, Ar.Temperature(t2));
    if (!two && t2 >= 0) Field(Rec, 16, Ar.Temperature(t2));
    if (g1 >= 0) Field(Rec, 3, Ar.Mass(g1));
    if (two && g2 >= 0) Field(Rec, 4, Ar.Mass(g2));
    if (g1 >= 0) Field(Rec, 5, Ar.Volume(g1));
    if (two && g2 >= 0) Field(Rec, 6, Ar.Volume(g2));
    if (e >= 0) Field(Rec, 8, Ar.Energy(e) * kGcalPerGJ);
    if (p1 >= 0) Field(Rec, 10, Ar.Pressure(p1) * kAtmPerMPa);
    if (two && p2 >= 0) Field(Rec, 11, Ar.Pressure(p2) * kAtmPerMPa);
    if (!two && p2 >= 0) Field(Rec, 12, Ar.Pressure(p2) * kAtmPerMPa);
    if (g1 >= 0) Field(Rec, 46, Ar.FlowValue(g1));
    if (two && g2 >= 0) Field(Rec, 47, Ar.FlowValue(g2));
    const int32_t counterIDs[] = {9, 40, 41, 42, 44};
    for (int32_t c = 0; c < 5; ++c) SingleField(Rec, counterIDs[c], static_cast<float>(Ar.Counter(c, J) / 3600.0));
    SingleField(Rec, 45, static_cast<float>(Ar.CommonCounter() / 3600.0));
    Field(Rec, 39, ErrorCode(Ar.ErrorByte(J), Ar.Flag()));
    if (type == 7) {
      if (p3 >= 0) Field(Rec, 12, Ar.Pressure(p3) * kAtmPerMPa);
      if (t3 >= 0) Field(Rec, 16, Ar.Temperature(t3));
    }
  }

  static int32_t ErrorCode(uint8_t E, uint8_t Flag) {
    int32_t code = 0;
    if (E & 0x03) code += 1;
    if (E & 0x0C) code += 2;
    if (E & 0x10) code += 8;
    if (E & 0x60) code += 4;
    if (E & 0x80) code += 16;
    if (Flag == 1) code += 32;
    return code;
  }

  int32_t Retry = 8;
  bool NotSent = false;   // the last failed exchange could not send its request
  int32_t Timeout = 100;  // receive rounds of 1 ms per attempt
  bool PacketDebug = false;
};

}  // namespace

extern const TDriverDescriptor T106Driver = {"T106", "TT106Device", "T106", 1, CreateDevice<TT106Device>};

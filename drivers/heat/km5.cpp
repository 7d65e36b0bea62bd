// TBN — KM-5 and PM-5 heat meters: up to 16 meters on one serial line, each with its own 32-bit
// address.
// Line: serial 9600 8N1, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT); first period 20 s.
// Channels: Addr low byte = meter index, high byte = value index: 0 .. 15 current values, 16 .. 22
//   totals, 23 the meter clock (dtFloat, dtDouble); 0 and 1 the status words (dtLong). The
//   information item "km5" has one character per meter: '+' read, 'T' read with its clock more
//   than 30 minutes off, '-' no answer, 'V' firmware too old, '?' not read yet or a line fault,
//   '*' everywhere while the line is down.
// Parameters: TBN0, TBN1 ... (the meters' addresses; a first meter without TBN0 or with 0 is found
//   by broadcast), PERIOD (10: minutes for one round), RETRY (25), SYNTIME (0), HOURARC (0), DAYARC
//   (1), MONTHARC (0), YEARARC (0), LOGARC (1); and the line keys of every serial instrument.
//
// Every poll reads one meter in list order: at first its address (by
// broadcast when it is not configured), firmware version, type and flow
// settings, then its current values, status words, clock and totals. With
// SYNTIME the meters' clocks are set by broadcast once one of them is more
// than 30 minutes off (after a first complete cycle, and only once the host
// clock has been set). Each meter is an archive source "KM5_" and its address
// in hexadecimal with hour, day, month and year records and its event log.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

// The driver's exchange error; it never leaves the driver.
class KM5Exception : public Exception {
 public:
  using Exception::Exception;
};

// Address 0: not known yet (found by broadcast); DeviceTime: the meter's
// clock as read by the last poll.
struct TTBNMeter : TMeterState {
  std::string TypeText;
  bool IsPM5 = false;
  uint8_t KMType = 0;  // KM-5 variant number
  std::string VersionText;
  float Version = 0;
  bool NeedIdent = true;
  bool NeedEEPROM = true;
  bool ClockOff = false;
  bool OldFirmware = false;
  std::array<uint16_t, 2> Du{};  // nominal diameters of flow channels 1 and 2
  std::array<double, 4> Flow{};  // Gmax1, Gmax2, Gmin1, Gmin2
  bool KM56Flag = false;
  TDateTime LogTime = 0;  // the event log has been read up to here
  std::array<float, 23> Values{};
  std::array<uint32_t, 2> Status{};
};

class TTBNDevice : public TMeterListDevice<TNYLDevice, TTBNMeter> {
 public:
  static constexpr uint32_t BroadcastAddress = 0x54535251;  // 51 52 53 54 on the wire
  static constexpr uint8_t cmdIdentify = 0x00, cmdStatus = 0x08, cmdVersion = 0x09, cmdEEPROM = 0x0E,
                           cmdSetClock = 0x26, cmdLogBounds = 0x33, cmdArchiveSearch = 0x34, cmdLogEntry = 0x37,
                           cmdArchiveRecord = 0x41, cmdCurrent = 0x5D, cmdTotals = 0x5F;
  static constexpr int32_t LogRing = 4096;
  static constexpr int32_t LogEntriesPerPass = 20;
  static constexpr size_t kClockValue = 23;  // channel value of the meter clock
  static constexpr int64_t kClockOffMinutes = 30;
  // Values of ExchangeStatus.
  static constexpr uint8_t esAnswered = 0, esSending = 1, esNoAnswer = 2;
  // RETRY at most: the default, 26 attempts of one request.
  static constexpr int32_t kMaxRetry = 25;

  using TData = std::array<uint8_t, 9>;

  TTBNDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    ArcTypes = 0;
    const std::pair<const char*, bool> kinds[] = {
        {"HOURARC", false}, {"DAYARC", true}, {"MONTHARC", false}, {"YEARARC", false}, {"LOGARC", true}};
    for (int32_t i = 0; i < 5; ++i) {
      bool on = false;
      GetParamBool(kinds[i].first, on, kinds[i].second);
      if (on) ArcTypes |= 1u << (atHour + i);
    }
    GetParamBool("SYNTIME", SynTime, false);
    GetParamPeriod(CyclePeriod, 10);
    GetParamBounded("RETRY", RetryCount, 25, kMaxRetry);
    TMeterListRule rule;
    rule.Stem = "TBN";
    rule.FirstAlwaysTaken = true;  // TBN0 makes a meter even absent or 0: found by broadcast
    rule.FoundText = "Count of TBN:%d";
    rule.ToDebugLog = true;
    SetMeters(ReadMeterList(*this, rule));
    CreateReaders(static_cast<int32_t>(Meters.size()));
    InformName = "km5";
    ErrorMark = '*';
    ModeFailText.clear();  // a line mode that cannot be set is not logged
    OutOfRangeState = stFailure;
    LineFailMarksMeter = true;
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtLong ? 4 : TMeterListDevice::GetDataSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    try {
      const TTBNMeter* meter = MeterOfChannel(Addr);
      const size_t v = ValueOfChannel(Addr);
      if (DType == dtLong) {
        PutChannelInt(Buf, DType, meter && v < meter->Status.size() ? meter->Status[v] : 0);
      } else if (DType == dtFloat || DType == dtDouble) {
        double value = 0;
        if (meter && v < meter->Values.size())
          value = meter->Values[v];
        else if (meter && v == kClockValue)
          value = DType == dtFloat ? static_cast<float>(meter->DeviceTime) : meter->DeviceTime;
        PutChannelValue(Buf, DType, value);
      }
    } catch (const std::exception& e) {
      DebugLog(std::string("exception GetData():") + e.what());
    }
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (DType != dtLong && DType != dtFloat && DType != dtDouble) return stError;
    return TMeterListDevice::GetChannelState(DType, Addr);
  }

  // ---- archives ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    if (!Valid(Index)) {
      return {};
    }
    TArchiveIdentity Id;
    const TTBNMeter& m = Meters[static_cast<size_t>(Index)];
    Id.DevID = "KM5_" + IntToHex(m.Address, 8);
    Id.TypeSet = ArcTypes;
    Id.DevClassID = 1;
    Id.TypeName = m.TypeText;
    Id.SerNum = m.Address == 0 ? std::string() : IntToHex(m.Address, 1);
    Id.Version = m.VersionText;
    Id.HDevNumber = Index + 1;
    const char* formula = nullptr;
    switch (m.KMType) {
      case 1:
      case 2: formula = "Q=V*p*(h1-h2)"; break;
      case 3: formula = "Q=V1*p1*(h1-h2)+Vп*pхв*(h1-h2)"; break;
      case 4: formula = "Q=V1*p1*(h1-hхв)+V2*p2*(h2-hхв)"; break;
      case 5:
      case 6: formula = "Q=G1*(h1-hx)-G2*(h2-hx)"; break;
    }
    if (formula) Id.Attrs.Add(3, Win1251(formula));        // FORQ
    Id.Attrs.Add(6, FloatToShortStr(m.Flow[0]));           // GMXF
    Id.Attrs.Add(4, FloatToShortStr(m.Flow[2]));           // GMNF
    Id.Attrs.Add(15, m.TypeText);                          // CTYP
    if (m.Du[0] != 0) Id.Attrs.Add(1, IntToStr(m.Du[0]));  // DUFD
    if (!m.IsPM5 && (m.KMType == 2 || m.KMType == 4 || m.KMType == 5 || m.KMType == 6)) {
      Id.Attrs.Add(7, FloatToShortStr(m.Flow[1]));           // GMXR
      Id.Attrs.Add(5, FloatToShortStr(m.Flow[3]));           // GMNR
      if (m.Du[1] != 0) Id.Attrs.Add(2, IntToStr(m.Du[1]));  // DURT
    }
    return Id;
  }

  TDateTime GetArchiveTime(int32_t Index) override {
    const TTBNMeter* m = MeterOfSource(Index);
    return m ? m->LogTime : 0.0;
  }

  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override {
    if (!Valid(Index) || Type < atHour || Type > atYear || !(ArcTypes & (1u << Type))) return false;
    const TTBNMeter& m = *MeterOfSource(Index);
    static const char* const kNames[] = {"hour", "day", "month", "year"};
    const uint8_t kind = static_cast<uint8_t>(Type - atHour);
    DebugLog(std::string("reading ") + kNames[kind] + " archive for " + DateTimeText(Time));
    const TDateParts t = DecodeDateTime(Time);
    const int32_t year = t.Year >= 2000 ? t.Year - 2000 : t.Year - 1900;
    const int32_t hour = Type == atHour ? t.Hour + 1 : 0;
    const TData search = {kind, ByteToBCD(static_cast<uint8_t>(t.Day)), ByteToBCD(static_cast<uint8_t>(t.Month)),
                          ByteToBCD(static_cast<uint8_t>(year)), ByteToBCD(static_cast<uint8_t>(hour))};
    // The search and the record it finds are one whole, taken only as
    // ReadWhole reads them (a late answer of another search or record read
    // may have been taken for one of them).
    struct TRead {
      bool Found = false;
      std::vector<uint8_t> Ans;  // the record's answer
      bool operator==(const TRead&) const = default;
    } read;
    bool whole = false;
    const bool clean = ReadWhole(*this, read, [&](TRead& R) {
      whole = false;
      const int32_t outcome = Search(m.Address, search, Type, Time, R.Ans);
      if (outcome < 0) return false;
      R.Found = outcome > 0;
      if (!R.Found) {
        R.Ans.clear();
        return whole = true;
      }
      const uint8_t pos0 = R.Ans[1], pos1 = R.Ans[2];
      if (!Request(m.Address, cmdArchiveRecord, {kind, pos0, pos1}, R.Ans)) {
        DebugLog("error reading archive");
        return false;
      }
      return whole = true;
    });
    if (!clean) {
      if (whole) DebugLog("archive record not read clean, asked again at the next pass");
      return false;
    }
    if (read.Found) AddRecordFields(m, read.Ans, Rec);
    return true;
  }

  bool ReadLogRecords(int32_t Index, int32_t LastNumber, TDateTime, TLogRecords& Recs) override {
    if (!Valid(Index) || !(ArcTypes & (1u << atLog))) return false;
    TTBNMeter& m = *MeterOfSource(Index);
    // The bounds and the entries of one call are one whole: the entries
    // carry no number, so a late answer taken for one of them would put
    // another entry in its place. They are given only as ReadWhole reads
    // them.
    struct TEntry {
      uint8_t Code, Info;
      int32_t Number;
      TDateTime Time;
      bool operator==(const TEntry&) const = default;
    };
    struct TRead {
      bool Empty = false, Ended = false;
      std::vector<TEntry> Entries;
      bool operator==(const TRead&) const = default;
    } read;
    bool whole = false;
    const bool clean = ReadWhole(*this, read, [&](TRead& R) {
      whole = false;
      R.Entries.clear();
      std::vector<uint8_t> ans;
      if (!Request(m.Address, cmdLogBounds, {4}, ans)) return false;
      R.Empty = !(ans[0] & 0x40);
      if (R.Empty) return whole = true;
      TByteReader r(ans.data(), ans.size());
      r.Seek(1);
      const int32_t first = r.U16();
      r.Seek(11);
      const int32_t end = NextLogNumber(r.U16());
      int32_t n = LastNumber >= 0 ? NextLogNumber(LastNumber) : first;
      for (int32_t read = 0; n != end && read < LogEntriesPerPass && !IsTerminated(); ++read) {
        if (!Request(m.Address, cmdLogEntry, {4, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)}, ans))
          break;
        R.Entries.push_back({ans[0], ans[4], n, TBNDateTime(ans.data(), false)});
        n = NextLogNumber(n);
      }
      R.Ended = n == end;
      return whole = true;
    });
    if (!clean) {
      if (whole) DebugLog("event log not read clean, asked again at the next pass");
      return false;
    }
    if (read.Empty) {
      m.LogTime = GetReaderTime(Index);
      return true;
    }
    for (const TEntry& e : read.Entries) {
      Recs.Add(MakeLogField(e.Code, e.Info, e.Number, e.Time));
      if (e.Time > m.LogTime) m.LogTime = e.Time;
    }
    if (read.Ended) m.LogTime = GetReaderTime(Index);
    return true;
  }

 protected:
  // The status words, the values and the clock a meter has; the other
  // types are shown in stError.
  bool Serves(uint8_t DType, uint16_t Addr) override {
    const size_t v = ValueOfChannel(Addr);
    if (DType == dtLong) return v < std::tuple_size_v<decltype(TTBNMeter::Status)>;
    if (DType == dtFloat || DType == dtDouble) return v <= kClockValue;
    return true;
  }

 private:
  bool Valid(int32_t Index) { return MeterOfSource(Index) != nullptr; }

  // n + 1 in the ring of entry numbers (0 after the last one, and after a
  // number the ring does not have).
  static int32_t NextLogNumber(int32_t n) { return n >= 0 && n < LogRing - 1 ? n + 1 : 0; }

  static size_t AnswerLength(uint8_t Cmd) { return Cmd == 0x30 ? 8 : Cmd < 0x40 ? 32 : 72; }

  // How many whole answers the bytes From .. From + Len hold from their
  // start (answers held behind a late one come with it): each is as long as
  // its command (byte 4) tells, and ends with the XOR and the sum of the
  // bytes before them.
  static size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* From, size_t Len) {
    size_t whole = 0;
    for (size_t at = 0; at + 5 <= Len; ++whole) {
      const uint8_t* f = From + at;
      const size_t n = AnswerLength(f[4]);
      const auto body = static_cast<uint16_t>(n - 2);
      if (at + n > Len || Xor8(f, body) != f[n - 2] || Sum8(f, body) != f[n - 1]) break;
      at += n;
    }
    return whole;
  }

  // How long a meter takes to answer a command.
  static int32_t AnswerWait(uint8_t Cmd) {
    if (Cmd >= 0x80) return 0;
    if (Cmd == 0x0B || Cmd == 0x27 || (Cmd >= 0x31 && Cmd <= 0x5A)) return 400;
    if (Cmd >= 0x5B && Cmd <= 0x64) return 900;
    return 150;
  }

  // One request: Answer gets the data bytes of the answer (L - 7). Wait
  // false: nothing is awaited after the send. ExchangeStatus tells how it
  // ended. Bytes 0 to 3 of an answer are not looked at, so no answer names
  // its meter, and the line is told of no units (SetAnswerUnit): one
  // meter's late answer may pass for another's, and puts every meter's
  // answers in doubt.
  bool Request(uint32_t Address, uint8_t Cmd, std::initializer_list<uint8_t> Data, std::vector<uint8_t>& Answer,
               bool Wait = true) {
    ExchangeStatus = esSending;
    const std::vector<uint8_t> frame = RequestFrame(Address, Cmd, Data);
    const size_t len = AnswerLength(Cmd);
    int32_t attempts = 0, silent = 0;
    for (;;) {
      Purge();
      if (!SENDBLOCK(frame.data(), static_cast<uint16_t>(frame.size()))) return false;
      if (!Wait) {
        ExchangeStatus = esAnswered;
        return true;
      }
      ++attempts;
      SleepMs(AnswerWait(Cmd));
      uint8_t buf[72];
      size_t got = 0;
      for (uint8_t b; got < len && ReceiveByte(b);) buf[got++] = b;
      if (got == len) {
        if (Xor8(buf, static_cast<uint16_t>(len - 2)) != buf[len - 2]) {
          DebugLog("Error KC1");
        } else if (Sum8(buf, static_cast<uint16_t>(len - 2)) != buf[len - 1]) {
          DebugLog("Error KC2");
        } else if (buf[4] != Cmd) {
          DebugLog("KM5 not ready");
        } else if (MoreAfterAnswer()) {
          // a second answer right behind it: this one may be the late
          // answer of an earlier request
          DebugLog("KM5 answer with more bytes behind it");
        } else {
          Answer.assign(buf + 5, buf + len - 2);
          ExchangeStatus = esAnswered;
          return true;
        }
        silent = 0;
      } else if (got == 0) {
        DebugLog("KM5 not answer");
        ++silent;
      } else {
        DebugLog("strange answer KM5, answer size:" + IntToStr(static_cast<int64_t>(got)) +
                 " wait:" + IntToStr(static_cast<int64_t>(len)));
        silent = 0;
      }
      RequestGivenUp();  // its answer may still come: the next attempt goes out on a settled line
      FTroubleAt = MonoMs();
      FTrouble = true;
      SleepMs(1000);
      if (attempts > RetryCount || silent > RetryCount / 4 || IsTerminated()) break;
    }
    ExchangeStatus = esNoAnswer;
    return false;
  }

  // The 16 bytes of a request: the address, the command, nine data bytes
  // (Data and zeros), their XOR and their sum.
  static std::vector<uint8_t> RequestFrame(uint32_t Address, uint8_t Cmd, std::initializer_list<uint8_t> Data) {
    TData data{};
    std::copy_n(Data.begin(), std::min(Data.size(), data.size()), data.begin());
    TByteWriter w;
    w.U32(Address).U8(Cmd).Bytes(data);
    const uint8_t x = Xor8(w.Data().data(), 14), s = Sum8(w.Data().data(), 14);
    w.U8(x).U8(s);
    return w.Data();
  }

  // A late answer may still be on its way: a request was given up, or the
  // line showed a late answer, less than kLateBoundMs ago.
  bool LateAnswerPossible() {
    if (LateAnswersSeen() != FLateNoted) {
      FLateNoted = LateAnswersSeen();
      FTroubleAt = MonoMs();
      FTrouble = true;
    }
    return FTrouble && MonoMs() - FTroubleAt < kLateBoundMs;
  }

  // Request, read sure on its own: an answer names only its command, and
  // the meters' answers to one command look alike, so it goes out only once
  // no other request's answer is in doubt (ReadSureAnswer); what it takes is
  // then its own answer, or the late answer of its own earlier asking (the
  // same request asked again unchanged).
  bool SureRequest(uint32_t Address, uint8_t Cmd, std::initializer_list<uint8_t> Data, std::vector<uint8_t>& Answer) {
    const std::vector<uint8_t> frame = RequestFrame(Address, Cmd, Data);
    if (!ReadSureAnswer(
            *this, [&] { return Request(Address, Cmd, Data, Answer); }, std::string(frame.begin(), frame.end()))) {
      if (ExchangeStatus == esAnswered) ExchangeStatus = esNoAnswer;
      return false;
    }
    return true;
  }

  // Read(Meter) (its requests each read sure, SureRequest; a failure throws)
  // as one whole on a copy of M, read again when a late answer nothing
  // explains showed meanwhile (ReadSureWhole); M takes it when so read. A
  // read that fails half-way leaves M what it read before the failure,
  // unless such a late answer showed during it.
  template <class TRead>
  void ReadSure(TTBNMeter& M, const char* Failure, TRead&& Read) {
    TTBNMeter read = M;
    uint32_t unexplained = 0;
    const auto run = [&] {
      read = M;
      unexplained = LateAnswersUnexplained();
      Read(read);
      return true;
    };
    bool sure = false;
    try {
      sure = ReadSureWhole(*this, run);
    } catch (const KM5Exception&) {
      if (LateAnswersUnexplained() == unexplained) M = read;
      throw;
    }
    if (!sure) {
      if (ExchangeStatus == esAnswered) ExchangeStatus = esNoAnswer;
      throw KM5Exception(Failure);
    }
    M = read;
  }

  // A request whose failure ends the poll of the meter.
  void Ask(uint32_t Address, uint8_t Cmd, std::initializer_list<uint8_t> Data, std::vector<uint8_t>& Answer,
           const char* Failure) {
    if (!SureRequest(Address, Cmd, Data, Answer)) throw KM5Exception(Failure);
  }

  // The time of the record an archive search answer names: the hour that
  // ends it, taken one lower; for day, month and year records cut to the
  // start of their period.
  TDateTime FoundRecordTime(const std::vector<uint8_t>& Ans, int32_t Type) const {
    const TDateTime stamp = TBNDateTime(Ans.data() + 3, true);
    return Type == atHour ? stamp : ArchiveStartToTime(Type, stamp);
  }

  // Searches the record of Type at Time: 1 found (Ans holds the answer), 0
  // the meter has no such record, -1 the search failed. The answers carry
  // no record kind and a "not found" no time: the late answer of another
  // search could pass for one. So while a late answer may be on its way
  // (LateAnswerPossible), an answer that does not name Time, and a "not
  // found", count only once the search asked again says the same; when the
  // two differ, the meter's answers decide as soon as two in a row agree (a
  // few searches at most).
  int32_t Search(uint32_t Address, const TData& Data, int32_t Type, TDateTime Time, std::vector<uint8_t>& Ans) {
    constexpr int32_t kSearches = 4;
    int32_t last = -2;  // the outcome of the search before: -2 none
    TDateTime lastTime = 0.0;
    for (int32_t n = 0; n < kSearches && !IsTerminated(); ++n) {
      if (!Request(Address, cmdArchiveSearch, {Data[0], Data[1], Data[2], Data[3], Data[4]}, Ans)) return -1;
      const bool present = (Ans[0] & 0x40) != 0;
      const TDateTime at = present ? FoundRecordTime(Ans, Type) : 0.0;
      if (present && SameTime(at, Time)) return 1;
      const int32_t outcome = present ? 1 : 0;
      // the meter's own answer: no record, or (the meter's choice) another
      // record than the one asked; either gives an empty record
      if (!LateAnswerPossible() || ReadingsAgree(outcome == last && (!present || SameTime(at, lastTime)))) return 0;
      DebugLog(present ? "archive search names " + DateTimeText(at) + ", searching again"
                       : std::string("archive search found nothing, searching again"));
      last = outcome;
      lastTime = at;
    }
    return -1;
  }

  // The eight time bytes at P: day, month, year - 2000 at +1 .. +3, hour,
  // minute, second at +5 .. +7 (BCD); 0 when they are no time.
  TDateTime TBNDateTime(const uint8_t* P, bool HourMinusOne) const {
    const int32_t year = 2000 + BCDToByte(P[3]), month = BCDToByte(P[2]), day = BCDToByte(P[1]);
    const int32_t hour = BCDToByte(P[5]) - (HourMinusOne ? 1 : 0), minute = BCDToByte(P[6]), second = BCDToByte(P[7]);
    TDateTime date, time;
    if (TryEncodeDate(year, month, day, date) && TryEncodeTime(hour, minute, second, 0, time)) return date + time;
    DebugLog("exeption at TBNDateTime: Year=" + IntToStr(year) + " Month=" + IntToStr(month) + " Day=" + IntToStr(day) +
             " Hour=" + IntToStr(hour) + " Minute=" + IntToStr(minute) + " Second=" + IntToStr(second));
    return 0.0;
  }

  static float SingleAt(const std::vector<uint8_t>& Ans, size_t At) {
    TByteReader r(Ans.data(), Ans.size());
    r.Seek(At);
    return r.F32();
  }

  // A value the meter reports, NaN as 0.
  static float ValueAt(const std::vector<uint8_t>& Ans, size_t At) {
    const float v = SingleAt(Ans, At);
    return std::isnan(v) ? 0.0f : v;
  }

  // The nominal diameter of a flow channel from its upper flow limit.
  static uint16_t FlowToDu(double Gmax) {
    static const std::pair<int64_t, uint16_t> kTable[] = {
        {25, 15},   {60, 15},   {90, 25},    {160, 25},   {300, 32},    {400, 40},    {600, 50},
        {1000, 65}, {1600, 80}, {2500, 100}, {6000, 150}, {10000, 200}, {25000, 300},
    };
    int64_t g;
    if (!TryRound(Gmax * 10, g)) return 0;
    for (const auto& [at, du] : kTable)
      if (g == at) return du;
    return 0;
  }

  // A flow setting rounded to 5 decimal places; a value that is no finite
  // number is 0.
  static double FlowSetting(float V) {
    if (!std::isfinite(V)) return 0.0;
    int64_t r;
    return TryRound(static_cast<double>(V) * 1e5, r) ? static_cast<double>(r) / 1e5 : V;
  }

  // A request that could not be sent puts the line, and the meter, in
  // error; any other failure fails the meter alone.
  TMeterOutcome PollMeter(TTBNMeter& M) override {
    try {
      ReadMeter(M);
      return TMeterOutcome::Read;
    } catch (const KM5Exception& e) {
      DebugLog(e.Message());
      return ExchangeStatus == esSending ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
    } catch (const std::exception& e) {
      DebugLog(std::string("exception DoIO():") + e.what());
      M.State = stError;
      return TMeterOutcome::Kept;
    }
  }

  char MeterMark(const TTBNMeter& M) const override {
    if (M.OldFirmware) return 'V';
    if (M.State == stOk && M.ClockOff) return 'T';
    return TMeterListDevice::MeterMark(M);
  }

  void ReadMeter(TTBNMeter& m) {
    std::vector<uint8_t> ans;
    if (m.Address == 0) {
      Ask(BroadcastAddress, cmdIdentify, {}, ans, "can't determinate address with broadcast request");
      TByteReader r(ans.data(), ans.size());
      m.Address = r.U32();
      DebugLog("get address OK: " + IntToHex(m.Address, 8));
    }
    if (m.NeedIdent) ReadSure(m, "can't identify the meter", [&](TTBNMeter& M) { Identify(M); });
    if (m.OldFirmware) {
      ExchangeStatus = esNoAnswer;
      throw KM5Exception("can't read current data: unsupported version firmware");
    }
    if (m.NeedEEPROM) ReadSure(m, "can't read the flow settings", [&](TTBNMeter& M) { ReadFlowSettings(M); });
    if (SyncPending && FirstRoundDone()) {
      SyncClock();
      SyncPending = false;
    }

    // The current values, status words, clock and totals are one whole.
    ReadSure(m, "current data not read sure", [&](TTBNMeter& M) { ReadCurrent(M); });
  }

  void ReadCurrent(TTBNMeter& m) {
    std::vector<uint8_t> ans;
    Ask(m.Address, cmdCurrent, {}, ans, "can't read current data");
    DebugLog("Read current data OK");
    for (size_t i = 0; i < 16; ++i) m.Values[i] = ValueAt(ans, 4 * i);

    if (SureRequest(m.Address, cmdStatus, {}, ans)) {
      DebugLog("Read current status OK");
      TByteReader r(ans.data(), ans.size());
      m.Status[0] = r.U32();
      m.Status[1] = r.U32();
    } else if (ExchangeStatus != esNoAnswer) {
      throw KM5Exception("can't read current data");
    }

    Ask(m.Address, cmdTotals, {}, ans, "can't read summators");
    DebugLog("Read summators OK");
    m.DeviceTime = TBNDateTime(ans.data(), false);
    m.ClockOff = WholeMinutesApart(m.DeviceTime, Now()) > kClockOffMinutes;
    SyncPending = m.Version >= 2.27999 && ClockNeedsSetting(SynTime, *this, m.DeviceTime, kClockOffMinutes);
    for (size_t i = 0; i < 7; ++i) m.Values[16 + i] = ValueAt(ans, 8 + 4 * i);
  }

  void Identify(TTBNMeter& m) {
    std::vector<uint8_t> ans;
    Ask(m.Address, cmdVersion, {}, ans, "can't read version");
    std::string text;
    for (size_t i = 0; i < 5; ++i) {
      const char c = static_cast<char>(ans[i]);
      if ((c < '0' || c > '9') && c != '.') {
        text.assign(1, '?');
        break;
      }
      text += c;
    }
    if (!text.empty() && text[0] == '0') text.erase(0, 1);
    m.VersionText = text;
    double v;
    m.Version = TryStrToFloat(text, v) ? static_cast<float>(v) : -1.0f;
    m.OldFirmware = static_cast<double>(m.Version) < 2.1;
    if (m.OldFirmware) DebugLog("detect very old version of firmware, work not supported !");
    if (ans[6] == 'R') {
      m.TypeText = Win1251("РМ-5");
      m.IsPM5 = true;
      DebugLog("determinate PM-5 type");
    } else {
      Ask(m.Address, cmdIdentify, {}, ans, "can't read type of KM5");
      m.KMType = static_cast<uint8_t>(ans[4] + 1);
      m.TypeText = m.KMType <= 6 ? Win1251("КМ-5-") + IntToStr(m.KMType) : std::string("KM-5-?");
      if (m.KMType == 6) {
        Ask(m.Address, cmdEEPROM, {0x1E, 1}, ans, "can't read KM5-6 flag");
        m.KM56Flag = (ans[0] & 0x08) != 0;
      }
      DebugLog("determinate KM-5 type: " + m.TypeText);
    }
    m.NeedIdent = false;
  }

  void ReadFlowSettings(TTBNMeter& m) {
    // Gmax1, Gmax2, then the lower limits as a percentage of them.
    static const uint8_t kCells[4] = {0x46, 0x4B, 0x44, 0x49};
    std::vector<uint8_t> ans;
    for (size_t i = 0; i < 4; ++i) {
      Ask(m.Address, cmdEEPROM, {kCells[i], 4}, ans, "can't read EEPROM parameter");
      m.Flow[i] = FlowSetting(SingleAt(ans, 0));
    }
    for (size_t i = 0; i < 2; ++i) {
      m.Flow[i + 2] = m.Flow[i + 2] * m.Flow[i] / 100;
      m.Du[i] = FlowToDu(m.Flow[i]);
      DebugLog(StrFmt("G%zu: Max=%s Min=%s Du=%s", i, FloatToStr(m.Flow[i]).c_str(), FloatToStr(m.Flow[i + 2]).c_str(),
                      IntToStr(m.Du[i]).c_str()));
    }
    m.NeedEEPROM = false;
  }

  // The host's time to every meter on the line, by broadcast.
  void SyncClock() {
    const TDateParts t = DecodeDateTime(Now());
    auto bcd = [](int32_t V) { return ByteToBCD(static_cast<uint8_t>(V)); };
    std::vector<uint8_t> ans;
    if (!Request(BroadcastAddress, cmdSetClock,
                 {0, 0, bcd(t.Day), bcd(t.Month), bcd(t.Year - 2000), bcd(t.Hour), bcd(t.Min), bcd(t.Sec), 0}, ans,
                 false))
      throw KM5Exception("Can't send time sinhronization request");
    DebugLog("Synchronization of time is executed");
  }

  // The fields of an archive record answer: which of the fourteen values
  // the record has, and under which parameter number, depends on the
  // meter (PM-5 or KM-5) and the record's variant code.
  void AddRecordFields(const TTBNMeter& m, const std::vector<uint8_t>& Ans, TARCRecord& Rec) {
    const int32_t t = Ans[4];
    const bool f = m.KM56Flag;
    for (size_t at = 8; at <= 60; at += 4) {
      const int32_t id = m.IsPM5 ? PM5Param(at) : KM5Param(at, t, f);
      if (id < 0) continue;
      // A value that is no number is left out; the others are kept.
      try {
        Rec.Add(MakeArcFieldSingle(id, SingleAt(Ans, at)));
      } catch (const EInvalidOp& e) {
        DebugLog("EInvalidOp:" + e.Message());
      } catch (const Exception& e) {
        DebugLog("Exception:" + e.Message());
      }
    }
  }

  static int32_t PM5Param(size_t At) {
    switch (At) {
      case 8: return 13;
      case 12: return 10;
      case 24: return 1;
      case 36: return 3;
      case 40: return 4;
      case 44: return 7;
      case 48: return 5;
      case 52: return 6;
      case 60: return 9;
      default: return -1;
    }
  }

  static int32_t KM5Param(size_t At, int32_t t, bool F) {
    switch (At) {
      case 8: return 13;
      case 12: return 10;
      case 16: return 11;
      case 20: return t == 2 || t == 3 ? 12 : t == 4 || t == 5 ? 14 : -1;
      case 24: return 1;
      case 28: return 2;
      case 32: return t == 5 ? 15 : t >= 2 && t <= 4 ? 16 : -1;
      case 36: return 3;
      case 40: return t == 0 ? -1 : t == 2 ? 76 : 4;
      case 44: return t == 4 || t == 5 ? 23 : 7;
      case 48: return t == 5 ? (F ? 37 : 38) : 5;
      case 52:
        if (t == 1 || t == 3 || t == 4) return 6;
        if (t == 2) return 77;
        if (t == 5) return F ? 17 : 78;
        return -1;
      case 56: return 8;
      case 60: return 9;
      default: return -1;
    }
  }

  // How long after a request given up its answer may still come.
  static constexpr uint64_t kLateBoundMs = 10000;
  bool FTrouble = false;  // a request was given up or a late answer seen, at FTroubleAt
  uint64_t FTroubleAt = 0;
  uint32_t FLateNoted = 0;  // LateAnswersSeen when last looked at
  uint8_t ExchangeStatus = esAnswered;
  int32_t RetryCount = 25;
  uint32_t ArcTypes = 0;  // bit n: archive type n
  bool SynTime = false;
  bool SyncPending = false;
};

}  // namespace

extern const TDriverDescriptor TBNDriver = {"TBN", "TTBNDevice", "TBN", 20, CreateDevice<TTBNDevice>};

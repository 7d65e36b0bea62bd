// T02OLD — TERM-02 heat meters with old firmware: up to 15 meters on one serial line, each at its
// own 16-bit address.
// Line: serial 9600 baud 8N1, behind a converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); first period 1 s.
// Channels: Addr low byte = meter index, high byte = value index 0 .. 15 (dtDouble only). Values 7
//   and 8 are not connected unless the meter says they exist. The information item "ErrCnt" counts
//   the failed attempts of the meter polled last.
// Parameters: ADDR0 .. ADDR14 (none: one meter at 0), PERIOD (10: minutes for one round),
//   PACKETDEBUG (0); and the line keys of every serial instrument.
//
// A meter is read through its memory after it has been switched into read
// mode: single bytes of the configuration area (3) and of the clock
// registers (1), a 64-byte block of sixteen current values in the meter's
// three-byte float, and 26-byte slots of the day archive (area 6). Every
// poll reads one meter in list order, in up to four attempts, and begins no
// exchange after two minutes.
//
// Each meter is an archive source "TERM02_VD1_" and its serial number with a
// day archive; the first poll after the meter's midnight takes a snapshot
// of the counter and three values, which the day record of the day before
// carries. The slot dates are read at most every 0.1 day, and again when a
// day is missing from dates whose read began, on the meter's clock, on or
// before that day; an erased value (FF FF FF) is left out of its record.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/wire/byte_codec.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

struct TT02Meter : TMeterState {
  std::string TypeText = Win1251("н/д");
  double Shift = 0;  // host time minus meter time at the last clock read
  std::array<double, 16> Values{};
  std::array<TDateTime, 60> Dates{};  // of the day-archive slots
  TDateTime DatesTime = 0;            // when Dates was read
  TDateTime DatesMeterTime = 0;       // when that read began, on the meter's clock
  int32_t ErrCnt = 0;
  bool ConfigRead = false;
  // The configuration bytes read so far (by address) while ConfigRead is
  // not set: an attempt that fails goes on from the first byte not read.
  std::map<uint8_t, uint8_t> ConfigBytes;
  uint8_t Variant = 0;
  uint8_t Flag7B = 0;  // 0xAA: values 7 and 8 exist
  uint16_t SerialNumber = 0;
  double ConfigValue = 0;
  std::string SystemText, VariantText;
  TDateTime Midnight = 0;      // host time at which the meter's clock reaches MidnightDate
  TDateTime MidnightDate = 0;  // the meter's next midnight
  bool ClockRead = false;
  double SnapCounter = 0;
  std::array<double, 3> Snap{};  // values 14, 10, 11 after the meter's midnight
};

class TT02oldDevice : public TMeterListDevice<TNYLDevice, TT02Meter> {
 public:
  static constexpr uint16_t kArchiveBase = 0x6DB0;
  static constexpr size_t kSlot = 26, kSlots = 60, kBlock = 131;
  static constexpr uint8_t ACK = 0x06, kEnd = 0x1A;
  static constexpr int32_t kLookMs = 50;
  // The longest wait for an answer: the selection's and the block's.
  static constexpr uint32_t kLongestWaitMs = 6000;

  TT02oldDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  // The whole answers that Bytes hold from their start, as the meters
  // frame them: an acknowledgement (06h), a byte (two digits and 06h), or
  // the block (06h and 130 bytes, none of them 06h). The answers held
  // behind a late one come with it. Counting stops at bytes that begin none
  // of these (an acknowledgement followed by what is neither an answer nor
  // a whole block is a block's beginning).
  static size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* Bytes, size_t Len) {
    auto byteAnswer = [&](size_t I) {
      return Len - I >= 3 && Bytes[I] != ACK && Bytes[I + 1] != ACK && Bytes[I + 2] == ACK;
    };
    auto block = [&](size_t I) {
      return Len - I >= kBlock && std::find(Bytes + I + 1, Bytes + I + kBlock, ACK) == Bytes + I + kBlock;
    };
    size_t whole = 0, at = 0;
    while (at < Len) {
      if (Bytes[at] != ACK) {
        if (!byteAnswer(at)) break;
        at += 3;
      } else if (block(at)) {
        at += kBlock;
      } else if (Len - at == 1 || Bytes[at + 1] == ACK || byteAnswer(at + 1)) {
        at += 1;
      } else {
        break;
      }
      ++whole;
    }
    return whole;
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    TMeterListRule rule;
    rule.Mask = 0xFFFF;
    rule.MaxMeters = 15;
    rule.NoKeysText.clear();
    rule.FoundText = Win1251("Обнаружена конфигурация для %d устройств(а) ТЕРМ-02-old.");
    rule.ToDebugLog = true;
    SetMeters(ReadMeterList(*this, rule));
    FailDeviceWithOneMeter = true;
    LineFailMarksMeter = true;
    GetParamPeriod(CyclePeriod, 10);
    GetParamBool("PACKETDEBUG", PacketDebug, false);
    CreateReaders(static_cast<int32_t>(Meters.size()));
  }

  // A value beyond a meter's is never ready; a channel of a type without a
  // value is ready once its meter was polled and carries the meter's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    const TT02Meter* m = MeterOfChannel(Addr);
    return m != nullptr && m->State != stWaiting &&
           (GetDataSize(DType) == 0 || ValueOfChannel(Addr) < m->Values.size());
  }

  uint8_t GetChannelState(uint8_t, uint16_t Addr) override {
    const TT02Meter* m = MeterOfChannel(Addr);
    if (m == nullptr) return State;
    const size_t v = ValueOfChannel(Addr);
    if ((v == 7 || v == 8) && m->Flag7B != 0xAA) return stNotConnected;
    return m->State == stWaiting ? State : m->State;
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtDouble ? 8 : 0; }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const TT02Meter* m = MeterOfChannel(Addr);
    const size_t v = ValueOfChannel(Addr);
    if (DType == dtDouble && m != nullptr && v < m->Values.size()) PutChannelValue(Buf, DType, m->Values[v]);
  }

  // ---- archives ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    const TT02Meter* m = MeterOfSource(Index);
    if (m == nullptr) return {};
    TArchiveIdentity Id;
    const std::string serial = IntToStr(m->SerialNumber);
    Id.DevID = "TERM02_VD1_" + serial;
    Id.TypeSet = 1u << atDay;
    Id.DevClassID = 1;
    Id.TypeName = m->TypeText;
    Id.SerNum = serial;
    // each meter is a device of its own
    Id.HDevNumber = HDevNumber(Index);
    Id.Attrs.Add(11, "1");                   // VDIX
    Id.Attrs.Add(14, IntToStr(m->Address));  // DVAD
    Id.Attrs.Add(10, m->SystemText);         // SYST
    Id.Attrs.Add(15, m->VariantText);        // CTYP
    return Id;
  }

  bool HasArchive(int32_t Index) override {
    const TT02Meter* m = MeterOfSource(Index);
    return m != nullptr && m->ConfigRead && m->State == stOk;
  }

  TDateTime GetDeviceClock(int32_t Index) override {
    TT02Meter* m = MeterOfSource(Index);
    return m != nullptr ? ReadClock(*m) : 0.0;
  }

  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override {
    TT02Meter* mp = MeterOfSource(Index);
    if (mp == nullptr || Type != atDay) return false;
    TT02Meter& m = *mp;
    try {
      if (Now() - m.DatesTime > 0.1 && !ReadDates(m)) return false;
      const TDateTime date = DateOf(Time);
      auto slotOf = [&] {
        int32_t slot = -1;
        for (size_t i = 0; i < kSlots; ++i)
          if (m.Dates[i] == date) slot = static_cast<int32_t>(i);
        return slot;
      };
      int32_t slot = slotOf();
      // The meter writes a day's slot at the midnight that ends the day:
      // dates whose read began on the meter's clock on or before that day
      // may lack it (the read takes some 18 s, and a slot read before the
      // midnight stays empty however late the read ends), and are read
      // again before the day is taken as missing. (The meter's own clock
      // judges: it may have been set since.)
      if (slot < 0 && DateOf(m.DatesMeterTime) <= date) {
        if (!ReadDates(m)) return false;
        slot = slotOf();
      }
      if (slot < 0) {
        DebugLog("Archive requested for " + DateTimeToStr(date) + ": not found");
        return true;
      }
      if (!Tries(8, [&] { EnterReadMode(m.Address); })) return false;
      std::array<uint8_t, kSlot> rec{};
      if (!Tries(8, [&] { ReadArchiveBytes(static_cast<uint16_t>(kArchiveBase + kSlot * slot), rec.data(), kSlot); }))
        return false;
      DebugLog("Archive requested for " + DateTimeToStr(date) + ": success");
      AddArchiveFields(m, rec, Rec);
      if (m.ClockRead && date == m.MidnightDate - 1) {
        Rec.Add(MakeArcFieldDouble(9, m.SnapCounter));
        Rec.Add(MakeArcFieldDouble(8, m.Snap[0]));
        Rec.Add(MakeArcFieldDouble(5, m.Snap[1]));
        Rec.Add(MakeArcFieldDouble(6, m.Snap[2]));
        DebugLog("Adding current values to archives: success.");
      } else {
        DebugLog("Adding current values to archives: failed. midnight_set=" + BoolText(m.ClockRead) +
                 ", midnight_date=" + DateTimeToStr(m.MidnightDate) + ", DT=" + DateTimeToStr(date));
      }
      LeaveReadMode();
      return true;
    } catch (const ETCError& e) {
      DebugLog(e.GetText());
      return false;
    }
  }

  // A record's three date bytes: month and day 0 are taken as 1.
  static TDateTime DecodeArchiveDate(uint8_t B0, uint8_t B1, uint8_t B2) {
    int month = (B0 >> 2) & 0x0F, day = (B0 & 3) * 8 + (B1 >> 5);
    if (month == 0) month = 1;
    if (day == 0) day = 1;
    TDateTime d = 0;
    return TryEncodeDate(2000 + B2, month, day, d) ? d : 0.0;
  }

 protected:
  // The mode is set inside each attempt of the poll.
  bool SetLineMode() override { return true; }

  // Up to four attempts. The meter's state follows its last attempt, and
  // the device's the way of every meter list (a silent line is seen at the
  // device): a failed transport puts it in error, a failed answer of the
  // only meter in failure.
  TMeterOutcome PollMeter(TT02Meter& M) override {
    FPollEnds = MonoMs() + kPollLimitMs;
    const TMeterOutcome outcome = PollAttempts(M);
    FPollEnds = 0;
    return outcome;
  }

 private:
  // A poll of a meter begins no exchange that awaits an answer once it has
  // run this long (one outstanding time at its longest): on a line whose
  // answers keep coming late, each waited for as long as they were seen to
  // come and each read in doubt read again, its attempts, reads and clock
  // tries would otherwise hold the thread for many minutes.
  static constexpr uint64_t kPollLimitMs = TAnswerLedger::MaxLateBoundMs;

  TMeterOutcome PollAttempts(TT02Meter& M) {
    uint8_t failed = stOk;
    for (int32_t attempt = 1; attempt <= 4; ++attempt) {
      try {
        PollOnce(M);
        return TMeterOutcome::Read;
      } catch (const ETCError& e) {
        failed = e.Code != ETCError::PathFailed ? stFailure : stError;
        M.State = failed;
        ++M.ErrCnt;
        SetInform("ErrCnt", IntToStr(M.ErrCnt));
        if (attempt == 4) DebugLog(e.GetText());
      } catch (const std::exception& e) {
        DebugLog(e.what());
      }
      if (IsTerminated() || MonoMs() >= FPollEnds) break;
      if (attempt < 4) AwaitGivenUp();
    }
    if (failed == stFailure) return TMeterOutcome::AnswerFailed;
    if (failed == stError) return TMeterOutcome::LineFailed;
    return TMeterOutcome::Kept;
  }

  // On a line whose answers were seen to come late, the answers the failed
  // attempt gave up are awaited before the next one, until they have shown
  // (each that shows is dropped and settles its own) or passed, at most as
  // long again as the meter's answers are waited for and within the poll's
  // time. Every read here starts over after a failure: asked again at once,
  // behind an answer held on the line (its answers come in order) every
  // attempt would give up one more, and the answers left outstanding would
  // keep the line in doubt long after. A line whose answers are lost, not
  // late, is not waited on.
  void AwaitGivenUp() {
    if (AnswersAwaited() == 0 || AnswerWaitMs(kLongestWaitMs) <= kLongestWaitMs) return;
    const uint64_t now = MonoMs();
    ::AwaitGivenUp(*this, std::min<uint64_t>(FPollEnds - std::min(FPollEnds, now), AnswerWaitMs(kLongestWaitMs)));
  }

  static std::string BoolText(bool B) { return B ? "true" : "false"; }

  static double T02Float(const uint8_t* P) {
    TByteReader r(P, 3);
    return r.ShortFloat();
  }

  static uint8_t Nibbles(uint8_t Hi, uint8_t Lo) { return static_cast<uint8_t>((Hi & 0x0F) << 4 | (Lo & 0x0F)); }
  static uint8_t Digit(uint32_t V) { return static_cast<uint8_t>(0x30 + (V & 0x0F)); }
  static int32_t BCD(uint8_t B) { return (B >> 4) * 10 + (B & 0x0F); }

  std::string Dump(const char* Dir, const uint8_t* P, size_t N) const {
    std::string s = std::string(Dir) + "[" + IntToStr(static_cast<int64_t>(N)) + "]: ";
    for (size_t i = 0; i < N; ++i) s += IntToHex(P[i], 2) + " ";
    return s;
  }

  // Sends Req (when any), then collects up to MaxCount bytes, ending early at
  // 1Ah, within TimeoutMs on the monotonic clock, and gives the meter 50 ms
  // before anything else is sent. The count received.
  size_t Exchange(const std::vector<uint8_t>& Req, uint8_t* Answer, size_t MaxCount, uint32_t TimeoutMs) {
    if (!Req.empty()) {
      if (MaxCount > 0) PollTimeLeft();
      if (!Purge()) throw ETCError(Win1251("Ошибка при сбросе буфера. "), ETCError::PathFailed);
      if (!SENDBLOCK(Req.data(), static_cast<uint16_t>(Req.size())))
        throw ETCError(Win1251("Ошибка при передаче данных. "), ETCError::PathFailed);
      if (PacketDebug) DebugLog(Dump("OUT", Req.data(), Req.size()));
    }
    size_t got = 0;
    if (MaxCount == 0) return 0;
    // A meter whose answers were seen to come late is waited for that long
    // (every read here starts over after a failure), within the poll's time:
    // a byte's answer as long as the selection's or the block's may be (the
    // answers held come late alike, whatever their request's own wait).
    const uint64_t longest = AnswerWaitMs(kLongestWaitMs);
    uint64_t wait = AnswerWaitMs(TimeoutMs);
    if (wait > TimeoutMs) wait = std::max(wait, longest);
    if (FPollEnds != 0) wait = std::max<uint64_t>(TimeoutMs, std::min(wait, FPollEnds - std::min(FPollEnds, MonoMs())));
    const uint64_t deadline = MonoMs() + wait;
    for (;;) {
      int32_t waiting = 0;
      if (!WaitingData(waiting))
        throw ETCError(Win1251("Ошибка при запросе количества байт в приемном буфере."), ETCError::PathFailed);
      for (int32_t i = 0; i < waiting && got < MaxCount; ++i) {
        uint8_t b;
        if (!ReceiveByte(b)) throw ETCError(Win1251("Ошибка при чтении данных из буфера."), 1);
        Answer[got++] = b;
        if (b == kEnd) break;
      }
      if (got >= MaxCount || (got > 0 && Answer[got - 1] == kEnd) || MonoMs() >= deadline || IsTerminated()) break;
      WaitLine(kLookMs);
    }
    // The meter takes its next command no sooner than this after the last
    // look at the line.
    SleepUnlessStopped(kLookMs);
    if (PacketDebug && got > 0) DebugLog(Dump("IN", Answer, got));
    // An answer that did not come whole may still come.
    if (got < MaxCount && (got == 0 || Answer[got - 1] != kEnd)) RequestGivenUp();
    return got;
  }

  // An answer refused on its content: its request is given up (its own
  // answer may still come), so that the next goes out on a settled line.
  // A request that awaits no answer is never given up.
  ETCError Refused(const std::string& Fail) {
    RequestGivenUp();
    return ETCError(Fail, ETCError::AnswerFailed);
  }

  // The answer just taken is whole: bytes right behind it make it one that
  // may answer an earlier request.
  void NothingBehind(const std::string& Fail) {
    if (MoreAfterAnswer()) throw ETCError(Fail + Win1251(" Лишние байты после ответа."), ETCError::AnswerFailed);
  }

  // Raises once the poll under way has run its time (kPollLimitMs): no
  // exchange that awaits an answer, and no read mode, begins after it.
  void PollTimeLeft() const {
    if (FPollEnds != 0 && MonoMs() >= FPollEnds) throw ETCError(Win1251("Опрос прибора превысил отведённое время."), 1);
  }

  // The selection of the meter at Address: the cancel and the read mode
  // request with its four address digits.
  static std::vector<uint8_t> Selection(uint16_t Address) {
    return {0x09, 0x08, Digit(Address >> 12), Digit(Address >> 8), Digit(Address >> 4), Digit(Address)};
  }

  // No answer names its meter (an acknowledgement, a byte's digits, the
  // block's digits), but a selection names the meter that every request up
  // to the next selection asks: the line is told each meter as its unit
  // (SetAnswerUnit), so that one meter's late answers put only its own
  // reads in doubt (a silent meter costs the others nothing) and the same
  // bytes asked of two meters are two requests. Another meter's late answer
  // would pass for this one's all the same, so none may come while this one
  // is read: before a meter is selected, every other meter's answers still
  // in doubt are waited out (within the poll's time), unless they are those
  // of its selection alone, a lone acknowledgement each (an acknowledgement
  // taken for this meter's carries nothing, and one ahead of a byte's or
  // the block's answer leaves that answer's last bytes behind it, where
  // they refuse it; a byte is read sure meanwhile, see ReadSure).
  void SelectUnit(uint16_t Address) {
    for (const TT02Meter& other : Meters) {
      if (other.Address == Address) continue;
      SetAnswerUnit(other.Address);
      const std::vector<uint8_t> selection = Selection(other.Address);
      if (!AnswerInDoubt() || AnswerInDoubtOnlyOf(std::string(selection.begin(), selection.end()))) continue;
      if (AnswersAwaited() > 0) Purge();
      const uint64_t now = MonoMs();
      const uint64_t left = FPollEnds == 0 ? TAnswerLedger::MaxLateBoundMs : FPollEnds > now ? FPollEnds - now : 0;
      if (!WaitOutDoubt(static_cast<uint32_t>(left))) {
        SetAnswerUnit(Address);
        throw ETCError(StrFmt("answers of meter %u in doubt have not passed", static_cast<unsigned>(other.Address)),
                       ETCError::AnswerFailed);
      }
    }
    SetAnswerUnit(Address);
  }

  // What Read gives, read while no answer of this meter is in doubt: while
  // answers of other meters are outstanding (their selections' lone
  // acknowledgements, see SelectUnit), taken once two readings in a row
  // agree (acknowledgements that came in a row ahead of a held answer would
  // pass for a byte's answer once); else at once.
  template <class T, class TRead>
  std::optional<T> ReadSure(TRead&& Read) {
    if (AnswersOutstanding() == 0) return Read();
    std::optional<T> before;
    for (int32_t n = 0; n < kWholeReads && (n == 0 || !IsTerminated()); ++n) {
      T now = Read();
      if (ReadingsAgree(before && *before == now)) return now;
      before = now;
    }
    DebugLog("another meter's answers outstanding, the readings did not agree");
    return std::nullopt;
  }

  void EnterReadMode(uint16_t Address) {
    PollTimeLeft();
    SelectUnit(Address);
    Exchange({0xB1, 0x00}, nullptr, 0, 0);
    SleepMs(200);
    uint8_t ans[1];
    const size_t n = Exchange(Selection(Address), ans, 1, kLongestWaitMs);
    const std::string head = Win1251("Ошибка обмена при переводе устройства в режим чтения: ");
    if (n != 1)
      throw Refused(head + Win1251("пришло неверное количество байтов: ") + IntToStr(static_cast<int64_t>(n)) +
                    Win1251(" (ожидалось 1)"));
    if (ans[0] != ACK)
      throw Refused(head + Win1251("пришли неверные данные: ") + IntToStr(ans[0]) + Win1251(" (ожидалось 6)"));
    NothingBehind(head);
  }

  // The meter does not answer it.
  void LeaveReadMode() {
    Exchange({0x1B, 0x00}, nullptr, 0, 0);
    RequestDone();
  }

  // A byte of area 1 (clock registers) or 3 (configuration). Its answer
  // names neither the meter nor the byte: while an answer is in doubt that
  // does not pass within the poll's time it is taken only when a second
  // reading gives the same.
  uint8_t ReadMemoryByte(uint8_t Mode, uint8_t Addr) {
    if (Mode != 1 && Mode != 3) throw ETCError(Win1251("Ошибка: неправильная команда обращения к памяти."), 1);
    const std::string fail = Win1251("Ошибка: не удалось прочитать байт из памяти.");
    auto ask = [&] {
      uint8_t ans[kBlock];
      if (Exchange({0x1B, Mode}, ans, 1, 3000) != 1 || ans[0] != ACK) throw Refused(fail);
      NothingBehind(fail);
      if (Exchange({Digit(Addr >> 4), Digit(Addr)}, ans, 3, 3000) != 3 || ans[2] != ACK) throw Refused(fail);
      NothingBehind(fail);
      return Nibbles(ans[0], ans[1]);
    };
    // It is read once no answer is in doubt, when that is within the poll's
    // time (a clock register moves between two readings).
    const std::optional<uint8_t> b = NoDoubtWithinPoll() ? ReadSure<uint8_t>(ask) : ReadAnswer(*this, ask);
    if (!b) throw ETCError(fail, 1);
    return *b;
  }

  // No answer given up is in doubt now, or none is once those in doubt
  // have shown or passed within the poll's time (a late answer that shows
  // meanwhile is dropped and settles its own): what the next request reads
  // is then its own answer.
  bool NoDoubtWithinPoll() {
    if (!AnswerInDoubt()) return true;
    if (AnswersAwaited() > 0) Purge();
    if (!AnswerInDoubt()) return true;
    const uint64_t now = MonoMs();
    const uint64_t left = FPollEnds > now ? FPollEnds - now : 0;
    return WaitOutDoubt(static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX)));
  }

  // Count bytes of the archive area from Addr (a slot or its date), taken
  // as a whole while an answer is in doubt, and read sure (ReadSure) while
  // only other meters' answers are outstanding.
  void ReadArchiveBytes(uint16_t Addr, uint8_t* Buf, size_t Count) {
    const std::string fail = Win1251("Ошибка: не удалось прочитать архивную запись.");
    auto read = [&](std::vector<uint8_t>& B) {
      B.assign(Count, 0);
      uint16_t at = Addr;
      for (size_t i = 0; i < Count; ++i, ++at) {
        uint8_t ans[3];
        if (Exchange({0x1B, 0x06}, ans, 1, 3000) != 1 || ans[0] != ACK) throw Refused(fail);
        NothingBehind(fail);
        if (Exchange({Digit(at >> 12), Digit(at >> 8), Digit(at >> 4), Digit(at)}, ans, 3, 3000) != 3 || ans[2] != ACK)
          throw Refused(fail);
        NothingBehind(fail);
        B[i] = Nibbles(ans[0], ans[1]);
      }
      return true;
    };
    std::vector<uint8_t> bytes;
    if (AnswerInDoubt() || AnswersOutstanding() == 0) {
      if (!ReadWhole(*this, bytes, read)) throw ETCError(fail, 1);
    } else {
      const std::optional<std::vector<uint8_t>> got = ReadSure<std::vector<uint8_t>>([&] {
        std::vector<uint8_t> b;
        read(b);
        return b;
      });
      if (!got) throw ETCError(fail, 1);
      bytes = *got;
    }
    std::copy(bytes.begin(), bytes.end(), Buf);
  }

  // Runs Do up to Count times until it passes; the last failure is logged.
  template <class TFn>
  bool Tries(int32_t Count, TFn&& Do) {
    try {
      RepeatAttempts(*this, Count, std::forward<TFn>(Do));
      return true;
    } catch (const ETCError& e) {
      DebugLog(e.GetText());
      return false;
    }
  }

  // One attempt of the poll of a meter.
  void PollOnce(TT02Meter& m) {
    if (!ModeSet) {
      if (!SetMode(5, 8, 1))
        throw ETCError(Win1251("Ошибка при установке режима последовательного интерфейса."), ETCError::PathFailed);
      ModeSet = true;
    }
    if (!m.ConfigRead) ReadConfig(m);
    if (!m.ClockRead) ReadClock(m);

    // The block names no meter: while an answer given up may still come
    // (another meter's block among them), it is taken when a second reading
    // gives the same.
    std::array<uint8_t, 64> data{};
    if (!ReadWhole(*this, data, [&](std::array<uint8_t, 64>& D) {
          EnterReadMode(m.Address);
          uint8_t ans[kBlock];
          if (Exchange({0x1B, 0x0B}, ans, kBlock, kLongestWaitMs) != kBlock || ans[0] != ACK) {
            RequestGivenUp();
            Exchange({0x09}, nullptr, 0, 0);
            throw ETCError(Win1251("Ошибка обмена: пришли неверные данные."), 1);
          }
          NothingBehind(Win1251("Ошибка обмена:"));
          for (size_t i = 0; i < D.size(); ++i) D[i] = Nibbles(ans[2 + 2 * i], ans[3 + 2 * i]);
          Exchange({0x08}, nullptr, 0, 0);
          LeaveReadMode();
          return true;
        }))
      throw ETCError(Win1251("Ошибка обмена: пришли неверные данные."), 1);
    for (size_t k = 0; k < m.Values.size(); ++k) m.Values[k] = T02Float(&data[3 * k]);

    if (m.ClockRead && m.Midnight < Now()) {
      EnterReadMode(m.Address);
      uint32_t counter = 0;
      for (uint8_t a : {0x8C, 0x8D, 0x8E}) counter = counter << 8 | ReadMemoryByte(3, a);
      LeaveReadMode();
      m.SnapCounter = counter;
      m.Snap = {m.Values[14], m.Values[10], m.Values[11]};
      m.Midnight += 1;
      m.MidnightDate += 1;
      DebugLog(Win1251("Текущие данные для архивов прочитаны успешно для ") + DateTimeToStr(m.MidnightDate - 1));
    } else {
      DebugLog(Win1251("Текущие данные для архивов не прочитаны: midnight_set=") + BoolText(m.ClockRead) +
               ", midnight_date=" + DateTimeToStr(m.MidnightDate) + ", midnight=" + DateTimeToStr(m.Midnight));
    }
    m.State = stOk;
    DebugLog(Win1251("Текущие данные прочитаны успешно."));
  }

  // The configuration in its order. Each byte is taken sure (ReadAnswer) and
  // kept: a held answer fails the attempt (a read whose fifteen answers in a
  // row always meet one on a line whose every few answers are held), and the
  // next attempt reads only the bytes not read yet.
  void ReadConfig(TT02Meter& m) {
    EnterReadMode(m.Address);
    DebugLog(Win1251("Запрос конфигурации устройства"));
    auto config = [&](uint8_t Addr) {
      auto it = m.ConfigBytes.find(Addr);
      if (it == m.ConfigBytes.end()) it = m.ConfigBytes.emplace(Addr, ReadMemoryByte(3, Addr)).first;
      return it->second;
    };
    m.Variant = config(0x00);
    m.Flag7B = config(0x7B);
    const uint8_t lo = config(0x01);
    m.SerialNumber = static_cast<uint16_t>(config(0x02) << 8 | lo);
    const uint8_t f[3] = {config(0x65), config(0x66), config(0x67)};
    m.ConfigValue = T02Value(f);
    m.ConfigBytes.clear();
    const char* kinds[][3] = {
        {"ТЭРМ-02-2-0", "Открытая", "2-0"}, {"ТЭРМ-02-1-2", "Закрытая", "1-2"}, {"ТЭРМ-02-1-1", "Закрытая", "1-1"}};
    const int kind = m.Variant == 0x20 ? 0 : m.Variant == 0x40 ? 1 : m.Variant == 0x80 ? 2 : -1;
    if (kind >= 0) {
      m.TypeText = Win1251(kinds[kind][0]);
      m.SystemText = Win1251(kinds[kind][1]);
      m.VariantText = kinds[kind][2];
    }
    LeaveReadMode();
    m.ConfigRead = true;
  }

  // The meter's clock in up to 8 attempts; 0 when all fail. A reading that
  // is no date or time raises.
  TDateTime ReadClock(TT02Meter& m) {
    DebugLog("Going to get device time");
    uint8_t y = 0;
    std::array<uint8_t, 5> c{};
    const bool read = Tries(8, [&] {
      EnterReadMode(m.Address);
      y = ReadMemoryByte(3, 0x01);
      for (uint8_t i = 0; i < 5; ++i) c[i] = ReadMemoryByte(1, static_cast<uint8_t>(0x02 + i));
      LeaveReadMode();
      DebugLog("Success!");
    });
    if (!read) {
      DebugLog("Too many failures.");
      m.Shift = 0;
      return 0.0;
    }
    const int year = 2000 + static_cast<int8_t>(static_cast<uint8_t>(y + (c[3] >> 6)));
    const TDateTime t =
        EncodeDate(year, BCD(c[4] & 0x1F), BCD(c[3] & 0x3F)) + EncodeTime(BCD(c[2]), BCD(c[1]), BCD(c[0]), 0);
    m.Shift = Now() - t;
    m.MidnightDate = DateOf(t) + 1;
    m.Midnight = m.MidnightDate + m.Shift;
    m.ClockRead = true;
    DebugLog("DateTimeShift=" + FloatToStr(m.Shift));
    DebugLog("midnight_date=" + DateTimeToStr(m.MidnightDate));
    DebugLog("midnight=" + DateTimeToStr(m.Midnight));
    DebugLog("midnight_set=true");
    return t;
  }

  // Reads the dates of the 60 slots; false when it could not.
  bool ReadDates(TT02Meter& m) {
    const TDateTime began = Now() - m.Shift;
    if (!Tries(8, [&] { EnterReadMode(m.Address); })) return false;
    DebugLog("Reading archive dates:");
    int32_t failures = 0;
    for (size_t i = 0; i < kSlots; ++i) {
      uint8_t b[3];
      for (;;) {
        try {
          ReadArchiveBytes(static_cast<uint16_t>(kArchiveBase + kSlot * i), b, 3);
          break;
        } catch (const ETCError& e) {
          if (++failures >= 8 || IsTerminated()) {
            DebugLog(e.GetText());
            return false;
          }
        }
      }
      m.Dates[i] = DecodeArchiveDate(b[0], b[1], b[2]);
      DebugLog(IntToStr(static_cast<int64_t>(i)) + ": " + DateTimeToStr(m.Dates[i]));
    }
    m.DatesTime = Now();
    m.DatesMeterTime = began;
    LeaveReadMode();
    return true;
  }

  // A three-byte float of memory; NaN for erased memory (FF FF FF).
  static double T02Value(const uint8_t* P) {
    return P[0] == 0xFF && P[1] == 0xFF && P[2] == 0xFF ? std::nan("") : T02Float(P);
  }

  // A field of a record; an erased value is left out with a debug line.
  void AddField(TARCRecord& Rec, int32_t ParamID, double Value) {
    if (std::isnan(Value)) {
      DebugLog(StrFmt("erased value of parameter %d left out", static_cast<int>(ParamID)));
      return;
    }
    Rec.Add(MakeArcFieldDouble(ParamID, Value));
  }

  void AddArchiveFields(const TT02Meter& m, const std::array<uint8_t, kSlot>& R, TARCRecord& Rec) {
    AddField(Rec, 27, T02Value(&R[5]));
    AddField(Rec, 28, T02Value(&R[8]));
    AddField(Rec, 1, T02Value(&R[11]));
    AddField(Rec, 2, T02Value(&R[14]));
    AddField(Rec, 30, T02Value(&R[17]) / 4.1868);
    AddField(Rec, 32, T02Value(&R[20]));
    AddField(Rec, 16, m.ConfigValue);
    Rec.Add(MakeArcFieldInt(R[1] & 0x1F, 29));
  }

  bool ModeSet = false;
  bool PacketDebug = false;
  // When the poll of the meter under way begins no exchange more (0: no
  // poll under way).
  uint64_t FPollEnds = 0;
};

}  // namespace

extern const TDriverDescriptor T02OLDDriver = {"T02OLD", "TT02oldDevice", "T02OLD", 1, CreateDevice<TT02oldDevice>};

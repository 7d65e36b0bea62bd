// WOP4 — WOP-G4 meters: up to 40 instruments on one serial line with a counter reading each.
// Line: serial 300 baud 8N2 with DTR on and RTS off, behind a converter unit on the bus ([HUX]) or
//   on the device's own line ([DIRECT], PORT); first period 1 s.
// Channels: low byte the instrument's index, high byte the value: 0 the counter reading, 1 the
//   second value (dtDouble). The information item "wop" has one character per instrument.
// Parameters: ADDR0, ADDR1 ... (none: one instrument at 0), PERIOD (10: minutes for one round),
//   RETRY (4), TIMEOUT (3000: ms); and the line keys of every serial instrument.
//
// A request is its own length (7 + n), the command, the instrument's 32-bit
// address (least significant byte first), n data bytes and a check byte that
// makes all bytes sum to 0; the answer is its length, 0xFF, the address, the
// data and the same check. The line may echo the request before the answer.
// Commands: 'N' asks the one instrument on the line for its address (sent to
// address 0), 'S' gives the counter reading (10 BCD digits, 4 of them
// decimals) and a second, signed value in half units.
//
// One instrument is read per poll in the order of ADDR0, ADDR1 ...; an
// instrument at address 0 learns its address by 'N' first. Each instrument
// is a day archive source "WOP_<address>"; the instruments keep no archive,
// so yesterday's record holds the reading of the last poll.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/yesterday_archive.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr uint8_t cmdDiscover = 'N', cmdValues = 'S', kAnswerCmd = 0xFF;
constexpr size_t kDiscoverData = 5, kValuesData = 10, kFrame = 7;

const TMeterListRule kRule = [] {
  TMeterListRule r;
  r.MaxMeters = 40;
  r.FoundText = "found configuration for %d WOP-G4 device[s]";
  r.ToDebugLog = true;
  return r;
}();

struct TWOPMeter : TMeterState {  // Address 0: not known yet
  double Value0 = 0.0;            // the counter reading
  double Value1 = 0.0;            // the second value
};

// The counter reading: ten packed BCD digits, least significant byte first,
// four of them decimals.
double WOPBCDValue(const uint8_t* P) {
  double v = 0;
  for (int i = 4; i >= 0; --i) v = v * 100 + BCDToByte(P[i]);
  return v / 10000;
}

class TWOP4Device : public TYesterdayArchive<TMeterListDevice<TNYLDevice, TWOPMeter>> {
 public:
  using TYesterdayArchive::TYesterdayArchive;

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamPeriod(CyclePeriod, 10);
    GetParamBounded("RETRY", Retry, 4, kMaxRetries);
    GetParamBounded("TIMEOUT", Timeout, 3000, kMaxTimeoutMs);
    SetMeters(ReadMeterList(*this, kRule));
    CreateReaders(static_cast<int32_t>(Meters.size()));
    InformName = "wop";
    ModeFailText = "can't set serial mode";
    SpeedCode = 0;  // 300 baud
    StopBits = 2;
  }

  uint8_t GetChannelState(uint8_t /*DType*/, uint16_t Addr) override {
    if (State == stError) return stError;
    const TWOPMeter* m = MeterOfChannel(Addr);
    if (m != nullptr && ValueOfChannel(Addr) <= 1 && m->State != stOk) return m->State;
    return State;
  }

  // The two values of an instrument (dtKey has a size but no value); a type
  // without a value carries the instrument's state.
  bool Serves(uint8_t DType, uint16_t Addr) override {
    return (DType == dtDouble && ValueOfChannel(Addr) <= 1) || GetDataSize(DType) == 0;
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtDouble ? 8 : DType == dtKey ? 1 : 0; }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const TWOPMeter* m = MeterOfChannel(Addr);
    if (DType != dtDouble || m == nullptr) return;
    const size_t c = ValueOfChannel(Addr);
    PutChannelValue(Buf, DType, c == 0 ? m->Value0 : c == 1 ? m->Value1 : 0.0);
  }

  // ---- archives: one day source per instrument ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    const TWOPMeter* m = MeterOfSource(Index);
    if (m == nullptr) return {};
    TArchiveIdentity Id;
    Id.DevID = StrFmt("WOP_%u", m->Address);
    Id.TypeSet = 1u << atDay;
    Id.DevClassID = 3;
    Id.TypeName = "WOP-G4";
    Id.SerNum = StrFmt("%u", m->Address);
    Id.HDevNumber = HDevNumber(Index);  // each instrument is a hardware device of its own
    Id.Attrs.Add(11, "1");              // VDIX
    Id.Attrs.Add(15, "0");              // CTYP
    return Id;
  }

  bool GetArchiveRecord(int32_t Index, int32_t /*Type*/, TDateTime Time, TARCRecord& Rec) override {
    const TWOPMeter* m = MeterOfSource(Index);
    if (m == nullptr) return false;
    const auto a = static_cast<int32_t>(m->Address);
    DebugAddr(a, "reading day archive for " + DateTimeText(Time));
    return YesterdayRecord(Time, m->Value0, Rec, [this, a](const std::string& Line) { DebugAddr(a, Line); });
  }

 protected:
  // 8N2 at 300 baud, DTR on and RTS off; a mode that cannot be set is tried
  // again in a minute.
  bool SetLineMode() override {
    if (!TMeterListDevice::SetLineMode()) {
      SetPeriod(1.0 / 1440.0);
      return false;
    }
    SetControlLines(true);
    SetRTS(false);
    return true;
  }

  TMeterOutcome PollMeter(TWOPMeter& M) override {
    try {
      std::array<uint8_t, kValuesData> a{};
      if (M.Address == 0) {
        Request(0, cmdDiscover, a.data(), kDiscoverData);
        TByteReader r(a.data(), kDiscoverData);
        r.Seek(1);
        M.Address = r.U32();
        DebugAddr(static_cast<int32_t>(M.Address), "address WOP is received:" + StrFmt("%u", M.Address));
      }
      Request(M.Address, cmdValues, a.data(), kValuesData);
      M.Value0 = WOPBCDValue(a.data());
      M.Value1 = static_cast<int8_t>(a[5]) + ((a[6] & 0x80) ? 0.5 : 0.0);
      DebugAddr(static_cast<int32_t>(M.Address), "data read successfully");
      return TMeterOutcome::Read;
    } catch (const EADRTCError& e) {
      DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
      return e.Code == ETCError::PathFailed ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
    }
  }

 private:
  // One request without data, with its repeats; Answer gets the Want data
  // bytes of the command. An echo of the request on the line is skipped.
  void Request(uint32_t Address, uint8_t Cmd, uint8_t* Answer, size_t Want) {
    TByteWriter w;
    w.U8(static_cast<uint8_t>(kFrame)).U8(Cmd).U32(Address);
    w.U8(static_cast<uint8_t>(-Sum8(w.Data().data(), static_cast<uint16_t>(w.Size()))));
    const uint8_t* req = w.Data().data();
    const auto addr = static_cast<int32_t>(Address);
    auto fail = [addr](const std::string& Text, uint8_t Code) { throw EADRTCError(Text, Code, addr); };
    const auto limit = static_cast<uint32_t>(std::max(Timeout, 0));
    const size_t len = kFrame + Want;
    // The answer names the instrument (checked below): another
    // instrument's late answer is refused by that, so only this one's late
    // answers put its answers in doubt, and a silent one leaves the others'
    // out of it.
    SetAnswerUnit(Address);
    Repeat(addr, AttemptsOf(Retry), [&] {
      if (!Purge()) fail("can't reset input buffer", ETCError::PathFailed);
      if (!SENDBLOCK(req, static_cast<uint16_t>(w.Size()))) fail("can't send request", ETCError::PathFailed);
      uint8_t a[kFrame + kValuesData];
      if (!RECIVEBLOCK(a, 2, limit)) fail("device not answer", ETCError::AnswerFailed);
      size_t at = 2;
      if (a[0] == req[0] && a[1] == req[1]) {  // the line's echo
        uint8_t echo[kFrame];
        if (!RECIVEBLOCK(echo, static_cast<uint16_t>(w.Size() - 2), limit) || !RECIVEBLOCK(a, 2, limit))
          fail("device not answer", ETCError::AnswerFailed);
      }
      if (!RECIVEBLOCK(a + at, static_cast<uint16_t>(len - at), limit))
        fail("device not answer", ETCError::AnswerFailed);
      if (a[0] != len)
        fail(StrFmt("wrong value of len field: %d, expecting: %d", a[0], static_cast<int>(len)),
             ETCError::AnswerFailed);
      if (a[1] != kAnswerCmd)
        fail(StrFmt("wrong value of cmd field: %d, expecting: %d", a[1], kAnswerCmd), ETCError::AnswerFailed);
      TByteReader r(a, len);
      r.Seek(2);
      const uint32_t from = r.U32();
      if (from != Address)
        fail(StrFmt("receive answer from other device: %u, expecting: %u", from, Address), ETCError::AnswerFailed);
      if (Sum8(a, static_cast<uint16_t>(len)) != 0) fail("incorrect check sum", ETCError::AnswerFailed);
      std::copy_n(a + 6, Want, Answer);
    });
  }

  int32_t Retry = 4;
  int32_t Timeout = 3000;
};

}  // namespace

extern const TDriverDescriptor WOP4Driver = {"WOP4", "TWOP4Device", "WOP4", 1, CreateDevice<TWOP4Device>};

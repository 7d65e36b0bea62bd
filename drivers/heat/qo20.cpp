// QO20 — instrument that sends a 90-byte data block by itself, over and over.
// Line: serial 1200 baud 8N1, receive only, behind a converter unit on the bus ([HUX]) or on the
//   device's own line ([DIRECT], PORT); first period 10 s, 90 s after a failure.
// Channels: Addr = value index 0 .. 17 (a larger Addr delivers 0); dtFloat and dtDouble. No channel
//   is ready before the first read has ended.
//   0 .. 2   short floats at block offsets 8, 11, 14
//   3 .. 8   short floats at 17, 20 .. 32 (per second) × 3600
//   9 .. 14  8-digit BCD integer parts at 35, 39 .. 55 plus the short-float
//            fractions at 59, 62 .. 74
//   15, 16   6-digit BCD numbers at 77 and 80, / 10
//   17       the instrument's clock at 83 (second, minute, hour, day, month,
//            year of the century in BCD; 0 when it is no valid time)
// Parameters: PERIOD (10: minutes between good reads, at least 1.5); and the line keys of every
//   serial instrument.
//
// The driver never sends anything. At each poll it takes at most 270 of the
// bytes gathered since the previous poll, finds the newest whole block among
// them (start byte 59h and a 1-Wire CRC-8 of 0 over its 90 bytes, looked for
// from the newest position back one byte at a time) and decodes it; whatever
// else came is discarded, so the next poll sees only what arrives after this
// one. The first poll only sets the line mode.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"
#include "core/channels/channel_value.h"
#include "core/wire/checksums.h"
#include "core/device/tc_error.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"

namespace {

constexpr size_t kBlockLen = 90, kTaken = 270, kValueCount = 18;
constexpr uint8_t kStart = 0x59;
constexpr double kMinPeriod = 1.5;               // minutes
constexpr double kRetryPeriod = 90.0 / 86400.0;  // also the wait after setting the line mode

// Count packed BCD bytes, most significant first, as a decimal number.
double BCDNumber(TByteReader& R, size_t Count) {
  double v = 0;
  for (size_t i = 0; i < Count; ++i) v = v * 100 + BCDToByte(R.U8());
  return v;
}

// The clock: second, minute, hour, day, month, year of the century; 0 when
// the fields form no valid date and time.
TDateTime QOClock(TByteReader& R) {
  std::array<int, 6> f{};
  for (int& v : f) v = BCDToByte(R.U8());
  const int year = f[5] < 95 ? 2000 + f[5] : 1900 + f[5];
  TDateTime date, time;
  if (!TryEncodeDate(year, f[4], f[3], date) || !TryEncodeTime(f[2], f[1], f[0], 0, time)) return 0.0;
  return date + time;
}

class TQOVA2000Device : public TNYLDevice {
 public:
  TQOVA2000Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    AllNotReady = true;
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamFloat("PERIOD", PeriodMinutes, 10);
    if (PeriodMinutes < kMinPeriod) {
      ParamNotTaken("PERIOD", FloatToStr(kMinPeriod));
      PeriodMinutes = kMinPeriod;
    }
  }

  void DoIO() override {
    TNYLDevice::DoIO();
    try {
      if (!ModeSet) {
        if (!SetMode(2, 8, 1)) throw ETCError("Can't set serial mode", ETCError::PathFailed);
        ModeSet = true;
        SetPeriod(kRetryPeriod);
        return;
      }
      int32_t waiting = 0;
      if (!WaitingData(waiting)) throw ETCError("Can't read count of recived bytes", ETCError::PathFailed);
      DebugLog("Recived bytes:" + std::to_string(waiting));
      bool read = false;
      try {
        read = Read(waiting);
      } catch (...) {
        Purge();
        throw;
      }
      Purge();
      if (!read) return;
      SetState(stOk);
      SetPeriod(PeriodMinutes / 1440.0);
      SetAllDataReady();
    } catch (const ETCError& e) {
      HandleTCError(*this, e);
      SetPeriod(kRetryPeriod);
    }
  }

  // An address beyond its values is never ready; a channel of a type
  // without a value carries the device's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || Addr < kValueCount) && TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return RealValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (RealValueSize(DType) == 0) return;
    PutChannelValue(Buf, DType, Addr < kValueCount ? Values[Addr] : 0.0);
  }

 private:
  // Takes up to 270 of the Waiting bytes and decodes the newest whole block
  // among them; false when the thread is stopping.
  bool Read(int32_t Waiting) {
    if (Waiting < static_cast<int32_t>(kTaken))
      throw ETCError("Count of recived bytes (" + std::to_string(Waiting) + ") less 270", ETCError::AnswerFailed);
    std::array<uint8_t, kTaken> buf{};
    const size_t got = CollectRounds(*this, buf.data(), kTaken, 1, 0);
    if (IsTerminated()) return false;
    if (got < kBlockLen) throw ETCError("Can't read data", ETCError::PathFailed);
    for (size_t start = got - kBlockLen;; --start) {
      if (buf[start] == kStart && CRC8(&buf[start], kBlockLen) == 0) {
        Decode(&buf[start]);
        return true;
      }
      if (start == 0) throw ETCError("Correct data not found", ETCError::AnswerFailed);
    }
  }

  void Decode(const uint8_t* Block) {
    TByteReader r(Block, kBlockLen);
    r.Seek(8);
    for (size_t i = 0; i < 3; ++i) Values[i] = r.ShortFloat();
    for (size_t i = 3; i < 9; ++i) Values[i] = r.ShortFloat() * 3600;
    std::array<double, 6> whole{};
    for (double& w : whole) w = BCDNumber(r, 4);
    for (size_t k = 0; k < whole.size(); ++k) Values[9 + k] = whole[k] + r.ShortFloat();
    Values[15] = BCDNumber(r, 3) / 10;
    Values[16] = BCDNumber(r, 3) / 10;
    Values[17] = QOClock(r);
    DebugLog("Data recived successfully, internal time: " + DateTimeText(Values[17]));
  }

  double PeriodMinutes = 10;
  bool ModeSet = false;
  std::array<double, kValueCount> Values{};
};

}  // namespace

extern const TDriverDescriptor QO20Driver = {"QO20", "TQOVA2000Device", "QO20", 10, CreateDevice<TQOVA2000Device>};

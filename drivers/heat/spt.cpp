// SPT — SPT941 and SPT943 heat computers: one (SPT941) or two (SPT943) thermal systems.
// Line: serial 2400 baud 8N1, behind a converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); first period 1 s.
// Channels: Addr = value index 0 .. 44 (0 the computer's clock, 1 .. 13 TV1 current data, 14 .. 26
//   TV2 current data, 27 .. 35 TV1 totals, 36 .. 44 TV2 totals); dtLong the value truncated,
//   dtDouble the value. Values an SPT941 does not have report stNotConnected, values whose flag
//   bit the computer set report stWrong.
// Parameters: PERIOD (10: minutes between polls); and the line keys of every serial instrument.
//
// The model code of the session-start answer tells which computer is
// connected, and every request follows it. The first poll reads the
// configuration from the computer's parameter database (units, schemas, flow
// limits, cold-water settings, serial number); every poll reads the current
// data, the totals (flash totals plus the increments in RAM) and the clock.
// Each thermal system is an archive source with hour records.
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr int32_t kValueCount = 45;
constexpr uint16_t kModel941 = 0x2992, kModel943 = 0x2B54;
constexpr uint8_t fnSession = 0x3F, fnFlash = 0x45, fnRAM = 0x52, fnHour = 0x48, fnDay = 0x59, fnMonth = 0x4D,
                  fnError = 0x21;
constexpr int32_t kAttempts = 4;
constexpr uint32_t kPage = 64;
// Flash addresses of the first total of TV1 and TV2.
constexpr uint32_t kTotals[2] = {16970, 26491};
// RAM addresses of the current data and of the increments of the totals.
constexpr uint16_t kCurrent[2] = {0x200, 0x230};
constexpr uint16_t kIncrements[2] = {0x520, 0x568};
constexpr uint16_t kClock = 0xF3;
// Value indexes: the first current value, the byte 3 and the flag word of
// each thermal system, and the first total.
constexpr int32_t kFirstCurrent[2] = {1, 14}, kByte3[2] = {12, 25}, kFlags[2] = {13, 26}, kFirstTotal[2] = {27, 36};

double SPTFloatToDouble(const uint8_t* P) {
  const uint8_t ieee[4] = {P[0], P[1], static_cast<uint8_t>((P[2] & 0x7F) | ((P[3] & 1) << 7)),
                           static_cast<uint8_t>((P[3] >> 1) | (P[2] & 0x80))};
  TByteReader r(ieee, 4);
  const float f = r.F32();
  return std::isnan(f) ? 0.0 : static_cast<double>(f);
}

uint32_t SPTUInt24(const uint8_t* P) {
  TByteReader r(P, 3);
  return r.U24();
}

double SPTTotalToDouble(const uint8_t* P) {
  TByteReader r(P, 4);
  return static_cast<double>(r.S32()) + SPTFloatToDouble(P + 4);
}

struct TThermalSystem {
  int32_t Schema = 0;
  uint32_t Flags = 0;
  std::array<double, 3> Gmin{}, Gmax{}, Gdog{};
};

// The flash pages of the parameter database read during one identification.
using TPages = std::map<uint32_t, std::vector<uint8_t>>;

class TSPT943Device : public TNYLDevice {
 public:
  TSPT943Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  // The whole answers that Bytes hold from their start: each 0x10, two
  // bytes, its data, a check byte that fits and 0x16 (the shortest that
  // does: an error answer has one data byte), at most as long as the
  // longest answer (an hour record of 68 bytes).
  static size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* Bytes, size_t Len) {
    constexpr size_t kShortest = 1 + 5, kLongest = 68 + 5;
    auto ends = [Bytes](size_t At, size_t N) {
      return Bytes[At + N - 1] == 0x16 &&
             Bytes[At + N - 2] == static_cast<uint8_t>(~Sum8(Bytes + At + 1, static_cast<uint16_t>(N - 3)));
    };
    size_t whole = 0;
    for (size_t at = 0; at + kShortest <= Len && Bytes[at] == 0x10;) {
      size_t n = kShortest;
      while (n <= kLongest && at + n <= Len && !ends(at, n)) ++n;
      if (n > kLongest || at + n > Len) break;
      ++whole;
      at += n;
    }
    return whole;
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamPeriod(PollPeriod, 10);
  }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    if (DType == dtLong) return 4;
    return DType == dtDouble ? 8 : 0;
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (Addr >= kValueCount || (DType != dtLong && DType != dtDouble)) return;
    PutChannelValue(Buf, DType, Values[Addr]);
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override;

  // ---- archives ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;

  bool HasArchive(int32_t Index) override {
    if (State != stOk || !ValidSource(Index)) return false;
    const int32_t s = TV[static_cast<size_t>(Index)].Schema;
    return s >= 0 && s <= (Is941 ? 11 : 10);
  }

  TDateTime GetDeviceClock(int32_t /*Index*/) override { return Values[0]; }

  bool FindArchiveChannel() override { return false; }

  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;

 private:
  bool ValidSource(int32_t Index) const { return Detected && Index >= 0 && Index < (Is941 ? 1 : 2); }
  int32_t Systems() const { return Is941 ? 1 : 2; }

  // The request frame of function Fn with its four data bytes.
  static std::vector<uint8_t> Frame(uint8_t Fn, const std::array<uint8_t, 4>& Data);
  // One request with its repeats: the M data bytes of the answer.
  std::vector<uint8_t> Request(uint8_t Fn, const std::array<uint8_t, 4>& Data, uint16_t M);
  // The same, read sure on its own: answers name nothing, and the two
  // systems' current data and increments, and every flash page, look
  // alike, so the request goes out only once no other request's answer is
  // in doubt (ReadSureAnswer), and what it takes is its own answer, or the
  // late answer of its own earlier asking (the same request unchanged).
  std::vector<uint8_t> SureRequest(uint8_t Fn, const std::array<uint8_t, 4>& Data, uint16_t M);
  std::vector<uint8_t> Attempt(const std::vector<uint8_t>& Frame, uint16_t M);
  // DTR, the handshake and the session for thermal system Number (0: none
  // chosen); the three bytes of the answer.
  std::vector<uint8_t> StartSession(uint32_t Number);
  std::vector<uint8_t> ReadRAM(uint16_t Address, uint8_t Count) {
    return SureRequest(fnRAM, {static_cast<uint8_t>(Address), static_cast<uint8_t>(Address >> 8), Count, 0}, Count);
  }
  // The flash page holding byte Address.
  std::vector<uint8_t> ReadFlash(uint32_t Address) {
    const uint32_t page = Address / kPage;
    return SureRequest(fnFlash, {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8), 1, 0}, kPage);
  }
  // The clock: no other answer has its length, and two readings differ.
  std::vector<uint8_t> ReadClock() {
    return Request(fnRAM, {static_cast<uint8_t>(kClock), static_cast<uint8_t>(kClock >> 8), 6, 0}, 6);
  }
  TDateTime DecodeClock(const uint8_t* P);
  std::string ParamText(TPages& Pages, int32_t N);
  double ParamValue(TPages& Pages, int32_t N);
  int32_t ParamRounded(TPages& Pages, int32_t N);

  // False when the model is not known.
  bool Identify(const std::vector<uint8_t>& Session);
  // The totals of a thermal system from flash.
  std::vector<double> ReadTotals(int32_t Tv);
  void ReadCurrent(int32_t Tv);

  bool ModeSet = false;
  bool Detected = false;
  std::string TypeName;
  bool Is941 = false;
  std::string SerialNumber;
  int32_t Units = 0;
  uint8_t Version = 0;
  double PollPeriod = 10;  // minutes
  std::array<double, kValueCount> Values{};
  std::array<TThermalSystem, 2> TV;
  double Thk = 0, Phk = 0;
};

// ---- the exchange ----

std::vector<uint8_t> TSPT943Device::Frame(uint8_t Fn, const std::array<uint8_t, 4>& Data) {
  TByteWriter w;
  w.U8(0x10).U8(0xFF).U8(Fn).Bytes(Data);
  w.U8(static_cast<uint8_t>(~Sum8(w.Data().data() + 1, static_cast<uint16_t>(w.Size() - 1)))).U8(0x16);
  return w.Data();
}

std::vector<uint8_t> TSPT943Device::Request(uint8_t Fn, const std::array<uint8_t, 4>& Data, uint16_t M) {
  const std::vector<uint8_t> frame = Frame(Fn, Data);
  return RepeatAttempts(*this, kAttempts, [&] { return Attempt(frame, M); },
                        {.StopAware = false, .Again = [&](const ETCError& e) {
                           // An error answer is the computer's word: not asked again.
                           if (e.HasValue()) return false;
                           DebugLog(e.GetText());
                           return true;
                         }});
}

std::vector<uint8_t> TSPT943Device::SureRequest(uint8_t Fn, const std::array<uint8_t, 4>& Data, uint16_t M) {
  const std::vector<uint8_t> frame = Frame(Fn, Data);
  std::vector<uint8_t> got;
  if (!ReadSureAnswer(
          *this,
          [&] {
            got = Request(Fn, Data, M);
            return true;
          },
          std::string(frame.begin(), frame.end())))
    throw ETCError("the answers in doubt have not passed", ETCError::AnswerFailed);
  return got;
}

std::vector<uint8_t> TSPT943Device::Attempt(const std::vector<uint8_t>& Frame, uint16_t M) {
  if (!Purge()) throw ETCError("can't reset NYLD buffer", ETCError::PathFailed);
  // Its answer, or an error answer of one data byte.
  ExpectAnswerSize(static_cast<size_t>(M) + 5, 1 + 5);
  if (!SENDBLOCK(Frame.data(), static_cast<uint16_t>(Frame.size())))
    throw ETCError("can't send request", ETCError::PathFailed);
  if (!WaitForByte(0x10, 2200)) throw ETCError("can't receive start flag", ETCError::AnswerFailed);
  std::vector<uint8_t> ans(static_cast<size_t>(M) + 5);
  ans[0] = 0x10;
  if (!RECIVEBLOCK(ans.data() + 1, 4, 1000))
    throw ETCError("can't read answer block (stage 1)", ETCError::AnswerFailed);
  if (ans[2] == fnError) {
    static const char* const kErrors[] = {
        "infringement of structure of request:", "protection against input of parameters:",
        "invalid value of parameters of request:", "there are no data:"};
    throw ETCError(ans[3] < 4 ? kErrors[ans[3]] : "unknown error code:", ETCError::AnswerFailed, ans[3]);
  }
  if (M > 0 && !RECIVEBLOCK(ans.data() + 5, M, 1000))
    throw ETCError("can't read answer block (stage 2)", ETCError::AnswerFailed);
  if (ans[4 + M] != 0x16) throw ETCError("bad value of stop signature", ETCError::AnswerFailed);
  if (ans[3 + M] != static_cast<uint8_t>(~Sum8(ans.data() + 1, static_cast<uint16_t>(2 + M))))
    throw ETCError("bad value of check sum", ETCError::AnswerFailed);
  if (MoreAfterAnswer()) throw ETCError("more bytes after the answer", ETCError::AnswerFailed);
  return std::vector<uint8_t>(ans.begin() + 3, ans.begin() + 3 + M);
}

std::vector<uint8_t> TSPT943Device::StartSession(uint32_t Number) {
  if (!SetControlLines(true)) throw ETCError("can't set DTR", ETCError::PathFailed);
  const std::vector<uint8_t> handshake(16, 0xFF);
  if (!SENDBLOCK(handshake.data(), static_cast<uint16_t>(handshake.size())))
    throw ETCError("can't send handshake (16 bytes $FF)", ETCError::PathFailed);
  TByteWriter w;
  w.U32(Number);
  return Request(fnSession, {w.Data()[0], w.Data()[1], w.Data()[2], w.Data()[3]}, 3);
}

// ---- decoding ----

TDateTime TSPT943Device::DecodeClock(const uint8_t* P) {
  try {
    return EncodeDate(2000 + P[0], P[1], P[2]) + EncodeTime(P[3], P[4], P[5], 0);
  } catch (const EConvertError& e) {
    DebugLog(e.Message());
    return 0.0;
  }
}

std::string TSPT943Device::ParamText(TPages& Pages, int32_t N) {
  const uint32_t at = 16u * static_cast<uint32_t>(N);
  auto it = Pages.find(at / kPage);
  if (it == Pages.end()) it = Pages.emplace(at / kPage, ReadFlash(at)).first;
  std::string text;
  for (uint32_t i = 4; i < 12; ++i) {
    const uint8_t c = it->second[at % kPage + i];
    if (c >= 0x20) text += static_cast<char>(c);
  }
  return Trim(text);
}

double TSPT943Device::ParamValue(TPages& Pages, int32_t N) {
  const std::string text = ParamText(Pages, N);
  double v;
  if (TryStrToFloat(text, v) && std::isfinite(v)) return v;
  DebugLog("error in BD parameter:" + text);
  return 0.0;
}

int32_t TSPT943Device::ParamRounded(TPages& Pages, int32_t N) {
  const double v = ParamValue(Pages, N);
  int64_t r;
  if (TryRound(v, r) && r >= INT32_MIN && r <= INT32_MAX) return static_cast<int32_t>(r);
  DebugLog("error in BD parameter:" + ParamText(Pages, N));
  return 0;
}

// ---- the poll ----

bool TSPT943Device::Identify(const std::vector<uint8_t>& Session) {
  TByteReader r(Session.data(), Session.size());
  const uint16_t model = r.U16();
  if (model == kModel941) {
    TypeName = Win1251("СПТ941");
    Is941 = true;
  } else if (model == kModel943) {
    TypeName = Win1251("СПТ943");
    Is941 = false;
  } else {
    DebugLog("not supported: unknown device type");
    SetState(stFailure);
    return false;
  }
  Version = r.U8();

  TPages pages;
  Units = ParamRounded(pages, 32);
  TV[0].Schema = ParamRounded(pages, Is941 ? 33 : 82);
  if (!Is941) TV[1].Schema = ParamRounded(pages, 132);
  SerialNumber = ParamText(pages, Is941 ? 68 : 39).substr(0, 8);
  for (int32_t t = 0; t < Systems(); ++t) {
    TThermalSystem& tv = TV[static_cast<size_t>(t)];
    for (int32_t i = 0; i < 3; ++i) {
      // Gmax, Gmin and Gdog of pipe i are three parameters in a row.
      const int32_t n = Is941 ? 41 + 4 * i : (t == 0 ? 95 : 145) + 4 * i;
      tv.Gmax[static_cast<size_t>(i)] = ParamValue(pages, n);
      tv.Gmin[static_cast<size_t>(i)] = ParamValue(pages, n + 1);
      tv.Gdog[static_cast<size_t>(i)] = ParamValue(pages, n + 2);
    }
  }
  Thk = ParamValue(pages, Is941 ? 58 : 43);
  Phk = ParamValue(pages, Is941 ? 59 : 44);

  for (int32_t t = 0; t < Systems(); ++t)
    for (size_t g = 0; g < 3; ++g) {
      const TThermalSystem& tv = TV[static_cast<size_t>(t)];
      DebugLog(
          Format("TV%d G%d: Gmin=%f Gmax=%f Gdog=%f", {Variant(t), Variant(static_cast<int32_t>(g)),
                                                       Variant(tv.Gmin[g]), Variant(tv.Gmax[g]), Variant(tv.Gdog[g])}));
    }
  DebugLog(Format("Thk=%f Phk=%f", {Variant(Thk), Variant(Phk)}));
  while (SerialNumber.size() > 1 && SerialNumber[0] == '0') SerialNumber.erase(0, 1);
  DebugLog(Format("detected: type=%s version=%u units=%d SN=%s sch0=%d sch1=%d",
                  {Variant(TypeName), Variant(static_cast<int32_t>(Version)), Variant(Units), Variant(SerialNumber),
                   Variant(TV[0].Schema), Variant(TV[1].Schema)}));
  CreateReaders(Systems());
  Detected = true;
  return true;
}

std::vector<double> TSPT943Device::ReadTotals(int32_t Tv) {
  const size_t count = Is941 ? 8 : 9;
  const uint32_t first = kTotals[Tv], from = first / kPage, to = (first + 8 * static_cast<uint32_t>(count) - 1) / kPage;
  std::vector<uint8_t> buf;
  for (uint32_t page = from; page <= to; ++page) {
    const std::vector<uint8_t> p = ReadFlash(page * kPage);
    buf.insert(buf.end(), p.begin(), p.end());
  }
  std::vector<double> totals(count);
  for (size_t i = 0; i < count; ++i) totals[i] = SPTTotalToDouble(buf.data() + (first - from * kPage) + 8 * i);
  return totals;
}

void TSPT943Device::ReadCurrent(int32_t Tv) {
  const size_t floats = Is941 ? 6 : 11;
  const std::vector<uint8_t> b = ReadRAM(kCurrent[Tv], static_cast<uint8_t>(4 + 4 * floats));
  TThermalSystem& tv = TV[static_cast<size_t>(Tv)];
  tv.Flags = SPTUInt24(b.data());
  Values[static_cast<size_t>(kFlags[Tv])] = tv.Flags;
  Values[static_cast<size_t>(kByte3[Tv])] = b[3];
  // The SPT941 has values 1, 2, 3 and 6, 7, 8 of the SPT943's eleven.
  static const int32_t k941[6] = {1, 2, 3, 6, 7, 8};
  for (size_t i = 0; i < floats; ++i) {
    const int32_t v = Is941 ? k941[i] : kFirstCurrent[Tv] + static_cast<int32_t>(i);
    Values[static_cast<size_t>(v)] = SPTFloatToDouble(b.data() + 4 + 4 * i);
  }
  if (Is941 && std::trunc(Values[6]) == 0) Values[6] = Values[7] + Values[8];
}

void TSPT943Device::DoIO() {
  TNYLDevice::DoIO();
  try {
    if (!ModeSet) {
      if (!SetMode(3, 8, 1)) throw ETCError("can't set NYLD mode", ETCError::PathFailed);
      DebugLog("mode of NYLD is setted");
      ModeSet = true;
    }
    const std::vector<uint8_t> session = StartSession(0);
    if (!Detected && !Identify(session)) return;
    // The poll's values are one whole, each answer read sure on its own
    // (SureRequest), read again when a late answer nothing explains showed
    // meanwhile (ReadSureWhole): one of them may have been taken for
    // another's. Until then the channels keep what they had.
    const std::array<double, kValueCount> before = Values;
    const std::array<TThermalSystem, 2> systems = TV;
    const bool sure = ReadSureWhole(*this, [&] {
      Values = before;
      TV = systems;
      for (int32_t t = 0; t < Systems(); ++t) ReadCurrent(t);
      for (int32_t t = 0; t < Systems(); ++t) {
        const std::vector<double> totals = ReadTotals(t);
        for (size_t i = 0; i < totals.size(); ++i) Values[static_cast<size_t>(kFirstTotal[t]) + i] = totals[i];
      }
      for (int32_t t = 0; t < Systems(); ++t) {
        const std::vector<uint8_t> inc = ReadRAM(kIncrements[t], 36);
        // Only the totals the computer keeps: an SPT941 has eight.
        for (size_t i = 0; i < (Is941 ? 8u : 9u); ++i)
          Values[static_cast<size_t>(kFirstTotal[t]) + i] += SPTFloatToDouble(inc.data() + 4 * i);
      }
      Values[0] = DecodeClock(ReadClock().data());
      return true;
    });
    if (!sure) {
      Values = before;
      TV = systems;
      throw ETCError("current data not read sure", ETCError::AnswerFailed);
    }
    DebugLog("data read successfully, internal DateTime: " + DateTimeText(Values[0]));
    SetPeriod(PollPeriod / 1440.0);
    SetState(stOk);
  } catch (const ETCError& e) {
    HandleTCError(*this, e);
    SetPeriod(1.0 / 1440.0);
  } catch (const std::exception&) {
    DebugLog("unknown exception in DoIO!");
    SetState(stError);
    SetPeriod(1.0 / 1440.0);
  }
}

uint8_t TSPT943Device::GetChannelState(uint8_t /*DType*/, uint16_t Addr) {
  if (State != stOk) return State;
  if (Addr >= kValueCount) return stNotConnected;
  if (Is941 && ((Addr >= 4 && Addr <= 5) || (Addr >= 9 && Addr <= 11) || (Addr >= 14 && Addr <= 26) || Addr >= 35))
    return stNotConnected;
  if (Addr >= 1 && Addr <= 26) {
    const int32_t t = Addr <= 13 ? 0 : 1;
    const int32_t n = t == 0 ? Addr : Addr - 13;
    int32_t bit = -1;
    switch (n) {
      case 4: bit = Is941 ? -1 : 8; break;
      case 5: bit = Is941 ? -1 : 9; break;
      case 6: bit = Is941 ? 8 : 10; break;
      case 7: bit = Is941 ? 9 : 11; break;
      case 9: bit = Is941 ? -1 : 12; break;
      case 10: bit = Is941 ? -1 : 3; break;
    }
    if (bit >= 0 && (TV[static_cast<size_t>(t)].Flags >> bit & 1)) return stWrong;
  }
  return stOk;
}

// ---- archives ----

TArchiveIdentity TSPT943Device::GetArchiveIdentity(int32_t Index) {
  if (!ValidSource(Index)) {
    return {};
  }
  TArchiveIdentity Id;
  const TThermalSystem& tv = TV[static_cast<size_t>(Index)];
  Id.DevID = Is941 ? "SPT941_" + SerialNumber : "SPT943_VD" + IntToStr(Index) + "_" + SerialNumber;
  Id.TypeSet = 1u << atHour;
  Id.DevClassID = 1;
  Id.TypeName = TypeName;
  Id.SerNum = SerialNumber;
  Id.Version = IntToStr(Version);
  Id.Description = Win1251("СП:") + IntToStr(tv.Schema);
  Id.HDevNumber = 1;
  Id.Attrs.Add(15, IntToStr(tv.Schema));          // CTYP
  Id.Attrs.Add(11, IntToStr(Index));              // VDIX
  Id.Attrs.Add(4, FloatToShortStr(tv.Gmin[0]));   // GMNF
  Id.Attrs.Add(5, FloatToShortStr(tv.Gmin[1]));   // GMNR
  Id.Attrs.Add(21, FloatToShortStr(tv.Gmin[2]));  // GMN3
  Id.Attrs.Add(6, FloatToShortStr(tv.Gmax[0]));   // GMXF
  Id.Attrs.Add(7, FloatToShortStr(tv.Gmax[1]));   // GMXR
  Id.Attrs.Add(22, FloatToShortStr(tv.Gmax[2]));  // GMX3
  Id.Attrs.Add(24, FloatToShortStr(Thk));         // TMHV
  return Id;
}

bool TSPT943Device::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  if (!ValidSource(Index)) return false;
  uint8_t fn;
  TDateTime at;
  const char* kind;
  switch (Type) {
    case atHour:
      kind = "hour";
      fn = fnHour;
      at = Time + 1.0 / 24.0;
      break;
    case atDay:
      kind = "day";
      fn = fnDay;
      at = Time + 1.0;
      break;
    case atMonth:
      kind = "month";
      fn = fnMonth;
      at = NextArchiveTime(atMonth, Time);
      break;
    default: return false;
  }
  DebugLog(std::string("reading ") + kind + " archive VDC=" + IntToStr(Index) + " for " + DateTimeText(Time));
  const bool newest = Type == atHour && DateTimeToMs(at + 1.0 / 24.0) > DateTimeToMs(GetReaderTime(Index));
  if (newest) DebugLog("reading last hour record, need add integrator values...");
  const TDateParts p = DecodeDateTime(at);
  bool found = true;
  try {
    // Consecutive records, and a record missing ("no data", an error answer
    // that names no request), look alike, and the newest record's totals
    // move: the record and each page of the totals are read sure on their
    // own (SureRequest), the session, the record and the totals as one
    // whole, read again when a late answer nothing explains showed
    // meanwhile (ReadSureWhole).
    if (!ReadSureWhole(*this, [&] {
          Rec.Clear();
          found = true;
          StartSession(Is941 ? 0 : static_cast<uint32_t>(Index) + 1);
          std::vector<uint8_t> b;
          try {
            b = SureRequest(fn,
                            {static_cast<uint8_t>(p.Year - 1900), static_cast<uint8_t>(p.Month),
                             static_cast<uint8_t>(p.Day), static_cast<uint8_t>(p.Hour)},
                            Is941 ? 64 : 68);
          } catch (const ETCError& e) {
            if (!e.HasValue() || e.Value != 3) throw;
            found = false;
            return true;
          }
          Rec.Add(MakeArcFieldSingle(48, static_cast<float>(SPTUInt24(b.data()))));
          static const int32_t k941[10] = {1, 2, 27, 28, 32, 25, 26, 31, 30, 29};
          static const int32_t k943[16] = {10, 11, 1, 2, 14, 16, 13, 27, 28, 32, 25, 26, 31, 30, 29, 51};
          const int32_t* ids = Is941 ? k941 : k943;
          for (size_t i = 0; i < (Is941 ? 10u : 16u); ++i)
            Rec.Add(MakeArcFieldDouble(ids[i], SPTFloatToDouble(b.data() + 4 + 4 * i)));
          if (newest) {
            static const int32_t kTotalIds[9] = {5, 6, 38, 3, 4, 37, 8, 9, 23};
            const std::vector<double> totals = ReadTotals(Index);
            for (size_t i = 0; i < totals.size(); ++i) Rec.Add(MakeArcFieldDouble(kTotalIds[i], totals[i]));
          }
          return true;
        }))
      return false;
  } catch (const ETCError& e) {
    DebugLog(e.Message());
    return false;
  }
  DebugLog(found ? "archive record read succefully" : "archive record not found");
  return true;
}

}  // namespace

extern const TDriverDescriptor SPTDriver = {"SPT", "TSPT943Device", "SPT", 1, CreateDevice<TSPT943Device>};

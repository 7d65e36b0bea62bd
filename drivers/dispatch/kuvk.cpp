// KUVK — pump, fan and gas supervision units: one or more units on one serial line.
// Line: serial 38400 8N1, behind a converter unit on the bus ([HUX]) or the device's own converter
//   ([DIRECT], PORT); every 5 s.
// Channels: the low byte of the address is the unit number, the high byte k: dtBit/dtKD/dtFase
//   signal bit k, dtPump/dtFan/dtGD the state of signal k, dtKey output k (0 bit set, 1 clear,
//   plus 2 while the unit has not followed). Controls on dtKey: 0 or 2 sets output bit k, 1 or 3
//   clears it.
// Parameters, for unit n = 0, 1, ...: ADDRn (none: the unit's line address; 0 or a missing one ends
//   the list, 255 ends it after that unit), IMPORTn and EXPORTn (00000000: eight characters "0"/"1",
//   the first one bit 7: which gas bits of the unit go to the others, and which it receives),
//   PUMPn_j, FANn_j and GASn_j (bit j: the signal bits pump, fan or gas signal j is made of, up to
//   eight bit numbers, "~" in front inverts one); and the line keys of every serial instrument.
//
// Every 5 seconds each unit gets its control outputs and a gas byte gathered
// from the gas bytes of all units, and gives back its 256 signal bits, its
// gas byte and its outputs.
//
// Frame (request and answer): 68h, N, attempt number, 0, unit address, 0,
// command, 0, 0, N data bytes, CRC8 of bytes 1 .. 8 + N, 16h. Command 13h
// reads the 5 output bytes; command 10h sends the gas byte and the wanted
// outputs and reads 34 bytes: 1 the unit's gas byte, 2 .. 33 the signal bits.
#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr uint8_t kStart = 0x68, kEnd = 0x16;
constexpr uint8_t cmdData = 0x10, cmdReadOutputs = 0x13;
constexpr int32_t kAttempts = 5;
// The line's mode (38400 baud); how long the end byte of an answer is
// waited for.
constexpr uint8_t kMode = 0x0C;
constexpr uint32_t kEndWaitMs = 20;
constexpr uint16_t kOutputs = 40, kSignals = 256;
constexpr size_t kOutputBytes = kOutputs / 8, kSignalBytes = kSignals / 8;
// The answer of a data exchange: 0, the gas byte, the signal bits.
constexpr size_t kDataAnswer = 2 + kSignalBytes;
// Entries of one signal description; an entry without a bit number.
constexpr int32_t kEntries = 8;
constexpr uint16_t kEmptyEntry = 0xFFFF;

// One entry of a signal description: a bit of the signal bits, maybe inverted.
struct TSignalEntry {
  uint16_t Number = kEmptyEntry;
  bool Invert = false;
};

// A configured signal: PUMPn_j (dtPump), FANn_j (dtFan) or GASn_j (dtGD).
struct TDeviceSignal {
  uint8_t SigType = 0;
  uint8_t Index = 0;
  std::array<TSignalEntry, kEntries> Desc{};
};

using TSignalsList = std::vector<TDeviceSignal>;

// "~10, 12,300": up to eight entries, each an optional "~" and a bit number.
// A number that does not convert raises the conversion error; one above 255
// (or below 0) raises one naming the rest of the text from that entry on.
std::array<TSignalEntry, kEntries> ParseSignal(const std::string& Text) {
  std::array<TSignalEntry, kEntries> desc{};
  size_t pos = 0;
  for (int32_t n = 0; n < kEntries && pos < Text.size(); ++n) {
    const size_t comma = Text.find(',', pos);
    std::string entry = Trim(Text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    bool invert = false;
    if (!entry.empty() && entry[0] == '~') {
      invert = true;
      entry = Trim(entry.substr(1));
    }
    const int32_t number = StrToInt(entry);
    if (number > 255) throw EConvertError("value of number signal more 255: " + Text.substr(pos));
    if (number < 0) throw EConvertError("value of number signal less 0: " + Text.substr(pos));
    desc[static_cast<size_t>(n)] = {static_cast<uint16_t>(number), invert};
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return desc;
}

// Eight characters, the first one bit 7; anything but "0" is a set bit. A
// longer text is cut, a shorter one filled up with "0" on the right.
uint8_t BitMask(std::string Text) {
  Text.resize(8, '0');
  uint8_t mask = 0;
  for (size_t i = 0; i < 8; ++i)
    if (Text[i] != '0') mask = static_cast<uint8_t>(mask | (0x80 >> i));
  return mask;
}

// One unit on the line: a row of the device's sub-device table.
class TKUVKItem : public TSubDevice {
 public:
  explicit TKUVKItem(uint8_t AAddr) : Addr(AAddr) {}

  std::string GetColumnText(int32_t Col) override {
    switch (Col) {
      case 0: return IntToStr(Addr);
      case 1: return StateText();
      case 2: return StrFmt("%d/%d", Requests, Errors);
      case 3: return IntToHex(static_cast<int32_t>(GasByte), 2);
      default: return "";
    }
  }

  // The value of one description entry: 0 for an empty one.
  bool EntryValue(const TSignalEntry& E) const {
    if (E.Number >= kSignals) return false;
    return GetBit(SignalBits.data(), E.Number) != E.Invert;
  }
  bool EntrySet(const TSignalEntry& E) const { return E.Number < kSignals && EntryValue(E); }
  bool EntryClear(const TSignalEntry& E) const { return E.Number < kSignals && !EntryValue(E); }

  // The description of signal K of a type; without one, entry 0 is bit K.
  std::array<TSignalEntry, kEntries> Description(uint8_t SigType, uint8_t K) const {
    for (const TDeviceSignal& s : Signals)
      if (s.SigType == SigType && s.Index == K) return s.Desc;
    std::array<TSignalEntry, kEntries> d{};
    d[0] = {K, false};
    return d;
  }

  uint8_t FanState(uint8_t K) const {
    const auto d = Description(dtFan, K);
    if (EntrySet(d[1])) return 2;
    return EntryClear(d[0]) ? 1 : 0;
  }

  uint8_t PumpState(uint8_t K) const {
    const auto d = Description(dtPump, K);
    if (EntrySet(d[2])) return 3;
    if (EntrySet(d[1])) return EntryClear(d[0]) ? 4 : 5;
    return EntryClear(d[0]) ? 1 : 0;
  }

  uint8_t GasState(uint8_t K) const {
    const auto d = Description(dtGD, K);
    if (EntrySet(d[1]) || (d[1].Number != kEmptyEntry && EntrySet(d[2]))) return 5;
    return EntrySet(d[0]) ? 1 : 0;
  }

  // 0 on (bit set), 1 off; plus 2 while the unit reports otherwise.
  uint8_t OutputState(uint8_t K) const {
    if (K >= kOutputs) return 0;
    const bool wanted = GetBit(OutputsWanted.data(), K);
    const bool read = GetBit(OutputsRead.data(), K);
    return static_cast<uint8_t>((wanted ? 0 : 1) + (wanted != read ? 2 : 0));
  }

  TSignalsList Signals;
  int32_t Requests = 0;
  int32_t Errors = 0;
  uint8_t Addr;
  std::array<uint8_t, kSignalBytes> SignalBits{};
  std::array<uint8_t, kOutputBytes> OutputsRead{};
  std::array<uint8_t, kOutputBytes> OutputsWanted{};
  uint8_t Import = 0;
  uint8_t Export = 0;
  uint8_t GasByte = 0;
  bool ControlPending = false;
  bool NeedInit = true;
};

class TKUVKDevice : public TNYLDevice {
 public:
  TKUVKDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    SubDeviceHeadings = {Win1251("Адрес"), Win1251("Состояние"), Win1251("Обменов/ошибок"), Win1251("Газ")};
  }

  bool IsDataReady(uint8_t, uint16_t Addr) override {
    if (State == stError) return true;
    const size_t u = Addr & 0xFF;
    return u < SubDevices.size() && SubDevices[u]->IsNotWaiting();
  }

  void DoIO() override {
    TNYLDevice::DoIO();
    try {
      if (!ModeSet) {
        if (!SetMode(kMode, 8, 1)) throw ETCError("can't set serial mode", ETCError::PathFailed);
        ModeSet = true;
      }
      if (SubDevices.empty()) return;
      for (size_t u = 0; u < SubDevices.size(); ++u) ExchangeUnit(u);
    } catch (const ETCError& e) {
      DebugLog(e.GetText());
      SetState(stError);
    }
    SetInform("kuvk", SubDeviceStatesText());
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtBit:
      case dtKD:
      case dtFase:
      case dtPump:
      case dtFan:
      case dtKey: return 1;
      case dtGD: return 2;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const size_t u = Addr & 0xFF;
    const uint8_t k = static_cast<uint8_t>(Addr >> 8);
    if (u >= SubDevices.size()) return;
    const TKUVKItem& it = Item(u);
    switch (DType) {
      case dtBit:
      case dtKD:
      case dtFase: PutChannelInt(Buf, DType, GetBit(it.SignalBits.data(), k) ? 1 : 0); break;
      case dtGD:
        PutChannelInt(Buf, dtGD, it.GasState(k), 0);
        PutChannelInt(Buf, dtGD, 0, 1);
        break;
      case dtPump: PutChannelInt(Buf, dtPump, it.PumpState(k)); break;
      case dtFan: PutChannelInt(Buf, dtFan, it.FanState(k)); break;
      case dtKey: PutChannelInt(Buf, dtKey, it.OutputState(k)); break;
      default: break;
    }
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    TNYLDevice::PutData(Buf, Len, DType, Addr);
    if (DType != dtKey || Len < 1) return;
    const size_t u = Addr & 0xFF;
    const uint8_t k = static_cast<uint8_t>(Addr >> 8);
    DebugLog(StrFmt("receive control, DevN=%d ParamN=%d Data=%d", static_cast<int>(u), k, Buf[0]));
    if (k >= kOutputs || u >= SubDevices.size()) return;
    TKUVKItem& it = Item(u);
    switch (Buf[0]) {
      case 0:
      case 2: SetBit(it.OutputsWanted.data(), k, true); break;
      case 1:
      case 3: SetBit(it.OutputsWanted.data(), k, false); break;
      default: return;
    }
    it.ControlPending = true;
    ImmediatelyDoIO();
  }

  // An output beyond the 40 reads as a unit that is not there; a channel of
  // a type without a value carries its unit's state.
  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (State == stError) return stError;
    const size_t u = Addr & 0xFF;
    if (DType == dtKey && (Addr >> 8) >= kOutputs) return stFailure;
    return u < SubDevices.size() ? SubDevices[u]->State : stFailure;
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    for (int32_t n = 0;; ++n) {
      const std::string key = StrFmt("ADDR%d", n);
      uint32_t addr = 0;  // the unit's address is the low byte (-1: 255)
      GetParamDWord(key, addr, 0, {}, 0xFF);
      if (addr == 0) break;
      auto it = std::make_unique<TKUVKItem>(static_cast<uint8_t>(addr));
      std::string mask;
      GetParamStr(StrFmt("IMPORT%d", n), mask, "00000000");
      it->Import = BitMask(mask);
      GetParamStr(StrFmt("EXPORT%d", n), mask, "00000000");
      it->Export = BitMask(mask);
      for (int32_t j = 0; j < kSignals; ++j) ReadSignals(*it, n, j);
      DebugLog(StrFmt("device:%d descriptions:%d import:%.2X export:%.2X", n, static_cast<int>(it->Signals.size()),
                      it->Import, it->Export));
      SubDevices.push_back(std::move(it));
      if (addr == 255) break;
    }
    DebugLog(StrFmt("found %d KUVK device[s]", static_cast<int>(SubDevices.size())));
  }

  bool ModeSet = false;

 private:
  TKUVKItem& Item(size_t U) const { return static_cast<TKUVKItem&>(*SubDevices[U]); }

  // PUMPn_j, FANn_j and GASn_j in that order; a text that does not convert
  // leaves the others of this j unread.
  void ReadSignals(TKUVKItem& It, int32_t N, int32_t J) {
    static const struct {
      const char* Name;
      uint8_t SigType;
    } kKinds[] = {{"PUMP%d_%d", dtPump}, {"FAN%d_%d", dtFan}, {"GAS%d_%d", dtGD}};
    try {
      for (const auto& kind : kKinds) {
        std::string text;
        if (!GetParamStr(StrFmt(kind.Name, N, J), text, "")) continue;
        It.Signals.push_back({kind.SigType, static_cast<uint8_t>(J), ParseSignal(text)});
      }
    } catch (const EConvertError& e) {
      DebugLog(e.Message());
    }
  }

  // The gas bits every unit lets out, as far as unit U takes them in.
  uint8_t GasFor(size_t U) const {
    uint8_t gas = 0;
    for (size_t v = 0; v < SubDevices.size(); ++v) gas = static_cast<uint8_t>(gas | (Item(v).GasByte & Item(v).Import));
    return static_cast<uint8_t>(gas & Item(U).Export);
  }

  // One cycle of one unit; its failure decides the unit's state (an answer
  // that failed) or the device's (a request that could not be sent).
  void ExchangeUnit(size_t U) {
    TKUVKItem& it = Item(U);
    try {
      if (it.NeedInit) {
        std::array<uint8_t, kOutputBytes> out{};
        Request(it, cmdReadOutputs, {}, out);
        it.OutputsWanted = out;
        it.OutputsRead = out;
        it.NeedInit = false;
      }
      TByteWriter data;
      data.U8(GasFor(U)).Bytes(it.OutputsWanted);
      std::array<uint8_t, kDataAnswer> answer{};
      Request(it, cmdData, data.Data(), answer);
      it.GasByte = answer[1];
      std::copy_n(answer.begin() + 2, kSignalBytes, it.SignalBits.begin());
      if (it.ControlPending) SleepMs(200);
      std::array<uint8_t, kOutputBytes> out{};
      Request(it, cmdReadOutputs, {}, out);
      it.OutputsRead = out;
      it.ControlPending = false;
      DebugAddr(it.Addr, "data read successfully");
      it.State = stOk;
      SetState(stOk);
    } catch (const EADRTCError& e) {
      DebugAddr(e.Addr, "trys is completed: " + e.GetText());
      if (e.Code == ETCError::AnswerFailed) {
        it.State = stFailure;
      } else {
        SetState(stError);
      }
    }
  }

  // An answer names nothing of its request, and the units' answers to one
  // command look alike: the request's answer is taken as ReadWhole takes
  // it (no two agreeing fails it as if unanswered).
  void Request(TKUVKItem& It, uint8_t Cmd, std::span<const uint8_t> Data, std::span<uint8_t> Answer) {
    const std::vector<uint8_t> before(Answer.begin(), Answer.end());
    std::vector<uint8_t> got;
    if (!ReadWhole(*this, got, [&](std::vector<uint8_t>& G) {
          G = before;
          Attempts(It, Cmd, Data, G);
          return true;
        }))
      throw EADRTCError("no two answers agree while a late answer may come", ETCError::AnswerFailed, It.Addr);
    std::copy(got.begin(), got.end(), Answer.begin());
  }

  // Up to five attempts of one request; the failure of the last is raised.
  void Attempts(TKUVKItem& It, uint8_t Cmd, std::span<const uint8_t> Data, std::span<uint8_t> Answer) {
    uint8_t number = 0;
    RepeatAttempts(*this, kAttempts, [&] { Attempt(It, number++, Cmd, Data, Answer); },
                   {.PauseMs = 50, .StopAware = false, .OnFail = [&](const ETCError& e) {
                      DebugAddr(It.Addr, e.GetText());
                      ++It.Errors;
                    }});
  }

  void Attempt(TKUVKItem& It, uint8_t Number, uint8_t Cmd, std::span<const uint8_t> Data, std::span<uint8_t> Answer) {
    auto fail = [&](const char* Msg, uint8_t Code) { throw EADRTCError(Msg, Code, It.Addr); };
    Purge();
    ++It.Requests;
    TByteWriter w;
    w.U8(kStart).U8(static_cast<uint8_t>(Data.size())).U8(Number).U8(0).U8(It.Addr).U8(0).U8(Cmd).U8(0).U8(0);
    w.Bytes(Data);
    w.U8(CRC8(w.Data().data() + 1, static_cast<uint16_t>(w.Size() - 1))).U8(kEnd);
    if (!SENDBLOCK(w.Data().data(), static_cast<uint16_t>(w.Size()))) fail("can't send request", ETCError::PathFailed);
    SleepMs(50);
    if (!WaitForByte(kStart, 60)) fail("can't receive start flag", ETCError::AnswerFailed);
    // the eight header bytes, then N data bytes and the CRC
    std::array<uint8_t, 8 + 255 + 1> in{};
    if (!RECIVEBLOCK(in.data(), 8, 100)) fail("can't receive HEADER", ETCError::AnswerFailed);
    // each command's answer has its own size: one of another size is
    // another request's (a late answer of the other command)
    const uint8_t n = in[0];
    if (n != Answer.size()) fail("bad length", ETCError::AnswerFailed);
    if (!RECIVEBLOCK(in.data() + 8, static_cast<uint16_t>(n + 1), 100))
      fail("can't receive DATA", ETCError::AnswerFailed);
    if (CRC8(in.data(), static_cast<uint16_t>(8 + n)) != in[8 + n]) fail("bad CRC", ETCError::AnswerFailed);
    // the end byte is not looked at: what came of it is taken off the line
    // (left there, it would pass for a late answer)
    uint8_t end;
    if (WaitForAnswer(kEndWaitMs, kMode, 0, 1) > 0) ReceiveByte(end);
    std::copy_n(in.begin() + 8, n, Answer.begin());
  }
};

}  // namespace

extern const TDriverDescriptor KUVKDriver = {"KUVK", "TKUVKDevice", "KUVK", 5, CreateDevice<TKUVKDevice>};

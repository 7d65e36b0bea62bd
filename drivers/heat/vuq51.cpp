// VUQ — VUQ51 heat computer: summators, current data and the last-hour block.
// Line: serial 8N1 at SPEED (9600 or 19200 baud), behind a converter unit on the bus ([HUX]) or on
//   the device's own line ([DIRECT], PORT); first period 5 s, then every 10 minutes (hourly with
//   USEARCHIVES), 30 s after a failure.
// Channels: Addr 1 .. 15 and 17 as dtFloat or dtDouble (0 until the settings is read); dtVORNEK
//   carries the error word of the last hour at Addr 13 with USEARCHIVES and 0 otherwise. Every
//   channel is ready after the first poll and has the device's state.
// Parameters: USEARCHIVES (0: the last-hour block, hourly polls), VERX (0: take an invitation whose
//   sum is wrong), SPEED (9600); and the line keys of every serial instrument.
//
// Raising DTR/RTS makes the computer send a 14-byte invitation; a request is
// 21h and a command byte, sent byte by byte; a selection command is answered
// with a new invitation, and 21h FEh (21h A5h for the last hour) then brings
// the selected block. The settings block (exponents E1, E2) is read once,
// then every poll the summators and either the current data or, with
// USEARCHIVES, the last-hour block; three attempts per poll. A block is taken
// only when its check holds: the values of a failed read stay those of the
// last good one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "core/channels/channel_value.h"
#include "core/support/number_helpers.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"

namespace {

constexpr uint8_t kSelectSummators = 0x01, kSelectHour = 0x02, kSelectCurrent = 0x03, kSendBlock = 0xFE,
                  kSendHour = 0xA5;
constexpr size_t kInvitationSize = 14, kSpecSize = 101, kSummatorSize = 37, kHourSize = 293, kCurrentSize = 69;
constexpr int32_t kAttempts = 3;
// The most stray bytes taken after a wrong invitation.
constexpr int32_t kMaxStray = 1024;

// One block the computer sends: its size, receive rounds and the start of
// its check.
struct TBlockKind {
  size_t Size;
  int32_t Rounds, PauseMs;
  uint16_t CheckStart;
};
constexpr TBlockKind kSpec{kSpecSize, 20, 20, 1}, kSummators{kSummatorSize, 7, 25, 1}, kHour{kHourSize, 30, 20, 90},
    kCurrent{kCurrentSize, 20, 20, 1};

const char* const kErrorBits7[8] = {"Power failure", "Tpod-Tobr<min", "Delta_H<0",   "Qtepl<0",
                                    "RashPod<min",   "RashPod>max",   "RashObr<min", "RashObr>max"};
const char* const kErrorBits6[8] = {"Ppod break", "Ppod out of range", "Pobr break", "Pobr out of range",
                                    "Tpod break", "Tpod out of range", "Tobr break", "Tobr out of range"};

std::string ByteList(const uint8_t* Buf, size_t Len) {
  std::string s;
  for (size_t i = 0; i < Len; ++i) s += StrFmt("[%d]", Buf[i]);
  return s;
}

const char* OkText(bool Ok) { return Ok ? "Ok" : "Error"; }

class TVUQDevice : public TNYLDevice {
 public:
  TVUQDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : TNYLDevice(Port, Address, ID) { AllNotReady = true; }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamBool("USEARCHIVES", UseArchives, false);
    GetParamBool("VERX", VerX, false);
    // the first poll names a speed not supported in its debug lines
    Speed = ReadSpeed(*this, 9600, {9600, 19200}, 9600);
  }

  void DoIO() override {
    TNYLDevice::DoIO();
    bool link = false, answer = false;
    for (int32_t n = 0; n < kAttempts && !(link && answer); ++n) {
      if (n > 0 && IsTerminated()) break;
      Attempt(link, answer);
    }
    if (link && answer) {
      SetState(stOk);
      SetPeriod(UseArchives ? 1.0 / 24.0 : 10.0 / 1440.0);
    } else {
      SetState(link ? stFailure : stError);
      SetPeriod(30.0 / 86400.0);
    }
    SetAllDataReady();
  }

  // A value the computer does not have is never ready: values 1 to 15 and
  // 17; the hour record's word at 13 with the archives. A channel of a type
  // without a value carries the computer's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (DType == dtVORNEK && !(UseArchives && Addr == 13)) return false;
    if ((DType == dtFloat || DType == dtDouble) && (Addr < 1 || Addr > 17 || Addr == 16)) return false;
    return TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtFloat:
      case dtVORNEK: return 4;
      case dtDouble: return 8;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType == dtVORNEK) {
      const uint32_t word = UseArchives && SpecRead && Addr == 13 ? Swap16(&HourRecord[288]) : 0;
      PutChannelInt(Buf, dtVORNEK, word);
      return;
    }
    if (DType != dtFloat && DType != dtDouble) return;
    if (!SpecRead) {
      PutChannelValue(Buf, DType, 0.0);
      return;
    }
    double v = 0;
    if (Value(Addr, v)) PutChannelValue(Buf, DType, v);
  }

 private:
  // One attempt of the poll; Link: the line did what was asked, Answer: the
  // computer answered right.
  void Attempt(bool& Link, bool& Answer) {
    Answer = false;
    if (!ModeSet) {
      if (!Speed.Supported) DebugLog("ERROR: Not supported transfer rate !");
      DebugLog("Use transfer rate: " + Speed.Text + " bps");
      ModeSet = Link = SetMode(static_cast<uint8_t>(Speed.Code + 0x10), 8, 1);
      DebugLog(Link ? "Mode writen" : "Error writen mode");
      if (!Link) return;
    }
    Link = Purge();
    DebugLog(std::string("ResetBuf: ") + OkText(Link));
    if (Link) {
      Link = SetControlLines(true);
      DebugLog(std::string("SetDTR: ") + OkText(Link));
    }
    if (Link) {
      Answer = RecivePrigl();
      DebugLog(std::string("RecivePrigl: ") + OkText(Answer));
    }
    if (Link && Answer && !SpecRead) {
      DebugLog("Reading specifications...");
      Step(
          Link, Answer, [&] { return Command(kSendBlock); }, [&] { return ReadBlock(kSpec, Specification.data()); });
      SpecRead = Link && Answer;
      DebugLog(SpecRead ? "Specification correct" : "Error reading specifications");
    }
    if (SpecRead && Link && Answer) {
      DebugLog("Reading summators...");
      Link = Purge();
      Step(
          Link, Answer, [&] { return Command(kSelectSummators); }, [&] { return RecivePrigl(); });
      Step(
          Link, Answer, [&] { return Command(kSendBlock); }, [&] { return ReadBlock(kSummators, Summators.data()); });
      if (Link && Answer) Link = Purge();
      DebugLog(Link && Answer ? "Summators correct" : "Error reading summators");
    }
    if (Link && Answer) {
      const bool hour = UseArchives;
      DebugLog(hour ? "Reading archive last hour..." : "Reading current data...");
      Step(
          Link, Answer, [&] { return Command(hour ? kSelectHour : kSelectCurrent); }, [&] { return RecivePrigl(); });
      if (Link && Answer) Link = Purge();
      if (hour) {
        Step(
            Link, Answer, [&] { return Command(kSendHour); }, [&] { return ReadBlock(kHour, HourRecord.data()); });
        DebugLog(Link && Answer ? "Arhive correct" : "Error reading archive");
      } else {
        Step(
            Link, Answer, [&] { return Command(kSendBlock); }, [&] { return ReadCurrentData(); });
        DebugLog(Link && Answer ? "Current data correct" : "Error reading current data");
      }
    }
    SetControlLines(false);
  }

  // Send, then Receive, each only while the line and the answers hold.
  template <class TSend, class TReceive>
  void Step(bool& Link, bool& Answer, TSend&& Send, TReceive&& Receive) {
    if (Link && Answer) Link = Send();
    if (Link && Answer) Answer = Receive();
    if (!Answer) RequestGivenUp();  // the next request goes out on a quiet line
  }

  bool Command(uint8_t Cmd) { return SendByte(0x21) && SendByte(Cmd); }

  // Up to Want bytes into Buf: every byte waiting, looked for again after
  // each of Rounds pauses; an answer already whole is taken at once. The
  // count taken.
  size_t Collect(uint8_t* Buf, size_t Want, int32_t Rounds, int32_t PauseMs) {
    return CollectRounds(*this, Buf, Want, Rounds + 1, PauseMs);
  }

  // The invitation, checked (or not, with VERX); after a wrong one the bytes
  // that follow it are taken and logged.
  bool RecivePrigl() {
    std::array<uint8_t, kInvitationSize> inv{};
    const size_t got = Collect(inv.data(), inv.size(), 70, 10);
    DebugLog(StrFmt("PRIGL: wait:%d recive:%d", static_cast<int>(kInvitationSize), static_cast<int>(got)));
    if (got < inv.size()) return false;
    Invitation = inv;
    const uint8_t sum = Sum8(&inv[5], 7);
    DebugLog(StrFmt("PRIGL: calc KS:%d recive KS:%d", sum, inv[12]));
    DebugLog(ByteList(inv.data(), inv.size()));
    if (sum == inv[12] || VerX) return true;
    std::string stray;
    uint8_t b = 0;
    for (int32_t n = 0; n < kMaxStray && ReceiveByte(b); ++n) stray += ByteList(&b, 1);
    if (!stray.empty()) DebugLog(stray);
    return false;
  }

  // A block of Kind into Block, only when it came whole with a good check.
  // A block names nothing of its kind: while an answer given up may still
  // come, one with bytes behind it may be the start of a longer late block
  // (the first 69 bytes of a specification block can pass a current
  // block's check), and is refused.
  bool ReadBlock(const TBlockKind& Kind, uint8_t* Block) {
    std::array<uint8_t, kHourSize> buf{};
    if (Collect(buf.data(), Kind.Size, Kind.Rounds, Kind.PauseMs) != Kind.Size) return false;
    uint32_t sum = Kind.CheckStart;
    for (size_t i = 4; i + 1 < Kind.Size; ++i) sum += buf[i];
    if (static_cast<uint16_t>(sum) != Swap16(&buf[2])) return false;
    if (AnswerInDoubt() && MoreAfterAnswer()) return false;
    std::copy_n(buf.begin(), Kind.Size, Block);
    return true;
  }

  bool ReadCurrentData() {
    if (!ReadBlock(kCurrent, CurrentBlock.data())) return false;
    DebugLog("Start of current error list");
    for (int bit = 0; bit < 8; ++bit)
      if (CurrentBlock[7] & (1 << bit)) DebugLog(kErrorBits7[bit]);
    for (int bit = 0; bit < 8; ++bit)
      if (CurrentBlock[6] & (1 << bit)) DebugLog(kErrorBits6[bit]);
    DebugLog("End of current error list");
    return true;
  }

  // 10 to the exponent E + Add of the settings.
  static double Scale(int32_t E, int32_t Add) {
    const int64_t n = static_cast<int64_t>(E) + Add;
    return Power10(static_cast<int32_t>(
        std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
  }

  // The value of a channel; false for an Addr the computer has none at.
  bool Value(uint16_t Addr, double& V) const {
    const int32_t e1 = static_cast<int32_t>(Swap32(&Specification[34]));
    const int32_t e2 = static_cast<int32_t>(Swap32(&Specification[50]));
    const uint8_t* c = CurrentBlock.data();
    const uint8_t* s = Summators.data();
    const uint8_t* h = HourRecord.data();
    const bool a = UseArchives;
    switch (Addr) {
      case 1: V = (a ? BE4ToFloat(h + 268) : BE4ToFloat(c + 16)) / Scale(e1, 1); break;
      case 2: V = (a ? BE4ToFloat(h + 272) : BE4ToFloat(c + 20)) / Scale(e1, 1); break;
      case 3: V = a ? BE2ToFloat(h + 276) / 10 : BE4ToFloat(c + 24) / 100; break;
      case 4: V = a ? BE2ToFloat(h + 278) / 10 : BE4ToFloat(c + 28) / 100; break;
      case 5: V = a ? h[280] / 10.0 : BE4ToFloat(c + 40) / 100; break;
      case 6: V = a ? h[281] / 10.0 : BE4ToFloat(c + 44) / 100; break;
      case 7: V = (a ? BE4ToFloat(h + 284) : BE4ToFloat(c + 56)) / Scale(e1, 2); break;
      case 8: V = BE4ToFloat(s + 4) / Scale(e1, 0); break;
      case 9: V = BE4ToFloat(s + 8) / Scale(e2, 0); break;
      case 10: V = BE6ToFloat(s + 16) / Scale(e1, 2); break;
      case 11: V = a ? BE4ToFloat(s + 12) : BE4ToFloat(s + 12) / 100; break;
      case 12: V = a ? h[283] : BE4ToFloat(c + 60); break;
      case 13: V = a ? Swap16(h + 288) : Swap32(c + 4); break;
      case 14: V = a ? h[290] : 0; break;
      case 15: V = a ? h[291] : 0; break;
      case 17: V = a ? static_cast<int8_t>(h[282]) : BE4ToFloat(c + 32) / 100; break;
      default: return false;
    }
    return true;
  }

  TSpeedParam Speed;
  bool SpecRead = false;
  bool ModeSet = false;
  bool UseArchives = false;
  std::array<uint8_t, kInvitationSize> Invitation{};
  std::array<uint8_t, kSummatorSize> Summators{};
  std::array<uint8_t, kSpecSize> Specification{};
  std::array<uint8_t, kHourSize> HourRecord{};
  std::array<uint8_t, kCurrentSize> CurrentBlock{};
  bool VerX = false;
};

}  // namespace

extern const TDriverDescriptor VUQDriver = {"VUQ", "TVUQDevice", "VUQ51", 5, CreateDevice<TVUQDevice>};

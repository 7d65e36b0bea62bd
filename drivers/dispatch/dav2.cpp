// DAV2, JOR8 — counter units with day archive (DAV2) and the unit that answers the same commands
// without one (JOR8).
// Line: the HUX bus ([HUX]) at the unit's bus address, always in check mode; DAV2 polled every
//   PERIOD minutes, JOR8 every second.
// Channels: dtLong 0..7 the counters; dtFloat, dtDouble 0..7 counter * K, 8..15 the rates; dtBit,
//   dtKD, dtGD, dtTYB, dtOD 0..7 the contacts, 8..15 the inverted status bits (bit 15 of Addr
//   inverts). The counters are stWrong while the cover is open (CHECKTAMPER) or the input's line
//   is faulty (CHECKNAMUR).
// Parameters: K0..K7 (1), CHECKTAMPER (1), CHECKNAMUR (1); DAV2 only: PERIOD (10: minutes between
//   polls), USEATTR (0), SNUM<i>, TYPE<i> (empty: the serial and type texts of input i for the
//   archive).
//
// Eight 32-bit pulse counters (times the factor K of their input), eight
// rates from the pulse periods (92160 * K / period), eight contacts, the
// cover contact and the status bits, NAMUR line faults, the supply and
// battery voltages. A DAV2 keeps one day archive per counter input: the
// record of yesterday 00:00 is the counter read at the moment the archive
// reader asks for it, stored under "DAV2_VD<input>_<serial number>"; a unit
// without a valid serial number has no archive.
#include <algorithm>
#include <array>
#include <string>

#include "core/support/time_helpers.h"
#include "core/wire/bytes.h"
#include "core/channels/channel_value.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/archive/archive_device.h"
#include "framework/archive/archive_records.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"

namespace {

class TDAV2Device : public TArchiveDevice {
 public:
  static constexpr uint8_t CounterLoCmd = 1, CounterHiCmd = 2, StatusCmd = 4, ContactsCmd = 5, MeasureCmd = 10,
                           SerialCmd = 100;
  static constexpr uint8_t SerialData = 0x20, BatteryData = 0x4A, PeriodFirstData = 0x20, PeriodSecondData = 0x30,
                           NamurData = 0x68;
  static constexpr int32_t Inputs = 8;
  // Versions that carry a serial number and the NAMUR checks.
  static constexpr uint16_t SerialVersion = 0x103, NamurVersion = 0x105;
  // The address bit of a bit channel that inverts its value.
  static constexpr uint16_t InvertBit = 0x8000;
  // Archive parameter of a counter reading; attribute tags of a source.
  static constexpr int32_t CounterParamID = 5;
  static constexpr int32_t TagInput = 11, TagCounterType = 15, TagSourceSerial = 18, TagSourceType = 19;

  TDAV2Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TArchiveDevice(APort, Address, AID) {}

  virtual bool IsJOR8() { return false; }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TArchiveDevice::PrepareChannel(DType, Addr);
    switch (DType) {
      case dtLong:
      case dtFloat:
      case dtDouble:
        if (Addr < Wanted.size()) Wanted[Addr] = true;
        break;
      case dtBit:
      case dtKD:
      case dtOD:
      case dtGD:
      case dtTYB: HaveContacts = true; break;
      default: break;
    }
  }

  void DoIO() override {
    TArchiveDevice::DoIO();
    try {
      uint8_t a1, a2;
      if (FirstCycle) ReadIdentity();
      Request(0, MeasureCmd, a1, a2, "can't read Vcc");
      const uint16_t t = static_cast<uint16_t>((a2 + 6) * 30);
      HUXVcc = static_cast<uint16_t>((t / 256) * 100 + ((t % 256) / 26) * 10);
      Request(BatteryData, MeasureCmd, a1, a2, "can't read Vbat");
      SetInform("Vbat", FormatFloat("0.00", a2 * 5.0 / 255.0));
      Request(0, StatusCmd, a1, a2, "can't read status");
      Status = a2;
      SetInform("cover", (Status & 1) == 0 ? "open" : "close");
      if (HaveContacts) {
        Request(0, ContactsCmd, a1, a2, "can't read contacts data");
        Contacts = a1;
      }
      for (int32_t i = 0; i < Inputs; ++i)
        if (Wanted[i]) Counters[i] = ReadCounter(i);
      for (int32_t i = 0; i < Inputs; ++i)
        if (Wanted[Inputs + i]) Periods[i] = ReadRate(i);
      if (CheckNamur) {
        Request(NamurData, CounterLoCmd, a1, a2, "can't read NAMUR status");
        Namur = a1;
      }
      DebugLog("data read successfully");
      SetState(stOk);
    } catch (const EHUXRequestError& e) {
      DebugLog(e.Message());
      SetState(stError);
    }
  }

  // A counter or period beyond the inputs is never ready; a channel of a
  // type without a value carries the unit's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (DType == dtLong && Addr >= Inputs) return false;
    if ((DType == dtFloat || DType == dtDouble) && Addr >= 2 * Inputs) return false;
    return TArchiveDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtLong:
      case dtFloat: return 4;
      case dtDouble: return 8;
      case dtBit:
      case dtKD:
      case dtGD:
      case dtTYB: return 1;
      case dtOD: return 2;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtLong:
        if (Addr < Inputs) PutChannelInt(Buf, DType, Counters[Addr]);
        break;
      case dtFloat:
      case dtDouble: {
        double v = 0;
        if (Addr < Inputs)
          v = Counters[Addr] * K[Addr];
        else if (Addr < 2 * Inputs)
          v = Periods[Addr - Inputs];
        PutChannelValue(Buf, DType, v);
        break;
      }
      case dtBit:
      case dtKD:
      case dtGD:
      case dtTYB: Buf[0] = ContactBit(Addr); break;
      case dtOD:
        Buf[0] = ContactBit(Addr);
        Buf[1] = 0;
        break;
      default: break;
    }
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (State != stOk || (DType != dtFloat && DType != dtDouble)) return State;
    if (CheckTamper && (Status & 1) == 0) return stWrong;
    if (CheckNamur && Addr < Inputs && GetBit(&Namur, Addr)) return stWrong;
    return stOk;
  }

  void ReadParameters() override {
    // named first, so that every line of the parameters names it
    DeviceID = IsJOR8() ? "JOR8" : "DAV2";
    TArchiveDevice::ReadParameters();
    for (int32_t i = 0; i < Inputs; ++i) GetParamFloat(StrFmt("K%d", i), K[i], 1.0);
    if (!IsJOR8()) {
      PeriodParam(TPeriodUnit::Minutes, 10.0);
      GetParamBool("USEATTR", UseAttr, false);
      for (int32_t i = 0; i < Inputs; ++i) {
        SourceAttrs[i] = {};
        if (!UseAttr) continue;
        GetParamStr("SNUM" + std::to_string(i), SourceAttrs[i].SNum, "");
        GetParamStr("TYPE" + std::to_string(i), SourceAttrs[i].TypeText, "");
        SourceAttrs[i].SNum.resize(std::min<size_t>(SourceAttrs[i].SNum.size(), kAttrWidth));
        SourceAttrs[i].TypeText.resize(std::min<size_t>(SourceAttrs[i].TypeText.size(), kAttrWidth));
      }
      CreateReaders(Inputs);
    }
    GetParamBool("CHECKTAMPER", CheckTamper, true);
    GetParamBool("CHECKNAMUR", CheckNamur, true);
  }

  bool AlwaysCRC() override { return true; }

  // ---- The day archive: one source per counter input ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    TArchiveIdentity Id;
    Id.DevID = StrFmt("%s_VD%d_%u", DeviceID.c_str(), Index, SerialNumber);
    Id.TypeSet = 1u << atDay;
    Id.DevClassID = 1;
    Id.TypeName = Win1251("ДАВ-2");
    Id.SerNum = std::to_string(SerialNumber);
    Id.Version = VersionText();
    Id.HDevNumber = 1;  // the eight sources share one unit
    Id.Attrs.Add(TagInput, std::to_string(Index + 1));
    Id.Attrs.Add(TagCounterType, "0");
    if (UseAttr && Index >= 0 && Index < Inputs) {
      Id.Attrs.Add(TagSourceSerial, SourceAttrs[Index].SNum);
      Id.Attrs.Add(TagSourceType, SourceAttrs[Index].TypeText);
    }
    return Id;
  }

  bool HasArchive(int32_t) override { return State == stOk && SerialNumber != 0; }

  bool GetDateTimeFirstRecord(int32_t, int32_t, TDateTime& Start) override {
    Start = Yesterday();
    return true;
  }

  TDateTime GetDeviceClock(int32_t) override { return Now(); }

  bool GetArchiveRecord(int32_t Index, int32_t, TDateTime Time, TARCRecord& Rec) override {
    DebugLog("reading day archive for " + DateTimeText(Time));
    if (DateTimeToMs(Time) != DateTimeToMs(Yesterday()) || Index < 0 || Index >= Inputs) {
      DebugLog("archive data not found");
      return true;
    }
    try {
      Rec.Add(MakeArcFieldDouble(CounterParamID, ReadCounter(Index) * K[Index]));
    } catch (const Exception& e) {
      DebugLog(e.Message());
      return false;
    }
    DebugLog("archive record read succefully");
    return true;
  }

  bool FindArchiveChannel() override { return false; }

 private:
  static constexpr size_t kAttrWidth = 19;

  struct TSourceAttr {
    std::string SNum, TypeText;
  };

  static TDateTime Yesterday() { return DateOf(Now()) - 1.0; }

  unsigned Major() const { return HUXVersionNumber >> 8u; }
  unsigned Minor() const { return HUXVersionNumber & 0xFFu; }
  std::string VersionText() const { return StrFmt("%u.%u", Major(), Minor()); }

  // The version, then (from version 103h) the serial number, whose four
  // bytes must sum to 0; NAMUR is checked only from version 105h.
  void ReadIdentity() {
    if (!ReadVersion(HUXVersionNumber)) throw EHUXRequestError("can't read version");
    HUXVersion = VersionText();
    if (HUXVersionNumber < NamurVersion) CheckNamur = false;
    if (HUXVersionNumber >= SerialVersion) {
      uint8_t sn[4], a1;
      for (uint8_t i = 0; i < 4; ++i)
        Request(static_cast<uint8_t>(SerialData + i), SerialCmd, a1, sn[i], "can't read serial number");
      if (Sum8(sn, 4) == 0) SerialNumber = sn[0] * 10000u + sn[2] * 256u + sn[1];
    }
    if (SerialNumber == 0) {
      SetInform("SN", "none");
      DebugLog("warning: serial number not present, archive disable !");
    }
    DebugLog(StrFmt("detected: Version=%u.%u SerialNumber=%u", Major(), Minor(), SerialNumber));
    FirstCycle = false;
  }

  // Low half (latching the counter), then high half; four bytes FFh read 0.
  int32_t ReadCounter(int32_t Input) {
    uint8_t b0, b1, b2, b3;
    Request(static_cast<uint8_t>(4 * Input), CounterLoCmd, b0, b1, "can't read lo part of counters");
    Request(0, CounterHiCmd, b2, b3, "can't read hi part of counters");
    const uint32_t v = b0 | (b1 << 8) | (b2 << 16) | (static_cast<uint32_t>(b3) << 24);
    return v == 0xFFFFFFFFu ? 0 : static_cast<int32_t>(v);
  }

  // 92160 * K / the longer of the two pulse periods; no pulse reads 0.
  float ReadRate(int32_t Input) {
    uint8_t a1, a2;
    Request(static_cast<uint8_t>(PeriodFirstData + 2 * Input), CounterLoCmd, a1, a2, "can't read lo part of period");
    const uint16_t p1 = static_cast<uint16_t>(a2 * 256 + a1);
    if (p1 == 0) return 0;
    Request(static_cast<uint8_t>(PeriodSecondData + 2 * Input), CounterLoCmd, a1, a2, "can't read hi part of period");
    const uint16_t p = std::max(p1, static_cast<uint16_t>(a2 * 256 + a1));
    if (p == 0xFFFF) return 0;
    return static_cast<float>(92160.0 * K[Input] / p);
  }

  // Bit (Addr and 7) of the contacts (Addr and 15 below 8) or of the
  // inverted status; address bit 15 inverts the value.
  uint8_t ContactBit(uint16_t Addr) const {
    const uint8_t from = (Addr & 15u) < 8 ? Contacts : static_cast<uint8_t>(Status ^ 0xFFu);
    const uint8_t v = (from >> (Addr & 7u)) & 1u;
    return (Addr & InvertBit) != 0 ? v ^ 1u : v;
  }

  std::array<bool, 2 * Inputs> Wanted{};
  std::array<int32_t, Inputs> Counters{};
  std::array<float, Inputs> Periods{};
  std::array<double, Inputs> K{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  std::array<TSourceAttr, Inputs> SourceAttrs{};
  uint32_t SerialNumber = 0;
  uint8_t Contacts = 0;
  uint8_t Status = 0;
  uint8_t Namur = 0;
  bool FirstCycle = true;
  bool CheckTamper = true;
  bool CheckNamur = true;
  bool HaveContacts = false;
  bool UseAttr = false;
};

class TJOR8Device : public TDAV2Device {
 public:
  using TDAV2Device::TDAV2Device;
  bool IsJOR8() override { return true; }
};

}  // namespace

extern const TDriverDescriptor DAV2Driver = {"DAV2", "TDAV2Device", nullptr, 1, CreateDevice<TDAV2Device>};
extern const TDriverDescriptor JOR8Driver = {"JOR8", "TJOR8Device", nullptr, 1, CreateDevice<TJOR8Device>};

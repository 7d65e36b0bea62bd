// TEST — test device: a device without equipment for trying out a site.
// Line: none.
// Channels: dtLong (rounded), dtFloat, dtDouble: VALUE, or a new random number in [0, 1) at every
//   read; other types carry none.
// Parameters: VALUE (random), SN (random); DOUBLE (3.14), INTEGER (3), STRING (AAA), BYTE (1) and
//   WORD (0) only to log what the typed parameter readers return.
//
// It offers one archive source, "TEST_" and the serial number SN (a new
// random one every cycle without SN), whose hour archive starts yesterday at
// 00:00 and holds 1.23456789 in every record.
#include "core/channels/channel_value.h"
#include "core/support/logger.h"
#include "drivers/driver_table.h"
#include "framework/archive/archive_device.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/random.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr const char* kRandom = "a random number is used";

class TTESTDevice : public TArchiveDevice {
 public:
  TTESTDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TArchiveDevice(APort, Address, AID) {
    SetState(stOk);
    SetAllDataReady();
  }

  void DoIO() override {
    TArchiveDevice::DoIO();
    DebugLog("Test device DoIO()");
    GetParamInt("SN", SerialNumber, Random(65536), {.Instead = kRandom});
  }

  uint16_t GetDataSize(uint8_t DType) override { return NumberValueSize(DType); }

  // VALUE as written; a dtLong holds it rounded, and one beyond 32 bits is a
  // random number there, with the warning line.
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t) override {
    if (GetDataSize(DType) == 0) return;
    double value;
    if (!GetParamFloat("VALUE", value, 0.0, {.Instead = kRandom})) value = Random();
    if (DType != dtLong) return PutChannelValue(Buf, DType, value);
    int64_t rounded;
    if (!TryRound(value, rounded) || rounded < INT32_MIN || rounded > INT32_MAX) {
      ParamNotTaken("VALUE", "");  // a dtLong value holds 32 bits
      rounded = Round(Random());
    }
    PutChannelInt(Buf, DType, rounded);
  }

  void ReadParameters() override {
    TArchiveDevice::ReadParameters();
    CreateReaders(1);
    auto line = [](bool Found, const char* What, const std::string& Value) {
      Log(LOG_DEBUG, std::string(What) + (Found ? " found:" : " not found:") + Value);
    };
    double d;
    bool found = GetParamFloat("DOUBLE", d, 3.14);
    line(found, "double", FloatToStr(d));
    int32_t i;
    found = GetParamInt("INTEGER", i, 3);
    line(found, "integer", IntToStr(i));
    std::string s;
    found = GetParamStr("STRING", s, "AAA");
    line(found, "string", s);
    uint8_t b;
    found = GetParamByte("BYTE", b, 1);
    line(found, "byte", IntToStr(b));
    uint32_t w;
    found = GetParamDWord("WORD", w, 0);
    line(found, "WORD", IntToStr(w));
    Log(LOG_DEBUG, "ZAMIndex=" + IntToStr(ZAMNumber));
  }

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    TArchiveIdentity Id;
    Id.DevID = "TEST_" + IntToStr(SerialNumber);
    Id.TypeSet = 1u << atHour;
    Id.DevClassID = 1;
    Id.TypeName = "TEST";
    Id.SerNum = "000001";
    Id.Version = "1.0";
    Id.Description = Win1251("Тестовый прибор");
    Id.HDevNumber = 0;
    Id.Attrs.Add(10, "syst_test");
    Id.Attrs.Add(15, "ctyp_test");
    Id.Attrs.Add(11, IntToStr(Index));
    return Id;
  }

  bool HasArchive(int32_t) override { return true; }

  bool GetDateTimeFirstRecord(int32_t, int32_t, TDateTime& Start) override {
    Start = PrevArchiveTime(atDay, Now());  // yesterday 00:00
    return true;
  }

  TDateTime GetDeviceClock(int32_t) override { return Now(); }

  bool GetArchiveRecord(int32_t, int32_t, TDateTime, TARCRecord& Rec) override {
    Rec.Add(MakeArcFieldDouble(1, 1.23456789));
    return true;
  }

  bool FindArchiveChannel() override { return false; }

  int32_t SerialNumber = 0;
};

}  // namespace

extern const TDriverDescriptor TESTDriver = {"TEST", "TTESTDevice", "TEST", 1, CreateDevice<TTESTDevice>};

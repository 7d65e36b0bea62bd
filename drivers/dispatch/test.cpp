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
// What a dtLong channel holds of VALUE.
constexpr TParamRange kLongBounds{.Min = INT32_MIN, .Max = INT32_MAX, .AboveTakesMax = true, .BelowTakesMin = true};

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

  // VALUE as written; a dtLong holds it rounded, one beyond 32 bits the
  // nearest number it can hold, with the warning line.
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t) override {
    if (GetDataSize(DType) == 0) return;
    double value;
    const bool given = GetParamFloat("VALUE", value, 0.0, {.Instead = kRandom});
    if (DType != dtLong) return PutChannelValue(Buf, DType, given ? value : Random());
    int32_t rounded = 0;
    if (!given || !GetParamInt("VALUE", rounded, 0, kLongBounds)) rounded = static_cast<int32_t>(Round(Random()));
    PutChannelInt(Buf, DType, rounded);
  }

  void ReadParameters() override {
    TArchiveDevice::ReadParameters();
    CreateReaders(1);
    // a key given is found, also when the reader takes another number for
    // it (its warning line says which)
    auto line = [this](const char* Key, const char* What, const std::string& Value) {
      Log(LOG_DEBUG, std::string(What) + (FindParameter(Key) != nullptr ? " found:" : " not found:") + Value);
    };
    double d;
    GetParamFloat("DOUBLE", d, 3.14);
    line("DOUBLE", "double", FloatToStr(d));
    int32_t i;
    GetParamInt("INTEGER", i, 3);
    line("INTEGER", "integer", IntToStr(i));
    std::string s;
    GetParamStr("STRING", s, "AAA");
    line("STRING", "string", s);
    uint8_t b;
    GetParamByte("BYTE", b, 1);
    line("BYTE", "byte", IntToStr(b));
    uint32_t w;
    GetParamDWord("WORD", w, 0);
    line("WORD", "WORD", IntToStr(w));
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

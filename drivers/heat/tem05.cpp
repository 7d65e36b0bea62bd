// TEM — TEM-05 heat meter: two measuring channels, forward and return, in a 344-byte data block the
// meter sends by itself, over and over, without a check sum or an address.
// Line: on its own line ([DIRECT], PORT) serial 9600 baud 8N1, receive only; or behind the NYL-TEM
//   converter on the bus ([HUX]); first period 10 s, 30 s after a failure.
// Channels: Addr = value index (a larger Addr delivers 0); dtFloat, dtDouble.
//   1 .. 5   channel 1: volume, energy, hourly volume, hourly energy, mass
//   6        forward temperature
//   7 .. 11  channel 2: volume, energy, hourly volume, hourly energy, mass
//   12       return temperature, 13 operating hours, 14 cold water temperature
//   0, 15    always 0
// Parameters: PERIOD (10: minutes between good reads); and the line keys of every serial
//   instrument.
//
// On its own line the driver discards what has gathered, waits for a
// transmission under way to pass, and takes the next whole block; behind the
// NYL-TEM converter it reads the items from the converter's image of the same
// block, one by one, and asks the converter to renew the image after every
// read. A block caught in the middle of a transmission cannot be told from a
// whole one: the only guard is that a forward temperature of 0 is taken only
// when it comes five times in a row.
#include <array>
#include <cstdint>
#include <string>

#include "core/wire/byte_codec.h"
#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/line/nyltem_device.h"
#include "platform/rtl/format.h"

namespace {

constexpr size_t kBlockLen = 344, kValueCount = 16;
constexpr uint8_t kMaxSizeCode = 23;
constexpr uint8_t kZeroT1Taken = 5;  // the fifth zero forward temperature in a row is taken

// The divisor K and the diameter (mm) of each flow meter size code.
struct TSizeCode {
  double K;
  int32_t Diameter;
};
constexpr std::array<TSizeCode, kMaxSizeCode + 1> kSizeCodes = {{
    {100000, 0}, {100000, 0}, {10000, 0}, {10000, 15}, {10000, 15}, {10000, 15}, {10000, 25}, {10000, 25},
    {1000, 25},  {1000, 50},  {1000, 50}, {1000, 50},  {1000, 80},  {1000, 80},  {100, 80},   {1000, 100},
    {100, 100},  {100, 100},  {100, 150}, {100, 150},  {100, 150},  {10000, 32}, {1000, 32},  {1000, 32},
}};

// The items of the block, in the order the converter's image is read.
enum class TScale { Temperature, Minutes, Hours, Forward, Return };
struct TItem {
  uint16_t Offset;
  uint8_t Size;
  const char* Name;  // for the failure message "can't read " + Name
  size_t Index;      // into the values
  double Factor;     // times n / K of the channel's size code
  TScale Scale;
};
constexpr TItem kT1 = {206, 2, "T1", 6, 1, TScale::Temperature};
constexpr TItem kItems[] = {
    {208, 2, "T2", 12, 1, TScale::Temperature},
    {210, 2, "T cold water", 14, 1, TScale::Temperature},
    {24, 1, "Minutes", 13, 1, TScale::Minutes},
    {25, 3, "Hours", 13, 1, TScale::Hours},
    {32, 3, "VolumeCh1", 2, 1, TScale::Forward},
    {35, 3, "EnergyCh1", 4, 100, TScale::Forward},
    {38, 3, "Energy1", 3, 10, TScale::Forward},
    {41, 3, "Volume1", 1, 100, TScale::Forward},
    {44, 3, "Massa1", 5, 100, TScale::Forward},
    {47, 3, "VolumeCh2", 8, 1, TScale::Return},
    {50, 3, "hourly energy of channel 2", 10, 100, TScale::Return},
    {53, 3, "Energy2", 9, 10, TScale::Return},
    {56, 3, "Volume2", 7, 100, TScale::Return},
    {59, 3, "Massa2", 11, 100, TScale::Return},
};

class TTEMDevice : public TNYLTEMDevice {
 public:
  TTEMDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLTEMDevice(APort, Address, AID) {
    AllNotReady = true;
  }

  void ReadParameters() override {
    TNYLTEMDevice::ReadParameters();
    GetParamPeriod(PeriodMinutes, 10);
  }

  void DoIO() override {
    TNYLTEMDevice::DoIO();
    try {
      if (OwnConverter)
        ReadLine();
      else
        ReadImage();
    } catch (const ETCError& e) {
      HandleTCError(*this, e);
      SetPeriod(30.0 / 86400.0);
    }
  }

  // An address beyond its values is never ready; a channel of a type
  // without a value carries the device's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || Addr < kValueCount) && TNYLTEMDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return RealValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (RealValueSize(DType) == 0) return;
    PutChannelValue(Buf, DType, Addr < kValueCount ? Values[Addr] : 0.0);
  }

 private:
  // [DIRECT]: the next whole block from the line.
  void ReadLine() {
    int32_t waiting = 0;
    if (!ModeSet) {
      if (!SetMode(5, 8, 1)) throw ETCError("can't set serial mode", ETCError::PathFailed);
      ModeSet = true;
    } else {
      if (!WaitingData(waiting)) throw ETCError("can't read size of received data", ETCError::PathFailed);
      if (waiting <= 0) throw ETCError("data not ready, TEM failure", ETCError::AnswerFailed);
    }
    if (!Purge()) throw ETCError("can't reset buffer", ETCError::PathFailed);
    SleepMs(200);
    if (!WaitingData(waiting)) throw ETCError("can't read size of received data", ETCError::PathFailed);
    if (waiting > 0) {
      // a transmission is under way: let it pass
      SleepMs(2000);
      if (!Purge()) throw ETCError("can't reset buffer", ETCError::PathFailed);
    }
    std::array<uint8_t, kBlockLen> block{};
    if (!RECIVEBLOCK(block.data(), kBlockLen, 5000))
      throw ETCError("device does not send the data", ETCError::AnswerFailed);
    if (!ConfigRead) TakeConfig(block[17], block[18], block[19], block[16]);
    if (!T1Taken(block.data())) return;
    Store(block.data());
  }

  // [HUX]: the items from the converter's image; after the first refresh
  // every read ends with a refresh, whatever happened.
  void ReadImage() {
    if (RefreshNeeded) {
      if (!Refresh()) throw ETCError("can't refresh NYL-TEM buffer", ETCError::PathFailed);
      RefreshNeeded = false;
      return;
    }
    try {
      ReadItems();
    } catch (...) {
      Refresh();
      throw;
    }
    Refresh();
  }

  void ReadItems() {
    bool answered = false;
    if (!ReadReady(answered))
      throw ETCError("data not ready, TEM failure", answered ? ETCError::AnswerFailed : ETCError::PathFailed);
    std::array<uint8_t, kBlockLen> block{};
    if (!ConfigRead) {
      if (!ReadMemory(&block[18], 18, 2)) throw ETCError("can't read specifications", ETCError::PathFailed);
      TakeConfig(0, block[18], block[19], 0);
    }
    ReadItem(kT1, block.data());
    if (!T1Taken(block.data())) return;
    for (const TItem& item : kItems) ReadItem(item, block.data());
    Store(block.data());
  }

  void ReadItem(const TItem& Item, uint8_t* Block) {
    if (!ReadMemory(Block + Item.Offset, Item.Offset, Item.Size))
      throw ETCError(std::string("can't read ") + Item.Name, ETCError::PathFailed);
  }

  void TakeConfig(uint8_t AShema, uint8_t AKDForward, uint8_t AKDBack, uint8_t AVersion) {
    Shema = AShema;
    KDForward = AKDForward > kMaxSizeCode ? kMaxSizeCode : AKDForward;
    KDBack = AKDBack > kMaxSizeCode ? kMaxSizeCode : AKDBack;
    Version = AVersion;
    DebugLog(StrFmt("shema:%d KDForward:%d(du=%dmm) KDBack:%d(du=%dmm) version:%d", Shema, KDForward,
                    kSizeCodes[KDForward].Diameter, KDBack, kSizeCodes[KDBack].Diameter, Version));
    ConfigRead = true;
  }

  // Counts a zero forward temperature; false while the block is to be
  // dropped (the first four zeros in a row).
  bool T1Taken(const uint8_t* Block) {
    TByteReader r(Block, kBlockLen);
    r.Seek(kT1.Offset);
    if (r.U16() != 0) {
      ZeroT1Count = 0;
      return true;
    }
    if (ZeroT1Count < 255) ++ZeroT1Count;
    if (ZeroT1Count >= kZeroT1Taken) return true;
    DebugLog("receive strange value T1, skip all data");
    return false;
  }

  void Store(const uint8_t* Block) {
    TByteReader r(Block, kBlockLen);
    auto number = [&](const TItem& Item) -> double {
      r.Seek(Item.Offset);
      switch (Item.Size) {
        case 1: return r.U8();
        case 2: return r.U16();
        default: return r.U24();
      }
    };
    Values[kT1.Index] = number(kT1) / 100;
    double minutes = 0;
    for (const TItem& item : kItems) {
      const double n = number(item);
      switch (item.Scale) {
        case TScale::Temperature: Values[item.Index] = n / 100; break;
        case TScale::Minutes: minutes = n; break;
        case TScale::Hours: Values[item.Index] = n + minutes / 60; break;
        case TScale::Forward: Values[item.Index] = n * item.Factor / kSizeCodes[KDForward].K; break;
        case TScale::Return: Values[item.Index] = n * item.Factor / kSizeCodes[KDBack].K; break;
      }
    }
    DebugLog("data read successfully");
    SetState(stOk);
    SetPeriod(PeriodMinutes / 1440.0);
    SetAllDataReady();
  }

  double PeriodMinutes = 10;
  bool RefreshNeeded = true;
  bool ModeSet = false;
  bool ConfigRead = false;
  uint8_t Shema = 0, KDForward = 0, KDBack = 0, Version = 0;
  uint8_t ZeroT1Count = 0;
  std::array<double, kValueCount> Values{};
};

}  // namespace

extern const TDriverDescriptor TEMDriver = {"TEM", "TTEMDevice", "TEM05", 10, CreateDevice<TTEMDevice>};

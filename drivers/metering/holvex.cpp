// HOLVEX — radio key-fob receiver: one ZIK-E receiver listening for hand-held fobs.
// Line: the HUX bus ([HUX]) at the device's own bus address, the transceiver switched to the 38400
//   radio data rate; polled every second.
// Channels: dtLong 0 the ID of the last fob heard, 1 its radio level byte, 2 its button code
//   0 .. 3, 3 .. 5 the three signed values of the last 10-byte frame, 6 good frames since the
//   start, 7 frames in a row from the same fob; dtKD 0, 1 bit 0 / bit 1 of the button code.
// Parameters: USEFASTHUX (1 on a framed bus port, else 0).
//
// Every poll empties the reception buffer; each good frame names a fob
// (32-bit ID) and its button code 0 .. 3 and may carry three signed values.
// The channels show the last frame heard.
//
// A block in the reception buffer: its size S (counting itself), the radio
// level, then the frame: L (7 or 10, counting itself and the CRC), the type
// 38h .. 3Bh (button code = type - 38h), the fob ID (low byte first), in a
// 10-byte frame three signed values, and a CRC-8 over the L bytes giving 0.
#include <array>
#include <cstdint>

#include "core/wire/byte_codec.h"
#include "core/channels/channel_value.h"
#include "core/wire/checksums.h"
#include "core/channels/device_types.h"
#include "drivers/driver_table.h"
#include "framework/radio/zike.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"

namespace {

// Receiver commands besides the transfers of the base.
constexpr uint8_t FloorModeCmd = 0x2F, EvenOrderCmd = 0x23;
// The radio data rate register and its value for 38400.
constexpr uint8_t DataRateRegister = 0x2D, DataRate38400 = 0x5A;
// Bit of the answer to 23h: the transceiver is already set up.
constexpr uint8_t TransceiverReady = 0x40;
constexpr uint8_t ShortFrame = 7, LongFrame = 10;
constexpr uint8_t FirstType = 0x38, LastType = 0x3B;

class THOLVEXDevice : public TZIKE {
 public:
  using TZIKE::TZIKE;

  void DoIO() override;
  // A value the fob's record does not have is never ready; a channel of a
  // type without a value carries the receiver's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if ((DType == dtLong && Addr >= Fields) || (DType == dtKD && Addr >= 2)) return false;
    return TZIKE::IsDataReady(DType, Addr);
  }
  uint16_t GetDataSize(uint8_t DType) override;
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override;

  uint8_t GetTransferAddress() override { return HUXAddress; }
  bool GetWritePhase(bool Fast) override { return WritePhase[Fast]; }
  void NextWritePhase(bool Fast) override { WritePhase[Fast] = !WritePhase[Fast]; }
  bool GetReadPhase(bool Fast) override { return ReadPhase[Fast]; }
  void NextReadPhase(bool Fast) override { ReadPhase[Fast] = !ReadPhase[Fast]; }
  void ResetPhases() override { WritePhase[0] = WritePhase[1] = ReadPhase[0] = ReadPhase[1] = true; }

 private:
  // A receiver request that must be answered; raises Failure otherwise.
  void Require(uint8_t Cmd, uint8_t& Ans1, const char* Failure);
  void InitReceiver();
  // Empties the reception buffer (at most MaxFramesPerPass blocks).
  void ReadFrames();
  // Takes the frame of a block whose size matched its frame length.
  void TakeFrame(const TReceptionBlock& Block);

  // Transfer phases, [0] byte-wise, [1] fast blocks.
  bool WritePhase[2] = {false, false}, ReadPhase[2] = {false, false};
  // The channels by dtLong address.
  enum { LastIDAt, LevelAt, CodeAt, Value1At, Value2At, Value3At, PacketCountAt, RepeatCountAt, Fields };
  int32_t Field[Fields] = {};
  bool NeedInit = true;
};

void THOLVEXDevice::Require(uint8_t Cmd, uint8_t& Ans1, const char* Failure) {
  uint8_t a2;
  if (!Exchange(0, Cmd, Ans1, a2)) throw Exception(Failure);
}

void THOLVEXDevice::InitReceiver() {
  uint16_t version;
  if (!ReadVersion(version)) throw Exception("can't read version");
  uint8_t a1;
  Require(FloorModeCmd, a1, "can't set mode of floor device");
  uint8_t rate;
  if (!ReadRegister(DataRateRegister, rate)) throw Exception("can't read RF datarate mode");
  if (rate != DataRate38400) {
    DebugLog("try set 38400 RF datarate mode");
    if (!WriteRegister(DataRateRegister, DataRate38400)) throw Exception("can't set 38400 RF datarate mode");
    if (!SetTransferMode(true)) throw Exception("can't initialize TRC101");
    DebugLog("RF datarate set successfully");
  }
  Require(EvenOrderCmd, a1, "can't set even order");
  if ((a1 & TransceiverReady) == 0) {
    DebugLog("try initialize TRC101");
    if (!SetTransferMode(true)) throw Exception("can't initialize TRC101");
  }
  ResetPhases();
  NeedInit = false;
}

void THOLVEXDevice::ReadFrames() {
  TReceptionPass pass;
  pass.Log = [this](const std::string& Line) { DebugLog(Line); };
  pass.Status = [this](uint8_t Status) {
    if (Status & BufferOverflow) DebugLog("WARNING: overflow buffer of receiver !");
  };
  pass.Take = [this](const TReceptionBlock& Block) { TakeFrame(Block); };
  pass.QuietStop = true;
  pass.FastBound = true;
  if (const char* failure = ReadReception(pass)) throw Exception(failure);
}

void THOLVEXDevice::TakeFrame(const TReceptionBlock& Block) {
  // the reader spans the whole block buffer: a frame too short for its ID
  // shows the zeros after it in the debug line before it is refused
  TByteReader r(Block);
  const uint8_t size = r.U8();
  const uint8_t level = r.U8();
  const uint8_t len = r.U8();
  const uint8_t type = r.U8();
  const int32_t id = r.S32();
  DebugLog(StrFmt("receive packet: flen:%d len:%d Ib:0x%.2x Id:%d rx_power:%d", size, len, type, id, level));
  if (len != ShortFrame && len != LongFrame) throw Exception("strange size of received packet");
  if (CRC8(Block.data() + 2, len) != 0) throw Exception("received packet with wrong CRC value");
  if (type < FirstType || type > LastType) throw Exception("received unknown packet");
  Field[CodeAt] = type - FirstType;
  Field[RepeatCountAt] = id == Field[LastIDAt] ? Field[RepeatCountAt] + 1 : 1;
  Field[LastIDAt] = id;
  Field[LevelAt] = level;
  ++Field[PacketCountAt];
  if (len == LongFrame) {
    Field[Value1At] = r.S8();
    Field[Value2At] = r.S8();
    Field[Value3At] = r.S8();
  }
}

void THOLVEXDevice::DoIO() {
  TZIKE::DoIO();
  try {
    if (NeedInit) InitReceiver();
    ReadFrames();
    SetState(stOk);
    DebugLog("exchange successfully");
  } catch (const std::exception& e) {
    DebugLog(e.what());
    SetState(stError);
  }
}

uint16_t THOLVEXDevice::GetDataSize(uint8_t DType) {
  switch (DType) {
    case dtLong: return 4;
    case dtKD: return 1;
    default: return 0;
  }
}

void THOLVEXDevice::GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) {
  switch (DType) {
    case dtLong: PutChannelInt(Buf, DType, Addr < Fields ? Field[Addr] : 0); break;
    case dtKD: PutChannelInt(Buf, DType, Addr < 2 ? (Field[CodeAt] >> Addr) & 1 : 0); break;
    default: break;
  }
}

}  // namespace

extern const TDriverDescriptor HOLVEXDriver = {"HOLVEX", "THOLVEXDevice", "HOLVEX", 1, CreateDevice<THOLVEXDevice>};

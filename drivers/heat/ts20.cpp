// TS20 — TSRV-020 heat meters: up to eight meters on one line, each a Modbus slave of its own
// (Modbus RTU, or ASCII with USEASCII).
// Line: serial 8N1 at SPEED, behind the converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); first period 10 s.
// Channels: Addr low byte = meter index, high byte H: 0xFF the meter's clock; bit 7 clear: channel
//   c (bits 4 .. 6, 0 .. 6; channel 0 is no measuring channel, its values are 0) value q (bits
//   0 .. 3, 0 .. 4: density, enthalpy, temperature, pressure, charge); bit 7 set: heat system s
//   (bits 4 .. 6, 0 .. 2) value k (bits 0 .. 3, 0 .. 5: the energies W1 .. W3, the powers 1 .. 3);
//   dtFloat or dtDouble. dtLong: the state of measuring point p (bit 7 clear, bits 4 .. 6) or of
//   heat system s (bit 7 set).
// Parameters: DEV0 .. DEV7 (required: slave addresses; 0 or a missing one ends the list), PERIOD
//   (10: minutes for one round), RETRY (3: attempts per request), SPEED (19200: 2400, 4800, 9600 or
//   19200, taken when the line is first set up); and the keys of the Modbus base.
//
// Every poll reads one meter whole: the five values of its measuring
// channels 1 .. 6, the powers and energies of its three heat systems (each
// energy the sum of two parts), the state words of the systems and of the
// measuring points and its clock (Unix seconds); 32-bit values come high
// word first. One round over the meters takes PERIOD minutes once the first
// round is done (10 s per meter until then).
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/modbus_device.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"

namespace {

// The registers of a meter's blocks, read in this order.
constexpr char kChannelValuesReg[] = "349179";  // channels 1 .. 6, five floats each
constexpr char kPowersReg[] = "349153";         // the powers of the three systems
constexpr char kEnergiesReg[] = "449153";       // the energies of the three systems, two parts each
constexpr char kSystemStatesReg[] = "316385";   // the state words of the systems
constexpr char kPointStatesReg[] = "300001";    // the state words of the measuring points
constexpr char kClockReg[] = "432771";          // the clock, Unix seconds

const char* const kQuantities[5] = {"Density", "Enthalp", "Temperature", "Pressure", "Charge"};
const char* const kSystemValues[6] = {"EnergyW1", "EnergyW2", "EnergyW3", "Power1", "Power2", "Power3"};

// The blocks of a meter's poll, as bits of TTS20Meter.Read.
enum : uint8_t {
  kReadChannels = 1,      // a
  kReadSystems = 2,       // b and c: the powers and the energies
  kReadSystemStates = 4,  // d
  kReadPointStates = 8,   // e
  kReadClock = 16,        // f
};

struct TTS20Meter : TMeterState {
  std::array<float, 35> ChannelValues{};  // channel c (1 .. 6), quantity q at c x 5 + q
  std::array<double, 18> SystemValues{};  // system s, value k at s x 6 + k
  std::array<uint16_t, 3> SystemStates{};
  std::array<uint16_t, 7> PointStates{};
  uint8_t Read = 0;  // the blocks an answer of the meter has given
};

class TTS20Device : public TMeterListDevice<TModBusDevice, TTS20Meter> {
 public:
  TTS20Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    ModeFailText.clear();
    ReadyOnErrorWithoutMeters = true;
  }

  void ReadParameters() override {
    TModBusDevice::ReadParameters();
    TMeterListRule rule;
    rule.Stem = "DEV";
    rule.MaxMeters = 8;
    rule.Mask = 0xFF;
    rule.ZeroTaken = false;
    rule.HasDefault = false;
    rule.NoKeysText = "ERROR: Invalid DEVICE.INI file, address TSRV020 not present !!!";
    SetMeters(ReadMeterList(*this, rule));
    DebugLog("Count of TSRV020:" + IntToStr(static_cast<int64_t>(Meters.size())));
    GetParamPeriod(CyclePeriod, 10);
    int32_t retry = 3;
    GetParamBounded("RETRY", retry, 3, kMaxRetries);
    SetRetryCount(retry);
    DebugLog("Count of retry requests: " + IntToStr(retry));
  }

  void DoIO() override {
    TMeterListDevice::DoIO();
    if (ModeSet && Meters.empty()) SetState(stFailure);
  }

  // The state of a channel is the device's (the meters' states only make
  // their channels ready); but a value no answer of its meter has given yet
  // (its polls failed at or before its block), and the state channel and
  // the values of channel 0 of a meter that never answered, show the
  // meter's failure, not the Ok another meter's answer gave the device.
  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    const TTS20Meter* m = MeterOfChannel(Addr);
    if (State == stError || m == nullptr) return State;
    const uint8_t block = BlockOf(DType, Addr);
    const bool unread = block != 0 ? (m->Read & block) == 0 : m->Read == 0;
    if (unread && m->State != stWaiting) return m->State == stOk ? stFailure : m->State;
    return State;
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtLong ? 4 : TMeterListDevice::GetDataSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const TTS20Meter* m = MeterOfChannel(Addr);
    if (m == nullptr) return;
    const uint32_t h = ValueOfChannel(Addr);
    const uint32_t group = h >> 4 & 7, item = h & 0x0F;
    const bool system = (h & 0x80) != 0;
    if (DType == dtLong) {
      if (!system && group <= 6) PutChannelInt(Buf, DType, m->PointStates[group]);
      if (system && group <= 2) PutChannelInt(Buf, DType, m->SystemStates[group]);
      return;
    }
    if (DType != dtFloat && DType != dtDouble) return;
    if (h == 0xFF)
      PutChannelValue(Buf, DType, m->DeviceTime);
    else if (!system && group <= 6 && item <= 4)
      PutChannelValue(Buf, DType, m->ChannelValues[group * 5 + item]);
    else if (system && group <= 2 && item <= 5)
      PutChannelValue(Buf, DType, m->SystemValues[group * 6 + item]);
  }

 protected:
  // The point and system states, values and the clock a meter has.
  bool Serves(uint8_t DType, uint16_t Addr) override {
    const uint32_t h = ValueOfChannel(Addr);
    const uint32_t group = h >> 4 & 7, item = h & 0x0F;
    const bool system = (h & 0x80) != 0;
    if (DType == dtLong) return system ? group <= 2 : group <= 6;
    if (DType != dtFloat && DType != dtDouble) return true;  // no value: the state
    // channel 0 is no measuring channel: its values are 0, whatever the
    // meter answers
    return h == 0xFF || (system ? group <= 2 && item <= 5 : group <= 6 && item <= 4);
  }

  bool SetLineMode() override {
    const TSpeedParam speed =
        SpeedFromParam(*this, 19200, {2400, 4800, 9600, 19200}, 19200, "ERROR: Not supported transfer rate !");
    DebugLog("Use transfer rate: " + speed.Text + " bps");
    ModeSet = SetMode(speed.Code, 8, 1);
    if (!ModeSet) DebugLog("Can`t set mode of NYLD");
    return ModeSet;
  }

  // The Modbus base does not look at an answer's slave address, so no
  // answer names its meter, and the line is told of no units
  // (SetAnswerUnit): one meter's late answer may pass for another's, and
  // puts every meter's answers in doubt.
  TMeterOutcome PollMeter(TTS20Meter& M) override {
    SetSlaveAddress(static_cast<uint8_t>(M.Address));
    ReadMeter(M);
    switch (LastError) {
      case 0:
        SetState(stOk);
        M.State = stOk;
        break;
      case erNotSent: SetState(stError); break;
      default: M.State = stFailure; SetState(stFailure);
    }
    return TMeterOutcome::Kept;
  }

  void RoundDone() override { DebugLog("Set interval"); }

 private:
  // The block that gives the value of a channel (0: none, a channel of a
  // type without a value, or of channel 0, whose values no block gives).
  static uint8_t BlockOf(uint8_t DType, uint16_t Addr) {
    const uint32_t h = ValueOfChannel(Addr);
    const bool system = (h & 0x80) != 0;
    if (DType == dtLong) return system ? kReadSystemStates : kReadPointStates;
    if (DType != dtFloat && DType != dtDouble) return 0;
    if (h == 0xFF) return kReadClock;
    if (!system && (h >> 4 & 7) == 0) return 0;
    return system ? kReadSystems : kReadChannels;
  }

  // Words registers from Spec into a reader over their bytes; false when
  // the read failed.
  bool ReadBlock(const char* Spec, uint16_t Words) {
    Block.assign(2 * static_cast<size_t>(Words), 0);
    return ReadRegisters(Block.data(), Spec, Words);
  }
  // Count 32-bit values (2 x Count registers, the high word first) from
  // Spec; empty when the read failed.
  std::vector<uint32_t> ReadLongs(const char* Spec, uint16_t Count) {
    if (!ReadBlock(Spec, static_cast<uint16_t>(2 * Count))) return {};
    TByteReader r(Block.data(), Block.size());
    std::vector<uint32_t> v(Count);
    for (uint32_t& x : v) x = r.U32BE();
    return v;
  }
  std::vector<float> ReadFloats(const char* Spec, uint16_t Count) {
    if (!ReadBlock(Spec, static_cast<uint16_t>(2 * Count))) return {};
    TByteReader r(Block.data(), Block.size());
    std::vector<float> v(Count);
    for (float& x : v) x = r.F32BE();
    return v;
  }
  std::vector<uint16_t> ReadWords(const char* Spec, uint16_t Count) {
    if (!ReadBlock(Spec, Count)) return {};
    TByteReader r(Block.data(), Block.size());
    std::vector<uint16_t> v(Count);
    for (uint16_t& x : v) x = r.U16BE();
    return v;
  }
  // The read failed: its line with LastError; false.
  bool Failed(const std::string& Text) {
    DebugLog(Text + IntToStr(LastError));
    return false;
  }

  // Blocks a to f in order; the first failure ends the meter's poll and
  // leaves its reason in LastError.
  bool ReadMeter(TTS20Meter& M) {
    DebugLog("Reading data from channel 1-6...");
    const std::vector<float> channels = ReadFloats(kChannelValuesReg, 30);
    if (channels.empty()) return Failed("Error reading data from chanel: ");
    for (size_t i = 0; i < channels.size(); ++i) M.ChannelValues[5 + i] = channels[i];
    M.Read |= kReadChannels;
    DebugLog("Data from channel 1..6 reading succeful");
    for (int c = 1; c <= 6; ++c)
      for (int q = 0; q < 5; ++q)
        DebugLog("Channel " + IntToStr(c) + " " + kQuantities[q] + "= " + FloatToStr(M.ChannelValues[c * 5 + q]));

    DebugLog("Reading data from array of power...");
    const std::vector<float> p = ReadFloats(kPowersReg, 9);
    if (p.empty()) return Failed("Error reading data from array of power: ");
    DebugLog("Data from array of powers succeful");

    DebugLog("Reading data from array of energy...");
    const std::vector<float> e = ReadFloats(kEnergiesReg, 18);
    if (e.empty()) return Failed("Error reading data from array of energy: ");
    DebugLog("Data from array of energy succeful");
    for (size_t s = 0; s < 3; ++s) {
      for (size_t k = 0; k < 3; ++k) {
        M.SystemValues[s * 6 + k] = static_cast<double>(e[s * 6 + k]) + e[s * 6 + k + 3];
        M.SystemValues[s * 6 + 3 + k] = p[s * 3 + k];
      }
      for (size_t k = 0; k < 6; ++k)
        DebugLog("TS " + IntToStr(static_cast<int64_t>(s + 1)) + " " + kSystemValues[k] + "= " +
                 FloatToStr(M.SystemValues[s * 6 + k]));
    }
    M.Read |= kReadSystems;

    DebugLog("Reading data from teplosys sost...");
    const std::vector<uint16_t> systems = ReadWords(kSystemStatesReg, 3);
    if (systems.empty()) return Failed("Error reading teplosys sost: ");
    DebugLog("Ok");
    for (size_t i = 0; i < 3; ++i) {
      M.SystemStates[i] = systems[i];
      DebugLog("Teplosys " + IntToStr(static_cast<int64_t>(i)) + ": " + IntToStr(systems[i]));
    }
    M.Read |= kReadSystemStates;

    DebugLog("Reading data from points sost...");
    const std::vector<uint16_t> points = ReadWords(kPointStatesReg, 7);
    if (points.empty()) return Failed("Error reading channel sost: ");
    DebugLog("Ok");
    for (size_t i = 0; i < 7; ++i) {
      M.PointStates[i] = points[i] & 0xFF;
      DebugLog("Point " + IntToStr(static_cast<int64_t>(i)) + ": " + IntToStr(M.PointStates[i]));
    }
    M.Read |= kReadPointStates;

    DebugLog("Reading internal date and time...");
    const std::vector<uint32_t> clock = ReadLongs(kClockReg, 1);
    if (clock.empty()) return Failed("Error reading date and time: ");
    M.DeviceTime = UnixToDateTime(clock[0]);
    M.Read |= kReadClock;
    DebugLog("Ok");
    LastError = 0;
    return true;
  }

  bool ModeSet = false;
  std::vector<uint8_t> Block;  // the data of the last register read
};

}  // namespace

extern const TDriverDescriptor TS20Driver = {"TS20", "TTS20Device", "TS20", 10, CreateDevice<TTS20Device>};

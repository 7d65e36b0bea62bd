// DAVR — radio metering of apartments: ZIK-E receivers on the bus collect the frames of the radio
// blocks in the rooms (up to four counters, temperatures, status bits, a valve).
// Line: the HUX bus ([HUX]): receiver n at ADDR<n> (by default the device's bus address + n);
//   polled every second.
// Channels (room[value]): dtLong, dtDouble 0..3 the counters, 4, 5 the extra values, 6 tenths
//   value, 7 temperature; dtTemperature 0 T1, 1 T2; dtKD 0..3 the counters' line faults, 4..10
//   status bits; dtKey the valve. dtOD (receiver[bit]): receiver status bits.
// Parameters: DEVICECOUNT (1: receivers), ADDR<n> (device address + n), SERNUM<n> (none: the block
//   of room n; the list ends at the first missing), PASSWORD<n> and DEFAULTPASSWORD (00000000),
//   SNUM<n> (empty: name of room n), KCNT (0.01), SILENCETIME (2.1: hours), CHECKNAMUR (1),
//   CHECKTAMPER (1), USEATTR (0), SNUM<n>.<k> and TYPE<n>.<k> (empty), SAVEUROOM (0), SERVICEWTIME,
//   RETRYATTEMPT, DATAPERIOD, SERVICEPERIOD (the blocks' own), USEFASTHUX (1 on a framed bus port,
//   else 0).
//
// This file: the receivers as sub-devices, their set-up and measurements,
// the emptying of each reception buffer at every poll, the radio frames of
// the blocks (types 1 "ДАВ-Р", 2 "Лувем-ЭК", 3 "ЖМДК 047-05"), their checks,
// and the frames the daemon sends back: the configuration write and the
// valve command (EPROM frames) and the end of a session (END frames). The
// room model, channels, room files and room tables are in davr_rooms.cpp.
#include "drivers/metering/davr.h"

#include <algorithm>
#include <utility>

#include "core/support/logger.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "platform/rtl/format.h"
#include "platform/rtl/random.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

// Radio frame layout (offsets from the length byte).
constexpr int TypeAt = 1, IDAt = 2, SeqAt = 5, RandomAt = 6, CheckAt = 8, PayloadAt = 10;
// The shortest frame that carries a type and an ID: length, type, ID, CRC.
constexpr uint8_t MinFrame = 6;
constexpr uint8_t EpromFrame = 0x45, EndFrame = 0xFF;
// Block memory the daemon writes: the valve command and the configuration.
constexpr uint8_t ValveAdr = 0x0F, ConfigAdr = 0x19;
constexpr uint8_t ValveOn = 0x00, ValveOff = 0x5A;

// The authentication word generator the blocks share: two tap bits of each
// register feed it, four bits of each register give an output byte.
constexpr int TapA1 = 30, TapA2 = 19, TapB1 = 29, TapB2 = 13;
constexpr int OutA[4] = {3, 11, 17, 26};
constexpr int OutB[4] = {5, 14, 22, 28};

uint32_t Bit(uint32_t R, int N) { return (R >> N) & 1u; }

uint32_t U32At(const uint8_t* P) {
  return P[0] | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16) |
         (static_cast<uint32_t>(P[3]) << 24);
}

uint32_t UInt24LE(const uint8_t* P) {
  return P[0] | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16);
}

uint16_t U16At(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

// P[1] .. P[5] as ten packed BCD digits, P[5] the most significant pair.
uint32_t BCD10ToInt(const uint8_t* P) {
  uint64_t v = 0;
  for (int i = 5; i >= 1; --i) v = v * 100 + (P[i] >> 4) * 10 + (P[i] & 0x0F);
  return static_cast<uint32_t>(v);
}

// The bytes a frame of this type must have (through its CRC byte).
uint8_t NeededLength(const uint8_t* Frame) {
  switch (Frame[TypeAt]) {
    case '1':
    case '2':
    case 'T':
    case '5':
    case 'S': return 20;
    case '3':
    case '4': return 22;
    case 'G': return Frame[SeqAt] > 2 ? 26 : 20;
    case 'g': return 26;
    case '+': return 7;
    default: return MinFrame;
  }
}

}  // namespace

// ---- receivers ----------------------------------------------------------

std::string TDeviceObject::GetColumnText(int32_t Col) {
  switch (Col) {
    case 0: return IntToStr(Number + 1);
    case 1: return ZAMIndex == 0 ? IntToStr(Address) : StrFmt("%u[%u]", ZAMIndex, Address);
    case 2: return StrFmt("%d.%d", Version >> 8, Version & 0xFF);
    case 3: return StateText();
    case 4: return Vcc == 0 ? "n/a" : StrFmt("%.1f", Vcc);
    case 5: return StrFmt("%u/%u", ExchangeCount, ErrorCount);
    case 6: return StrFmt("%u/%u/%u", PacketCount, CrcErrorCount, OverflowCount);
    case 7: return StrFmt("%.1f", Noise.Dbm(2));
    case 8: return StrFmt("0x%.2x", RFStatus);
    default: return "";
  }
}

TDAVRDevice::TDAVRDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : TZIKE(Port, Address, ID) {
  DefaultKey = KeyFromText(DefaultKeyText);
  for (const char* h : {"№", "Адрес", "Версия", "Состояние", "Vcc", "Обменов/ошибок",
                        "Пакетов: всего/ошибок CRC/переполнений", "Шум (dB)", "RF_Status"})
    SubDeviceHeadings.push_back(Win1251(h));
}

TDeviceObject* TDAVRDevice::ReceiverByIndex(int32_t I) const {
  return I >= 0 && I < ReceiverCount() ? static_cast<TDeviceObject*>(SubDevices[I].get()) : nullptr;
}

TDeviceObject& TDAVRDevice::Receiver() { return *ReceiverByIndex(CurrentReceiver); }

int32_t TDAVRDevice::GetZAMIndex() {
  const TDeviceObject* r = ReceiverByIndex(CurrentReceiver);
  return r != nullptr ? r->ZAMIndex : 0;
}

uint8_t TDAVRDevice::GetTransferAddress() {
  const TDeviceObject* r = ReceiverByIndex(CurrentReceiver);
  return r != nullptr ? r->Address : HUXAddress;
}

void TDAVRDevice::LogReceiver(const std::string& Msg) {
  const TDeviceObject* r = ReceiverByIndex(CurrentReceiver);
  DebugLog(StrFmt("%d[%d]%s", r ? r->ZAMIndex : 0, r ? r->Address : HUXAddress, Msg.c_str()));
}

// ---- parameters ---------------------------------------------------------

TRoomKey TDAVRDevice::KeyFromText(const std::string& S) {
  TRoomKey key;
  key.fill(' ');
  std::copy_n(S.begin(), std::min<size_t>(S.size(), key.size()), key.begin());
  return key;
}

void TDAVRDevice::ReadParameters() {
  TZIKE::ReadParameters();
  bool b;
  GetParamBool("CHECKTAMPER", b, true);
  GetParamBool("CHECKNAMUR", CheckNamur, true);
  double kcnt;
  GetParamFloat("KCNT", kcnt, 0.01);
  int32_t count;
  GetParamInt("DEVICECOUNT", count, 1, {.Min = 1, .Max = kMaxReceivers, .AboveTakesMax = true});
  GetParamBool("USEATTR", UseAttr, false);
  GetParamBool("SAVEUROOM", SaveURoom, false);
  GetParamFloat("SILENCETIME", SilenceTime, 2.1, {.Min = 0});
  // The key of the blocks given no PASSWORDn; a secret, never logged.
  std::string text;
  GetParamStr("DEFAULTPASSWORD", text, DefaultKeyText);
  DefaultKey = KeyFromText(text);

  SubDevices.clear();
  for (int32_t n = 0; n < count; ++n) {
    // low 16 bits the bus address, high 16 bits the bus port: a byte each
    const std::string key = "ADDR" + IntToStr(n);
    uint32_t a;
    GetParamDWord(key, a, HUXAddress + static_cast<uint32_t>(n), {}, 0x00FF00FF);
    const uint32_t used = a & 0x00FF00FF;
    auto r = std::make_unique<TDeviceObject>();
    r->Address = static_cast<uint8_t>(used);
    r->ZAMIndex = static_cast<uint8_t>(used >> 16);
    r->Number = n;
    DebugLog(StrFmt("ZIK-E number %d: address=%u, ZAMIndex=%u", n + 1, a & 0xFFFF, a >> 16));
    SubDevices.push_back(std::move(r));
  }

  Rooms.Items.clear();
  for (int32_t n = 0;; ++n) {
    const std::string sn = IntToStr(n);
    uint32_t serial;
    const std::string key = "SERNUM" + sn;
    if (!GetParamDWord(key, serial, 0, {.Instead = "the list of rooms ends before it"})) break;
    // the digits before the last five the ID's high byte, the last five its
    // low word; a serial number neither holds is cut to the 24 bits, and the
    // room takes the number the cut ID shows (the warning line of a number
    // the reader took as written)
    const uint64_t high = serial / 100000, low = serial % 100000;
    const int32_t id = static_cast<int32_t>((high * 65536 + low) & 0xFFFFFF);
    if (static_cast<uint64_t>(id >> 16) * 100000 + static_cast<uint64_t>(id & 0xFFFF) != serial &&
        FindParameter(key)->Value.AsFloat() == serial)
      Log(LOG_WARNING, DeviceID + "[" + GetAddressText() + "] " + key + " " + IntToStr(int64_t{serial}) +
                           " is out of range, " + FormatSerialNumber(id) + " used");
    if (Rooms.FindByID(id) != nullptr) {
      DebugLog(StrFmt("WARNING: duplicated value SERNUM: %s, ignored", FormatSerialNumber(id).c_str()));
      continue;
    }
    Rooms.Items.push_back(std::make_unique<TRoomObject>(*this, id));
    TRoomObject& room = *Rooms.Items.back();
    if (GetParamStr("PASSWORD" + sn, text, "")) room.Key = KeyFromText(text);
    GetParamStr("SNUM" + sn, room.Name, "");
    room.Name = room.Name.substr(0, 32);
    for (int k = 0; k < 4; ++k) {
      TCounter& c = *room.Counters[k];
      c.Scale = kcnt;
      if (!UseAttr) continue;
      const std::string sk = sn + "." + IntToStr(k);
      std::string serialText;
      if (!GetParamStr("SNUM" + sk, serialText, "")) continue;
      if (Rooms.SerialTextExists(serialText)) {
        DebugLog(StrFmt("WARNING: duplicated value SNUM: '%s', ignored", serialText.c_str()));
        continue;
      }
      c.SerialText = serialText;
      GetParamStr("TYPE" + sk, c.TypeText, "");
    }
  }

  // Block settings: bytes of the block's configuration, the data period a
  // word of half its value; -1 (a data period of -3 .. -2) leaves the
  // block's own setting. Any other value is kept as written (the block,
  // whose byte never equals one beyond a byte, is configured at every
  // service frame) and the block carries its low byte or word.
  for (const auto& [name, field] : {std::pair<const char*, int32_t*>{"SERVICEWTIME", &ServiceWaitTime},
                                    {"RETRYATTEMPT", &RetryAttempt},
                                    {"SERVICEPERIOD", &ServicePeriod}}) {
    if (GetParamInt(name, *field, *field) && *field != -1) ParamLowBits(name, static_cast<uint32_t>(*field), 0xFF);
  }
  int32_t v;
  if (GetParamInt("DATAPERIOD", v, 0)) {
    DataPeriod = v / 2;
    if (DataPeriod != -1) ParamLowBits("DATAPERIOD", static_cast<uint32_t>(DataPeriod), 0xFFFF);
  }
  CreateReaders(4 * static_cast<int32_t>(Rooms.Items.size()));
}

// ---- poll ---------------------------------------------------------------

void TDAVRDevice::DoIO() {
  TZIKE::DoIO();
  bool anyServed = false;
  for (CurrentReceiver = 0; CurrentReceiver < ReceiverCount(); ++CurrentReceiver) {
    TDeviceObject& r = Receiver();
    try {
      ServeReceiver(r);
      anyServed = true;
    } catch (const std::exception& e) {
      LogReceiver(e.what());
      ++r.ErrorCount;
      r.State = stError;
    }
  }
  SaveRoomFiles();
  DebugLog(StrFmt("end of exchange, total of devices:%d", ReceiverCount()));
  // the device fails only when none of its receivers could be served
  SetState(anyServed ? stOk : stError);
  SetInform("zike", SubDeviceStatesText());
}

void TDAVRDevice::InitReceiver(TDeviceObject& R) {
  uint8_t a1, a2;
  if (!Exchange(0, VersionCmd, a1, a2)) throw Exception("can't read version");
  R.Version = static_cast<uint16_t>(a1 + 256 * a2);
  const uint8_t minor = a1, major = a2;
  if (!Exchange(0, FloorModeCmd, a1, a2)) throw Exception("can't set mode of floor device");
  if (!Exchange(0, EvenOrderCmd, a1, a2)) throw Exception("can't set even order");
  if ((a1 & TransceiverReady) == 0) {
    LogReceiver("try initialize TRC101");
    if (!SetTransferMode(true)) throw Exception("can't initialize TRC101");
  }
  R.NeedInit = false;
  LogReceiver(StrFmt("version: %u.%u", major, minor));
}

void TDAVRDevice::ReadMeasurements(TDeviceObject& R) {
  uint8_t a1, a2;
  if (Exchange(0, MeasureCmd, a1, a2)) {
    R.Vcc = a2 == 0xFF ? 0.0f : static_cast<float>(a2 / 8.4 + 2.0);
  } else {
    R.Vcc = 0;
    LogReceiver("can't read vcc");
  }
  if (Exchange(1, MeasureCmd, a1, a2)) R.Noise.Add(static_cast<uint8_t>(((a2 * 256 + a1) >> 7) & 0xFF), 0);
}

void TDAVRDevice::ServeReceiver(TDeviceObject& R) {
  ++R.ExchangeCount;
  if (R.NeedInit) InitReceiver(R);
  if (R.ExchangeCount % 16 == 1) ReadMeasurements(R);
  TReceptionPass pass;
  pass.Log = [this](const std::string& Line) { LogReceiver(Line); };
  pass.Status = [&R](uint8_t Status) { R.RFStatus = Status; };
  pass.Take = [this](const TReceptionBlock& Block) {
    try {
      HandleFrame(Block.data() + 2, Block[2], Block[1]);
    } catch (const RoomException& e) {
      LogReceiver(e.Message());
    }
  };
  if (const char* failure = ReadReception(pass)) throw Exception(failure);
  if (R.RFStatus & (BufferOverflow | CrcAccepted)) {
    if (R.RFStatus & BufferOverflow) {
      ++R.OverflowCount;
      LogReceiver("WARNING: overflow buffer of receiver !");
    }
    if (R.RFStatus & CrcAccepted) {
      ++R.CrcErrorCount;
      LogReceiver("WARNING: packet with a wrong CRC is accepted !");
    }
    SetTransferMode(false);
  }
  R.State = stOk;
}

// ---- received frames ----------------------------------------------------

void TDAVRDevice::HandleFrame(const uint8_t* Frame, uint8_t Len, uint8_t Level) {
  if (CRC8(Frame, Len) != 0) throw RoomException("received packet with wrong CRC value");
  ++Receiver().PacketCount;
  if (Len < MinFrame || Len < NeededLength(Frame)) throw RoomException("received packet is too short");
  const int32_t id = static_cast<int32_t>(UInt24LE(Frame + IDAt));
  const uint8_t type = Frame[TypeAt];
  const std::string dbm = StrFmt("%.1f", RadioLevelToDbm(Level));
  switch (type) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case 'G':
    case 'T': {
      LogReceiver(StrFmt("receive data packet: id:%s ib:'%c' rx_power:%sdB", FormatSerialNumber(id).c_str(), type,
                         dbm.c_str()));
      TRoomObject& room = RoomForPacket(id, Frame, Level);
      CheckFrame(Frame, room, Len - 2);
      room.Version = Frame[SeqAt];
      DataFrame(Frame, Len, room);
      break;
    }
    case 'S': {
      LogReceiver(StrFmt("receive service packet: id:%s rx_power:%sdB", FormatSerialNumber(id).c_str(), dbm.c_str()));
      TRoomObject& room = RoomForPacket(id, Frame, Level);
      CheckFrame(Frame, room, 18);
      ServiceFrame(Frame, room, id);
      break;
    }
    case 'g': {
      LogReceiver(StrFmt("receive calibrating packet: id:%s ib:'%c' rx_power:%sdB", FormatSerialNumber(id).c_str(),
                         type, dbm.c_str()));
      TRoomObject& room = RoomForPacket(id, Frame, Level);
      CheckFrame(Frame, room, Len - 2);
      room.Version = Frame[SeqAt];
      CalibrationFrame(Frame, room, id);
      break;
    }
    case '+': {
      LogReceiver(StrFmt("receive OK packet: ID:%s rx_power:%sdB", FormatSerialNumber(id).c_str(), dbm.c_str()));
      TRoomObject& room = RoomForPacket(id, Frame, Level);
      if (room.GetTxState() == TTxState::WaitOk && room.TxSeq == Frame[SeqAt]) {
        if (room.Valve.Pending()) room.Valve.Actual = room.Valve.Wanted;
        SendEnd(id);
        room.SetTxState(TTxState::Idle);
      }
      break;
    }
    case 'E': LogReceiver("packet EPROM received"); break;
    case 'F': LogReceiver("packet FLASH received"); break;
    case EndFrame: LogReceiver("packet END received"); break;
    default: LogReceiver(StrFmt("unknown packet received, Ib:%c", type)); break;
  }
}

TRoomObject& TDAVRDevice::RoomForPacket(int32_t ID, const uint8_t* Frame, uint8_t Level) {
  TRoomObject* room = Rooms.FindByID(ID);
  if (room == nullptr) {
    UnknownRooms.Register(ID, Frame[TypeAt], Level, CurrentReceiver);
    throw RoomException("unknown apartament");
  }
  room->Reception.Add(Level, CurrentReceiver);
  RoomsChanged = true;
  return *room;
}

void TDAVRDevice::CheckFrame(const uint8_t* Frame, TRoomObject& Room, int32_t Last) {
  if (FrameCheck(Frame, Room, Last) != U16At(Frame + CheckAt)) throw RoomException("incorrect result of packet check");
}

void TDAVRDevice::DataFrame(const uint8_t* F, uint8_t Len, TRoomObject& Room) {
  (void)Len;
  TCounter& c0 = *Room.Counters[0];
  switch (F[TypeAt]) {
    case '1':
    case '2':
    case '3':
    case '4': {
      const int first = F[TypeAt] == '1' || F[TypeAt] == '3' ? 0 : 2;
      Room.ApplyStatus(F[18]);
      Room.Counters[first]->SetKind(1);
      Room.Counters[first + 1]->SetKind(1);
      Room.Counters[first]->Update(U32At(F + PayloadAt));
      Room.Counters[first + 1]->Update(U32At(F + 14));
      if (F[TypeAt] == '3' || F[TypeAt] == '4') Room.SetTemperatures(F[19], F[20], false);
      break;
    }
    case 'T':
      Room.ApplyStatus(F[18]);
      Room.SetTemperatures(F[10], F[11], false);
      break;
    case 'G':
      Room.ApplyStatusAlt(F[18]);
      c0.SetKind(2);
      c0.Update(10 * U32At(F + PayloadAt) + F[14]);
      Room.SetTemperatures(F[15], TRoomObject::NoValue, (F[18] & 0x10) != 0);
      Room.TenthsValue = F[16];
      if (F[SeqAt] > 2) {
        c0.Extra1 = static_cast<int32_t>(UInt24LE(F + 19));
        c0.Extra2 = static_cast<int32_t>(UInt24LE(F + 22));
      }
      break;
    case '5':
      Room.ApplyStatusAlt(F[18]);
      c0.SetKind(3);
      if (F[PayloadAt] == 0x0B) {
        c0.Update(BCD10ToInt(F + 12));
        Room.TenthsValue = F[11];
        Room.NoReading = false;
      } else {
        Room.NoReading = true;
      }
      break;
  }
}

void TDAVRDevice::ServiceFrame(const uint8_t* F, TRoomObject& Room, int32_t ID) {
  if (F[17] == 2)
    Room.ApplyStatusAlt(F[18]);
  else
    Room.ApplyStatus(F[18]);
  if (Room.GetTxState() != TTxState::Idle) {
    LogReceiver("service packet ignored");
    return;
  }
  const uint16_t period = U16At(F + 12);
  const bool needConfig = (ServiceWaitTime != -1 && ServiceWaitTime != F[10]) ||
                          (RetryAttempt != -1 && RetryAttempt != F[11]) || (DataPeriod != -1 && DataPeriod != period) ||
                          (ServicePeriod != -1 && ServicePeriod != F[15]);
  if (Room.Valve.Pending()) {
    SendValveCommand(Room);  // first; the configuration waits for a later service frame
  } else if (needConfig) {
    const uint16_t w = DataPeriod != -1 ? static_cast<uint16_t>(DataPeriod) : period;
    const uint8_t lo = static_cast<uint8_t>(w & 0xFF), hi = static_cast<uint8_t>(w >> 8);
    const uint8_t config[8] = {static_cast<uint8_t>(ServiceWaitTime != -1 ? ServiceWaitTime : F[10]),
                               static_cast<uint8_t>(RetryAttempt != -1 ? RetryAttempt : F[11]),
                               lo,
                               static_cast<uint8_t>(~lo),
                               hi,
                               static_cast<uint8_t>(~hi),
                               F[14],
                               static_cast<uint8_t>(ServicePeriod != -1 ? ServicePeriod : F[15])};
    SendEprom(Room, ConfigAdr, config, sizeof config);
  } else {
    SendEnd(ID);
    Room.SetTxState(TTxState::EndSent);
  }
}

void TDAVRDevice::CalibrationFrame(const uint8_t* F, TRoomObject& Room, int32_t ID) {
  TCounter& c0 = *Room.Counters[0];
  c0.SetKind(2);
  if (c0.HasTime())
    c0.Update(10 * U32At(F + PayloadAt) + F[15]);
  else
    LogReceiver("data from calibrating packet ignored");
  Room.SetTemperatures(F[20], TRoomObject::NoValue, (F[24] & 0x10) != 0);
  if (Room.GetTxState() != TTxState::Idle) {
    LogReceiver("calibrating packet ignored");
  } else if (Room.Valve.Pending()) {
    SendValveCommand(Room);
  } else {
    SendEnd(ID);
    Room.SetTxState(TTxState::EndSent);
    Room.ApplyStatusAlt(F[24]);
  }
}

// ---- frames sent --------------------------------------------------------

void TDAVRDevice::SendValveCommand(TRoomObject& Room) {
  const uint8_t data = Room.Valve.Wanted ? ValveOn : ValveOff;
  SendEprom(Room, ValveAdr, &data, 1);
}

void TDAVRDevice::SendEnd(int32_t ID) {
  uint8_t f[6] = {6, EndFrame, static_cast<uint8_t>(ID), static_cast<uint8_t>(ID >> 8), static_cast<uint8_t>(ID >> 16)};
  f[5] = CRC8(f, 5);
  if (!WriteBlock(f, sizeof f)) throw RoomException("can't send END packet");
  LogReceiver("send END packet to " + FormatSerialNumber(ID));
}

void TDAVRDevice::SendEprom(TRoomObject& Room, uint8_t Adr, const uint8_t* Data, uint8_t Len) {
  uint8_t f[64] = {};
  const uint8_t l = static_cast<uint8_t>(Len + 13);
  f[0] = l;
  f[TypeAt] = EpromFrame;
  f[IDAt] = static_cast<uint8_t>(Room.ID);
  f[IDAt + 1] = static_cast<uint8_t>(Room.ID >> 8);
  f[IDAt + 2] = static_cast<uint8_t>(Room.ID >> 16);
  f[SeqAt] = Room.NextTxSeq();
  const auto rnd = static_cast<uint16_t>(Random(32768));
  f[RandomAt] = static_cast<uint8_t>(rnd);
  f[RandomAt + 1] = static_cast<uint8_t>(rnd >> 8);
  f[PayloadAt] = Adr;
  f[PayloadAt + 1] = Len;
  std::copy_n(Data, Len, f + 12);
  const uint16_t check = FrameCheck(f, Room, Len + 11);
  f[CheckAt] = static_cast<uint8_t>(check);
  f[CheckAt + 1] = static_cast<uint8_t>(check >> 8);
  f[l - 1] = CRC8(f, l - 1);
  if (!WriteBlock(f, l)) throw RoomException("can't send EPROM packet");
  LogReceiver(StrFmt("send EPROM packet to %s: Adr=%d Len=%d Data=%.2x", Room.IDText().c_str(), Adr, Len, Data[0]));
  Room.SetTxState(TTxState::WaitOk);
}

// ---- authentication word ------------------------------------------------

void TDAVRDevice::ClockCheck() {
  const uint32_t a = Bit(CheckRegA, TapA1) ^ Bit(CheckRegA, TapA2);
  const uint32_t b = Bit(CheckRegB, TapB1) ^ Bit(CheckRegB, TapB2);
  CheckRegA = (CheckRegA << 1) | Bit(CheckRegB, 31);
  CheckRegB = (((CheckRegB << 1) | b) & 0x7FFFFFFFu) | (a << 31);
}

uint8_t TDAVRDevice::CheckOutput() const {
  uint8_t out = 0;
  for (int i = 0; i < 4; ++i) {
    out |= static_cast<uint8_t>(Bit(CheckRegA, OutA[i]) << i);
    out |= static_cast<uint8_t>(Bit(CheckRegB, OutB[i]) << (i + 4));
  }
  return out;
}

uint16_t TDAVRDevice::FrameCheck(const uint8_t* Frame, const TRoomObject& Room, int32_t Last) {
  CheckRegA = U32At(Room.Key.data());
  CheckRegB = U32At(Room.Key.data() + 4);
  uint8_t out[2] = {0, 0};
  for (uint8_t& o : out)
    for (int32_t i = IDAt; i <= Last; ++i) {
      if (i == CheckAt || i == CheckAt + 1) continue;
      const int clocks = Frame[i] == 0 ? 255 : Frame[i];
      for (int n = 0; n < clocks; ++n) ClockCheck();
      o = CheckOutput();
    }
  return static_cast<uint16_t>(out[0] | (out[1] << 8));
}

extern const TDriverDescriptor DAVRDriver = {"DAVR", "TDAVRDevice", "DAVR", 1, CreateDevice<TDAVRDevice>};

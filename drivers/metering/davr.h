// The radio metering of apartments (model key "DAVR"): radio blocks in the
// rooms report up to four counter readings, temperatures and status bits and
// take a valve command; ZIK-E receivers on the bus collect their frames. The
// device empties the reception buffer of every receiver at each poll, checks
// each frame (CRC-8 and the room's authentication word), files it into its
// room and answers the blocks' service frames. This header holds the room
// model the device keeps (davr_rooms.cpp) and the device itself (davr.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/support/time_helpers.h"
#include "framework/radio/zike.h"
#include "platform/rtl/exception.h"

class TDAVRDevice;

// A frame that cannot be filed: logged, and reception goes on with the next.
class RoomException : public Exception {
 public:
  using Exception::Exception;
};

// The name of a block type: 1 "ДАВ-Р", 2 "Лувем-ЭК", 3 "ЖМДК 047-05" (any
// other value names type 1), in Windows-1251.
std::string BlockTypeName(int32_t T);

using TRoomKey = std::array<uint8_t, 8>;

// Statistics of radio level bytes (of a room's frames, of a receiver's noise).
class TPowerMeter {
 public:
  // Who: the receiver that brought the level (a tie moves Best to it).
  void Add(uint8_t Level, int32_t Who);
  // The level in dBm of Max (0), Min (1), Avg (2) or Last (3).
  float Dbm(int32_t P) const;

  int32_t Count = 0;
  TDateTime LastTime = 0;
  int32_t Best = 0;
  uint8_t Max = 0, Min = 255, Avg = 0, Last = 0;
};

// One counter input of a block.
class TCounter {
 public:
  explicit TCounter(TDAVRDevice& AOwner) : Owner(AOwner) {}
  // A reading never goes back; the time is taken in every case.
  void Update(uint32_t V);
  // Types 2 and 3 count in their own units.
  void SetKind(int32_t K);
  double AsDouble() const { return Value * Scale; }
  bool HasTime() const { return Time != 0; }
  // No reading for more than the device's silence time.
  bool IsStale() const;
  uint8_t ChannelState(bool CheckNamur) const;

  TDAVRDevice& Owner;
  int32_t Kind = 0;  // block type of the last reading, 0: never read
  uint32_t Value = 0;
  double Scale = 1.0;
  TDateTime Time = 0;
  int32_t Extra1 = 0, Extra2 = 0;
  std::string TypeText, SerialText;
  bool Namur = false;
};

// The valve of a room: what the daemon wants, what the block reports.
class TValveControl {
 public:
  explicit TValveControl(TDAVRDevice& AOwner) : Owner(AOwner) {}
  // Controls 1 and 3 want the valve on, every other value off.
  void SetWanted(uint8_t D) { Wanted = D == 1 || D == 3; }
  // The block's status: the first one heard also becomes the wanted state.
  void Update(bool B);
  bool Heard() const { return Time != 0; }
  bool IsStale() const;
  bool Pending() const { return Wanted != Actual && Heard(); }
  // Actual, plus 2 while a command is not confirmed.
  uint8_t KeyValue() const { return static_cast<uint8_t>((Actual ? 1 : 0) + (Actual != Wanted ? 2 : 0)); }
  uint8_t ChannelState() const;

  TDAVRDevice& Owner;
  bool Wanted = false;
  bool Actual = false;
  TDateTime Time = 0;  // last status byte of the room, 0: never heard
  bool FlagA = false;  // bit 5 (type 1 layout) or bit 6 (types 2 and 3)
  bool FlagB = false;  // bit 5 (types 2 and 3)
};

// What the daemon last sent to a block.
enum class TTxState { Idle, WaitOk, EndSent };

// A configured room: its block's counters, temperatures, status and valve.
class TRoomObject {
 public:
  static constexpr int8_t NoTemperature = -128;
  static constexpr uint8_t NoValue = 0x55;  // a temperature byte that carries nothing
  static constexpr uint32_t TxTimeoutMs = 10000;

  TRoomObject(TDAVRDevice& AOwner, int32_t AID);

  void SetTemperatures(uint8_t A, uint8_t B, bool Half);
  // I: 0 T1, 1 T2.
  uint8_t TemperatureState(int32_t I) const;
  // The status byte in the layout of block type 1 / of types 2 and 3.
  void ApplyStatus(uint8_t S);
  void ApplyStatusAlt(uint8_t S);
  void SetTxState(TTxState S);
  // WaitOk and EndSent fall back to Idle after 10 s.
  TTxState GetTxState();
  uint8_t NextTxSeq() { return ++TxSeq; }
  std::string IDText() const { return FormatSerialNumber(ID); }
  // The block type the room's readings showed: that of counter 0, or, while
  // counter 0 has not reported, of the first counter that has (a type 1
  // block may send counters 2 and 3 first); 0 before any reading.
  int32_t BlockKind() const;
  std::string TypeName() const { return BlockTypeName(BlockKind()); }
  // The archive's serial text: "R" and IDText for type 1, the name for 2 and 3.
  std::string ArchiveText() const;
  int32_t DevClass() const;

  TDAVRDevice& Owner;
  int32_t ID;
  TRoomKey Key;
  std::array<std::unique_ptr<TCounter>, 4> Counters;
  int8_t T1 = NoTemperature, T2 = NoTemperature;
  TDateTime TempTime = 0;
  float Temperature = 0;
  TValveControl Valve;
  TPowerMeter Reception;
  bool StatusBit4 = false, StatusBit6 = false, StatusBit7 = false;
  bool AltBit0 = false;
  bool NoReading = false;
  uint8_t Version = 0;
  TTxState TxState = TTxState::Idle;
  TTimer TxTimer;
  uint8_t TxSeq = 0;
  uint8_t TenthsValue = 0;
  std::string Name;  // at most 32 characters
};

// A block heard that no SERNUMn names.
class TUnknownRoom {
 public:
  int32_t ID = 0;
  int32_t BlockType = 0;
  TPowerMeter Reception;
};

// The configured rooms in configuration order (the index is the room number
// of the channel addresses).
class TRoomList {
 public:
  TRoomObject* FindByID(int32_t ID) const;
  TRoomObject* ByIndex(int32_t I) const;
  bool SerialTextExists(const std::string& S) const;
  // The room file; false (the error logged) when it could not be written.
  bool SaveToFile(const std::string& FileName) const;

  std::vector<std::unique_ptr<TRoomObject>> Items;
};

class TUnknownRoomList {
 public:
  // The block heard (appended when new); sets Changed.
  TUnknownRoom& Register(int32_t ID, uint8_t FrameType, uint8_t Level, int32_t Receiver);
  TUnknownRoom* ByIndex(int32_t I) const;
  // The unknown-room file; Changed is cleared once it is complete.
  bool SaveToFile(const std::string& FileName);

  std::vector<std::unique_ptr<TUnknownRoom>> Items;
  bool Changed = false;
};

// One ZIK-E receiver of the device (a row of its sub-device table).
class TDeviceObject : public TSubDevice {
 public:
  std::string GetColumnText(int32_t Col) override;
  void ResetPhases() { WritePhase = ReadPhase = {true, true}; }

  uint8_t Address = 0;
  uint8_t ZAMIndex = 0;
  int32_t Number = 0;                                                 // n of its ADDRn key
  std::array<bool, 2> WritePhase{true, true}, ReadPhase{true, true};  // [0] byte-wise, [1] fast
  uint32_t PacketCount = 0, OverflowCount = 0, CrcErrorCount = 0, ExchangeCount = 0, ErrorCount = 0;
  float Vcc = 0;
  TPowerMeter Noise;
  uint16_t Version = 0;
  bool NeedInit = true;
  uint8_t RFStatus = 0;
};

class TDAVRDevice : public TZIKE {
 public:
  // Receiver commands besides the transfers of the base.
  static constexpr uint8_t VersionCmd = 0xF8, FloorModeCmd = 0x2F, EvenOrderCmd = 0x23, MeasureCmd = 0xD2;
  // Receiver status bit besides those of the base: a frame with a wrong CRC
  // was accepted.
  static constexpr uint8_t CrcAccepted = 0x20;
  // Bit of the answer to 23h: the transceiver is already set up.
  static constexpr uint8_t TransceiverReady = 0x40;
  // The most receivers (DEVICECOUNT): each is a unit at a bus address of
  // its own.
  static constexpr int32_t kMaxReceivers = 256;
  // The key of the blocks that are given no PASSWORDn (DEFAULTPASSWORD).
  static constexpr char DefaultKeyText[] = "00000000";

  TDAVRDevice(TZAMPort* Port, uint8_t Address, uint16_t ID);

  void DoIO() override;
  uint16_t GetDataSize(uint8_t DType) override;
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override;
  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override;
  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override;
  void ReadParameters() override;
  void GetSubTableInfo(int32_t Table, int32_t& ColCount, int32_t& RowCount, std::string& Caption) override;
  std::string GetSubTableCell(int32_t Table, int32_t Col, int32_t Row) override;
  int32_t GetZAMIndex() override;

  // The hour archives (davr_archive.cpp): every counter of every room is a
  // source, Index = room number x 4 + counter number.
  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  bool HasArchive(int32_t Index) override;
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  TDateTime GetDeviceClock(int32_t Index) override;
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;
  int32_t GetArchiveChannel(int32_t Index) override;

  uint8_t GetTransferAddress() override;
  bool GetWritePhase(bool Fast) override { return Receiver().WritePhase[Fast]; }
  void NextWritePhase(bool Fast) override { Receiver().WritePhase[Fast] = !Receiver().WritePhase[Fast]; }
  bool GetReadPhase(bool Fast) override { return Receiver().ReadPhase[Fast]; }
  void NextReadPhase(bool Fast) override { Receiver().ReadPhase[Fast] = !Receiver().ReadPhase[Fast]; }
  void ResetPhases() override { Receiver().ResetPhases(); }

  // The receiver now served (CurrentReceiver); ReceiverByIndex: nullptr when
  // there is no such receiver.
  TDeviceObject& Receiver();
  TDeviceObject* ReceiverByIndex(int32_t I) const;
  int32_t ReceiverCount() const { return static_cast<int32_t>(SubDevices.size()); }
  // The authentication word of frame bytes 2 .. Last (8 and 9 left out)
  // under the room's key.
  uint16_t FrameCheck(const uint8_t* Frame, const TRoomObject& Room, int32_t Last);
  // "/var/kelva/room<port>_<address>.txt" and "unknroom<port>_<address>.txt".
  std::string RoomFileName(bool Unknown);

  TRoomList Rooms;
  TUnknownRoomList UnknownRooms;
  double SilenceTime = 2.1;
  bool CheckNamur = true;
  int32_t ServiceWaitTime = -1, RetryAttempt = -1, DataPeriod = -1, ServicePeriod = -1;
  bool UseAttr = false;
  bool SaveURoom = false;
  bool RoomsChanged = false;
  int32_t CurrentReceiver = 0;
  uint32_t CheckRegA = 0, CheckRegB = 0;
  TRoomKey DefaultKey{};

 private:
  void LogReceiver(const std::string& Msg);
  // One receiver's pass; raises on a failed exchange.
  void ServeReceiver(TDeviceObject& R);
  void InitReceiver(TDeviceObject& R);
  void ReadMeasurements(TDeviceObject& R);
  void HandleFrame(const uint8_t* Frame, uint8_t Len, uint8_t Level);
  TRoomObject& RoomForPacket(int32_t ID, const uint8_t* Frame, uint8_t Level);
  void CheckFrame(const uint8_t* Frame, TRoomObject& Room, int32_t Last);
  void DataFrame(const uint8_t* Frame, uint8_t Len, TRoomObject& Room);
  void ServiceFrame(const uint8_t* Frame, TRoomObject& Room, int32_t ID);
  void CalibrationFrame(const uint8_t* Frame, TRoomObject& Room, int32_t ID);
  void SendValveCommand(TRoomObject& Room);
  void SendEnd(int32_t ID);
  void SendEprom(TRoomObject& Room, uint8_t Adr, const uint8_t* Data, uint8_t Len);
  // One clock of the authentication registers and the byte they give.
  void ClockCheck();
  uint8_t CheckOutput() const;
  static TRoomKey KeyFromText(const std::string& S);
  void SaveRoomFiles();
  std::string RoomCell(int32_t Table, int32_t Col, int32_t Row);
};

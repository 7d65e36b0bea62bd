// The room model of the radio metering device: rooms with their counters,
// temperatures, status bits, valve and reception statistics, the blocks heard
// but not configured, and what the device offers on top of them: channels,
// the valve control, the room files and the two room tables of the status.
#include <cstring>

#include "core/channels/channel_value.h"
#include "core/support/logger.h"
#include "core/support/text_stream.h"
#include "core/support/time_helpers.h"
#include "drivers/metering/davr.h"
#include "platform/rtl/format.h"
#include "platform/rtl/paths.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

// More than the device's silence time since T (a time never set is long ago).
bool Silent(const TDAVRDevice& Owner, TDateTime T) {
  // The comparison is strict, so an age of exactly SilenceTime still counts as fresh.
  return static_cast<double>(HoursBetween(Now(), T)) > Owner.SilenceTime;
}

// The fields of a line of a room file after the serial text.
std::string FileFields(const std::string& TypeName, const TPowerMeter& M) {
  // The columns must keep the order of FileHeading: type, Max, Min, average, best receiver, time,
  // count. Best goes out as the zero-based receiver index, while the status table shows it plus
  // one.
  return Format("%11s ", {TypeName}) + Format("%6f ", {static_cast<double>(M.Dbm(0))}) +
         Format("%6f ", {static_cast<double>(M.Dbm(1))}) + Format("%6f ", {static_cast<double>(M.Dbm(2))}) +
         Format("%6d ", {M.Best}) + DateTimeText(M.LastTime) + " " + IntToStr(M.Count);
}

const char* const FileHeading = "Serial         Type    Max    Min    Med BestReceiver LastDT        TotalCnt";

// Writes the heading and Lines to a new file; errors are logged at priority 3.
template <class F>
bool WriteRoomFile(const std::string& FileName, F&& Lines) {
  // Lines runs inside the try as well, so an exception thrown while a line is being written also
  // ends in the log and in false, not in the caller's poll.
  try {
    TTextStream s(FileName, TTextStreamMode::Create);
    s.WriteLn(FileHeading);
    Lines(s);
    return true;
  } catch (const std::exception& e) {
    Log(LOG_ERR, e.what());
    return false;
  }
}

}  // namespace

std::string BlockTypeName(int32_t T) {
  switch (T) {
    case 2: return Win1251("Лувем-ЭК");
    case 3: return Win1251("ЖМДК 047-05");
    default: return Win1251("ДАВ-Р");
  }
}

// ---- TPowerMeter --------------------------------------------------------

void TPowerMeter::Add(uint8_t Level, int32_t Who) {
  // Counted before the average is formed, because Count == 1 is what marks the first level below.
  ++Count;
  LastTime = Now();
  Last = Level;
  // The first level seeds the average; after that each new one weighs a tenth. With Avg 100 a
  // level of 120 gives (900 + 120) / 10 = 102. The result is rounded back to a byte, so small
  // differences vanish: 104 gives 100.4 and Avg stays 100.
  Avg = Count == 1 ? Level : static_cast<uint8_t>(Round((Avg * 9.0 + Level) / 10.0));
  if (Level < Min) Min = Level;
  // Max starts at 0, so with >= even a first level of 0 names its receiver as Best.
  if (Level >= Max) {
    Best = Who;
    Max = Level;
  }
}

float TPowerMeter::Dbm(int32_t P) const {
  switch (P) {
    case 0: return RadioLevelToDbm(Max);
    case 1: return RadioLevelToDbm(Min);
    case 2: return RadioLevelToDbm(Avg);
    default: return RadioLevelToDbm(Last);
  }
}

// ---- TCounter, TValveControl -------------------------------------------

void TCounter::Update(uint32_t V) {
  if (V > Value) Value = V;
  // Refreshed also when the value did not move: a counter that stands still but keeps reporting
  // must not become stale.
  Time = Now();
}

// A raw count of 12345 reads as 1.2345 for type 2 and as 12.345 for type 3. Any other kind leaves
// Scale untouched.
void TCounter::SetKind(int32_t K) {
  Kind = K;
  if (K == 2) Scale = 0.0001;
  if (K == 3) Scale = 0.001;
}

bool TCounter::IsStale() const { return Silent(Owner, Time); }

uint8_t TCounter::ChannelState(bool CheckNamur) const {
  // A counter never read or silent too long fails before its NAMUR bit is considered, since that
  // bit is then as old as the reading.
  if (Kind == 0 || IsStale()) return stFailure;
  return CheckNamur && Namur ? stWrong : stOk;
}

void TValveControl::Update(bool B) {
  Actual = B;
  // Must run before Time is set, as Heard() tests Time. Taking over the first status keeps a
  // restart from switching valves: Pending() stays false until a control asks for something else.
  // A control given before that first status is replaced by it.
  if (!Heard()) Wanted = B;
  Time = Now();
}

bool TValveControl::IsStale() const { return Silent(Owner, Time); }

uint8_t TValveControl::ChannelState() const {
  if (IsStale()) return stFailure;
  return FlagB ? stNotConnected : stOk;
}

// ---- TRoomObject --------------------------------------------------------

TRoomObject::TRoomObject(TDAVRDevice& AOwner, int32_t AID)
    : Owner(AOwner), ID(AID), Key(AOwner.DefaultKey), Valve(AOwner) {
  // All four counters exist for the room's whole life, so other code indexes them without a null
  // check. Key was copied from the device's DefaultKey above; a later change of DefaultKey does
  // not reach rooms already built.
  for (auto& c : Counters) c = std::make_unique<TCounter>(AOwner);
}

void TRoomObject::SetTemperatures(uint8_t A, uint8_t B, bool Half) {
  // The byte is a signed number of whole degrees, and Half adds 0.5 upwards also below zero: 0x15
  // with Half gives 21.5, 0xF6 (-10) with Half gives -9.5. A byte of NoValue keeps the previous
  // reading.
  if (A != NoValue) {
    T1 = static_cast<int8_t>(A);
    Temperature = static_cast<float>(T1) + (Half ? 0.5f : 0.0f);
  }
  if (B != NoValue) T2 = static_cast<int8_t>(B);
  // Set even when both bytes carried nothing, so a block that reports without a sensor shows as
  // not connected instead of failed.
  TempTime = Now();
}

uint8_t TRoomObject::TemperatureState(int32_t I) const {
  const int8_t t = I == 0 ? T1 : T2;
  if (Silent(Owner, TempTime)) return stFailure;
  // Has to come before the range check, because NoTemperature (-128) lies below -55 and would
  // otherwise be reported as a wrong value.
  if (t == NoTemperature) return stNotConnected;
  if (t < -55 || t > 124) return stWrong;
  return stOk;
}

// Bits 0 to 3 are the NAMUR bits of counters 0 to 3. Bit 5 set means the valve is off: S = 0x21
// marks counter 0, sets FlagA and reports the valve off. FlagB is not part of this layout and
// keeps its value.
void TRoomObject::ApplyStatus(uint8_t S) {
  for (int k = 0; k < 4; ++k) Counters[k]->Namur = (S >> k) & 1;
  StatusBit4 = S & 0x10;
  Valve.FlagA = S & 0x20;
  StatusBit6 = S & 0x40;
  StatusBit7 = S & 0x80;
  Valve.Update((S & 0x20) == 0);
}

// The valve bit has the opposite sense here: bit 7 set means on. S = 0x82 marks counter 0 and
// reports the valve on. Counters 1 to 3 have no NAMUR bit in this layout and are left alone.
void TRoomObject::ApplyStatusAlt(uint8_t S) {
  AltBit0 = S & 0x01;
  Counters[0]->Namur = S & 0x02;
  Valve.FlagB = S & 0x20;
  Valve.FlagA = S & 0x40;
  Valve.Update((S & 0x80) != 0);
}

void TRoomObject::SetTxState(TTxState S) {
  TxState = S;
  // Each call with a state other than Idle starts the full 10 s again.
  if (S != TTxState::Idle) TxTimer.Start(TxTimeoutMs);
}

TTxState TRoomObject::GetTxState() {
  // The timeout is applied only when the state is asked for, so read it through this method; the
  // TxState field itself may still hold an expired state.
  if (TxState != TTxState::Idle && TxTimer.Expired()) TxState = TTxState::Idle;
  return TxState;
}

int32_t TRoomObject::BlockKind() const {
  for (const auto& c : Counters)
    if (c->Kind != 0) return c->Kind;
  return 0;
}

std::string TRoomObject::ArchiveText() const {
  switch (BlockKind()) {
    case 1: return StrFmt("R%s", IDText().c_str());
    case 2:
    case 3: return Name;
    default: return IDText();
  }
}

int32_t TRoomObject::DevClass() const {
  const int32_t k = BlockKind();
  return k == 2 || k == 3 ? 3 : 1;
}

// ---- lists and room files ----------------------------------------------

TRoomObject* TRoomList::FindByID(int32_t ID) const {
  for (const auto& r : Items)
    if (r->ID == ID) return r.get();
  return nullptr;
}

TRoomObject* TRoomList::ByIndex(int32_t I) const {
  return I >= 0 && I < static_cast<int32_t>(Items.size()) ? Items[I].get() : nullptr;
}

bool TRoomList::SerialTextExists(const std::string& S) const {
  for (const auto& r : Items)
    for (const auto& c : r->Counters)
      if (c->SerialText == S) return true;
  return false;
}

bool TRoomList::SaveToFile(const std::string& FileName) const {
  return WriteRoomFile(FileName, [this](TTextStream& s) {
    // A room never heard gets its serial number alone, since its statistics still hold their start
    // values (Max 0, Min 255, no time).
    for (const auto& r : Items)
      s.WriteLn(r->IDText() + " " + (r->Reception.Count > 0 ? FileFields(r->TypeName(), r->Reception) : ""));
  });
}

TUnknownRoom& TUnknownRoomList::Register(int32_t ID, uint8_t FrameType, uint8_t Level, int32_t Receiver) {
  // Set for known blocks too, because every frame changes the statistics that go into the file.
  Changed = true;
  TUnknownRoom* room = nullptr;
  for (const auto& u : Items)
    if (u->ID == ID) room = u.get();
  if (room == nullptr) {
    Items.push_back(std::make_unique<TUnknownRoom>());
    room = Items.back().get();
    room->ID = ID;
    // The type is taken from the first frame only, by its ASCII type character: '5' gives 3, 'G'
    // gives 2. An unlisted character leaves 0, which BlockTypeName shows as type 1. Later frames
    // do not correct it.
    switch (FrameType) {
      case '1':
      case '2':
      case '3':
      case '4':
      case 'T': room->BlockType = 1; break;
      case '5': room->BlockType = 3; break;
      case 'G':
      case 'g': room->BlockType = 2; break;
      default: room->BlockType = 0; break;
    }
  }
  room->Reception.Add(Level, Receiver);
  return *room;
}

TUnknownRoom* TUnknownRoomList::ByIndex(int32_t I) const {
  return I >= 0 && I < static_cast<int32_t>(Items.size()) ? Items[I].get() : nullptr;
}

bool TUnknownRoomList::SaveToFile(const std::string& FileName) {
  const bool written = WriteRoomFile(FileName, [this](TTextStream& s) {
    for (const auto& u : Items)
      s.WriteLn(FormatSerialNumber(u->ID) + " " + FileFields(BlockTypeName(u->BlockType), u->Reception));
  });
  if (written) Changed = false;
  return written;
}

std::string TDAVRDevice::RoomFileName(bool Unknown) {
  // Port number and bus address are both in the name, which keeps devices on different ports or
  // addresses from overwriting each other's files.
  return SystemPath("/var/kelva/") +
         StrFmt(Unknown ? "unknroom%d_%d.txt" : "room%d_%d.txt", GetPortNumber(), static_cast<int>(HUXAddress));
}

void TDAVRDevice::SaveRoomFiles() {
  if (!SaveURoom) return;
  if (UnknownRooms.Changed) UnknownRooms.SaveToFile(RoomFileName(true));
  // a file that could not be written is tried again at the next poll
  if (RoomsChanged && Rooms.SaveToFile(RoomFileName(false))) RoomsChanged = false;
}

// ---- channels -----------------------------------------------------------

uint16_t TDAVRDevice::GetDataSize(uint8_t DType) {
  // These sizes must agree with what GetData writes, for example the two bytes it copies for dtOD.
  switch (DType) {
    case dtLong: return 4;
    case dtDouble: return 8;
    case dtTemperature:
    case dtKD:
    case dtKey: return 1;
    case dtOD: return 2;
    default: return 0;
  }
}

void TDAVRDevice::GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) {
  // The low byte picks the room (for dtOD the receiver), the high byte the value: 0x0203 is value
  // 2 of room 3.
  const int32_t r = Addr & 0xFF, v = Addr >> 8;
  if (DType == dtOD) {
    const TDeviceObject* rx = ReceiverByIndex(r);
    const uint8_t bit = v == 0 ? 0x01 : v == 1 ? 0x04 : 0;
    const uint16_t value = rx != nullptr && (rx->RFStatus & bit) != 0 ? 1 : 0;
    std::memcpy(Buf, &value, sizeof value);  // a word, both bytes
    return;
  }
  TRoomObject* room = Rooms.ByIndex(r);
  // Buf is left as it came; GetChannelState reports such a room as not connected.
  if (room == nullptr) return;
  const TCounter& c0 = *room->Counters[0];
  switch (DType) {
    case dtLong:
    case dtDouble: {
      const bool dbl = DType == dtDouble;
      // dtLong gives raw numbers, dtDouble scaled ones: a type 2 count of 12345 reads 12345 or
      // 1.2345, a TenthsValue of 37 reads 37 or 3.7, and value 7 is T1 in whole degrees or
      // Temperature with its half degree. Numbers above 7 read 0.
      double value = 0;
      if (v <= 3)
        value = dbl ? room->Counters[v]->AsDouble() : static_cast<int32_t>(room->Counters[v]->Value);
      else if (v == 4)
        value = c0.Extra1;
      else if (v == 5)
        value = c0.Extra2;
      else if (v == 6)
        value = dbl ? room->TenthsValue * 0.1 : room->TenthsValue;
      else if (v == 7)
        value = dbl ? room->Temperature : room->T1;
      PutChannelValue(Buf, DType, value);
      break;
    }
    // Only the lowest bit of the value number counts, even T1 and odd T2; GetChannelState selects
    // the same way and has to change together with this.
    case dtTemperature: PutChannelInt(Buf, DType, (v & 1) ? room->T2 : room->T1); break;
    case dtKD: {
      bool bit = false;
      if (v <= 3)
        bit = room->Counters[v]->Namur;
      else if (v == 4)
        bit = room->StatusBit4;
      else if (v == 5)
        bit = room->Valve.FlagA;
      else if (v == 6)
        bit = room->StatusBit6;
      else if (v == 7)
        bit = room->StatusBit7;
      else if (v == 8)
        bit = room->Valve.FlagB;
      else if (v == 9)
        bit = room->NoReading;
      else if (v == 10)
        bit = room->AltBit0;
      PutChannelInt(Buf, DType, bit ? 1 : 0);
      break;
    }
    case dtKey: PutChannelInt(Buf, DType, room->Valve.KeyValue()); break;
    default: break;
  }
}

uint8_t TDAVRDevice::GetChannelState(uint8_t DType, uint16_t Addr) {
  const int32_t r = Addr & 0xFF, v = Addr >> 8;
  // Values the rooms and receivers do not have read as a room that is not
  // there: 0 in state 6, never Ok.
  if (DType == dtOD) {
    const TDeviceObject* rx = ReceiverByIndex(r);
    return rx != nullptr && v <= 1 ? rx->State : stNotConnected;
  }
  TRoomObject* room = Rooms.ByIndex(r);
  if (room == nullptr) return stNotConnected;
  switch (DType) {
    case dtLong:
    case dtDouble:
      if (v <= 3) return room->Counters[v]->ChannelState(CheckNamur);
      // Values 4 to 6 have no time of their own and share the freshness of counter 0; its NAMUR
      // bit does not make them wrong.
      if (v <= 6) return room->Counters[0]->ChannelState(false);
      if (v == 7) return room->TemperatureState(0);
      return stNotConnected;
    case dtTemperature: return room->TemperatureState(v & 1);
    case dtKD:
      // Value 5 takes the valve's own state, so FlagB turns it to not connected; the other bits
      // depend only on how old the last status is.
      if (v == 5) return room->Valve.ChannelState();
      if (v > 10) return stNotConnected;
      return room->Valve.IsStale() ? stFailure : stOk;
    case dtKey: return room->Valve.ChannelState();
    default: return stNotConnected;
  }
}

void TDAVRDevice::PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) {
  TZIKE::PutData(Buf, Len, DType, Addr);
  // The length check protects the read of Buf[0] below.
  if (DType != dtKey || Len < 1) return;
  const int32_t r = Addr & 0xFF, v = Addr >> 8;
  DebugLog(StrFmt("receive control, DevNum=%d ChnNum=%d Data=%d", r, v, Buf[0]));
  // Only the wish is stored here; nothing is sent. Pending() then holds until the block's status
  // matches. The value number v is merely logged, so any of them acts on the room's one valve.
  if (TRoomObject* room = Rooms.ByIndex(r)) room->Valve.SetWanted(Buf[0]);
}

// ---- room tables --------------------------------------------------------

void TDAVRDevice::GetSubTableInfo(int32_t Table, int32_t& ColCount, int32_t& RowCount, std::string& Caption) {
  if (Table == 0 || Table == 1) {
    ColCount = 7;
    // One row more than the rooms for the heading in row 0, which is why RoomCell looks up Row -
    // 1.
    RowCount = static_cast<int32_t>(Table == 0 ? Rooms.Items.size() : UnknownRooms.Items.size()) + 1;
    Caption = Win1251(Table == 0 ? "Информация радиоблоков" : "Неизвестные радиоблоки");
    return;
  }
  TZIKE::GetSubTableInfo(Table, ColCount, RowCount, Caption);
}

std::string TDAVRDevice::GetSubTableCell(int32_t Table, int32_t Col, int32_t Row) {
  if (Table != 0 && Table != 1) return "";
  if (Row == 0) {
    static const char* const headings[] = {
        "Номер", "Тип", "Max/Avg/Min/Last (dB)", "Лучший приемник", "SNR (dB)", "Последний прием", "Всего принято"};
    return Col >= 0 && Col < 7 ? Win1251(headings[Col]) : "";
  }
  return RoomCell(Table, Col, Row);
}

std::string TDAVRDevice::RoomCell(int32_t Table, int32_t Col, int32_t Row) {
  int32_t id = 0, type = 0;
  const TPowerMeter* m = nullptr;
  std::string typeName;
  if (Table == 0) {
    const TRoomObject* room = Rooms.ByIndex(Row - 1);
    if (room == nullptr) return "";
    id = room->ID;
    typeName = room->TypeName();
    m = &room->Reception;
  } else {
    const TUnknownRoom* u = UnknownRooms.ByIndex(Row - 1);
    if (u == nullptr) return "";
    id = u->ID;
    type = u->BlockType;
    typeName = BlockTypeName(type);
    m = &u->Reception;
  }
  // Unknown blocks are registered by a frame and so have a reception; only a configured room can
  // be without one. Its serial number and its count of 0 are still shown.
  if (Table == 0 && m->Count == 0 && Col >= 1 && Col <= 5) return "-";
  switch (Col) {
    case 0: return FormatSerialNumber(id);
    case 1: return typeName;
    // Printed as Max/Avg/Min/Last to match the heading, hence the index order 0, 2, 1, 3.
    case 2: return StrFmt("%.1f/%.1f/%.1f/%.1f", m->Dbm(0), m->Dbm(2), m->Dbm(1), m->Dbm(3));
    case 3: return IntToStr(m->Best + 1);
    case 4: {
      // The signal to noise ratio is the block's average level less the average noise of its best
      // receiver: -70 dBm over -95 dBm gives 25.0. The block's average covers frames from all
      // receivers, not just the best one.
      const TDeviceObject* rx = ReceiverByIndex(m->Best);
      if (rx == nullptr) return Table == 0 ? "-" : "?";
      return StrFmt("%.1f", m->Dbm(2) - rx->Noise.Dbm(2));
    }
    case 5: return DateTimeText(m->LastTime);
    case 6: return IntToStr(m->Count);
    default: return "";
  }
}

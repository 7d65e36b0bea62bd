// Channels: the data points of the devices, known everywhere by a four-word
// address A1.A2.A3.A4, and the list of one polling thread that owns them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/channels/calc.h"
#include "core/channels/device_types.h"
#include "core/channels/equ_table.h"
#include "platform/rtl/clock.h"

class TDataSource;

constexpr size_t kChannelNameSize = 50;    // NUL-terminated, at most 49 characters
constexpr size_t kMaxExpressionLength = 80;
constexpr uint16_t kNoDeviceNumber = 65535;  // channels of '>' lines
extern const char* const kFormulaVariable;   // "VALUE", the raw value in a formula

// One channel. A new record is all zeros except the fields below that say
// otherwise.
struct TChannel {
  uint16_t A1 = 0, A2 = 0, A3 = 0, A4 = 0;
  uint16_t DType = 0;
  uint8_t State = stError;  // until the first report
  uint8_t Value[ChannelValueSize] = {};
  bool DataChange = true;  // force the next report
  bool DataReady = false;  // a value has been read into Value
  uint16_t DeviceNumber = 0;
  uint16_t Addr = 0;  // device-side address
  char Name[kChannelNameSize] = {};
  int32_t SendCount = 0;
  std::string Expression;  // at most 80 characters; empty: no formula
  TCalcProgram Formula;    // Expression compiled for VALUE (the poll pass compiles it when missing)
  bool ExpressionOk = true;
  bool ChangesOnly = true;
  TDataSource* Owner = nullptr;  // borrowed; nullptr: no device
  TDateTime Time = 0.0;          // last report

  // Sets Expression and compiles it.
  void SetExpression(const std::string& S);
  // Name cut to 49 characters, the rest of the field zeroed.
  void SetName(const std::string& S);
  std::string NameText() const;
  bool AddrIs(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4) const {
    return A1 == a1 && A2 == a2 && A3 == a3 && A4 == a4;
  }
};

enum TChannelListError : int32_t {
  cleNone = 0,
  cleFileNotFound = -1,
  cleBadLineFormat = -2,
  cleBadNumber = -3,
  cleReadError = -4,
  cleDuplicateAddress = -5,
  cleLongExpression = -6,
  cleBadExpression = -7,
  cleFieldMissed = -8,
  cleZeroAddress = -9,
  cleLongLine = -11,    // a line above kMaxLineBytes (channel files only)
  cleNotRegular = -13,  // a named pipe, a device or a directory in the file's place
  cleTooLarge = -14,    // a file above kMaxSettingsFileBytes
};

// Owns its channel records. Records never move: devices, the script and the
// upstream link keep pointers to them until the list frees them.
class TChannelList {
 public:
  // Reads a channel file; never raises: the outcome is in ErrorCode.
  static std::unique_ptr<TChannelList> Create(const std::string& FileName);
  // An empty list for '>' lines, borrowing the equates table (may be null).
  static std::unique_ptr<TChannelList> CreateEmpty(TEQUTable* Equates);

  TChannelList(const TChannelList&) = delete;
  TChannelList& operator=(const TChannelList&) = delete;

  // Parses one '>' line (blanks already removed, upper-cased) and appends
  // the record; nullptr with ErrorCode set on failure. The caller sets the
  // record's Owner and Name.
  TChannel* AddChannelLine(const std::string& Line);

  // The text of ErrorCode: the long form for a channel file, the short form
  // for '>' lines (the caller adds line and file); "" for 0.
  std::string ErrorText() const;

  TChannel* FindChannel(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4) const;
  // Address written as "A1.A2.A3.A4" in decimal; no equates.
  TChannel* Get2(const std::string& Addr) const;
  // Sets DataChange of every record so that the next pass reports them all.
  void SendAll();
  int32_t CountOnState(int32_t S) const;

  size_t Count() const { return FItems.size(); }
  TChannel* Items(size_t i) const { return FItems[i].get(); }
  // Takes over a record (for example a copy of a channel-file record).
  TChannel* Add(std::unique_ptr<TChannel> Channel);
  void Delete(size_t i);
  void Clear();

  int32_t ErrorCode = 0;
  uint16_t LineNo = 0;    // last line read from the channel file
  std::string FileName;   // at most 255 characters
  std::string BadText;    // the token that failed to read as a number

 private:
  TChannelList();
  // Reads the file at Path (FileName holds its name for the messages).
  void ReadFile(const std::string& Path);
  // Handles one prepared channel-file line; false on error.
  bool ParseFileLine(std::string Line, const std::string& Comment);
  // Cuts off "=formula" and checks it; false on error.
  bool TakeFormula(std::string& Line, std::string& Formula);
  // A field after equates and the x[y] rule; false with -3 and BadText.
  bool ReadField(const std::string& Text, uint16_t& Value);
  // Reads an unsigned 16-bit decimal; false with -3 and BadText.
  bool ReadWord(const std::string& Text, uint16_t& Value);
  std::string Resolve(const std::string& Text) const;
  // Appends a fresh record with the address words A[0..3] and the formula
  // that TakeFormula checked last.
  TChannel* NewChannel(const uint16_t* A, uint16_t DType, uint16_t Addr, const std::string& Formula);
  bool Fail(int32_t Code);

  // The four address words as one key.
  static uint64_t AddressKey(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4) {
    return static_cast<uint64_t>(A1) << 48 | static_cast<uint64_t>(A2) << 32 | static_cast<uint64_t>(A3) << 16 | A4;
  }

  std::vector<std::unique_ptr<TChannel>> FItems;
  // The first record in list order of every address (records never change
  // their address once they are in the list).
  std::unordered_map<uint64_t, TChannel*> FByAddress;
  std::unique_ptr<TEQUTable> FOwnEquates;  // channel file: its own, freed after reading
  TEQUTable* FEquates = nullptr;           // borrowed in the '>' variant
  TCalc FCalc;                             // checks formulas with VALUE = 0 (and compiles them)
  bool FFromFile = false;
};

// Parses an unsigned 16-bit decimal number (digits only, at most 65535).
bool ParseChannelWord(const std::string& Text, uint16_t& Value);

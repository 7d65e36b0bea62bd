// Records exchanged with the upstream dispatch server (the VQ server): fixed
// sizes, byte 0 is the record type, integers little-endian, times as IEEE
// doubles (TDateTime). Every record is built and read byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/support/program_info.h"
#include "platform/rtl/clock.h"

// Record types (byte 0).
constexpr uint8_t VQ_ELEMENT1 = 0x07;
constexpr uint8_t VQ_ELEMENT2 = 0x08;
constexpr uint8_t VQ_ELEMENT3 = 0x09;
constexpr uint8_t VQ_ELEMENT4 = 0x0A;
constexpr uint8_t VQ_CHECK = 0x12;
constexpr uint8_t VQ_DATA = 0x14;
constexpr uint8_t VQ_CONTROL = 0x15;
constexpr uint8_t VQ_TIME = 0x16;
constexpr uint8_t VQ_ELEMENT_CHECK = 0x19;
constexpr uint8_t VQ_NOTICE = 0x28;
constexpr uint8_t VQ_DEVICE_STAT = 0x29;
constexpr uint8_t VQ_LOGIN = 0x2A;
constexpr uint8_t VQ_LOGIN_ANSWER = 0x2B;
constexpr uint8_t VQ_CHECK_ANSWER = 0x64;

// Record sizes in bytes.
constexpr size_t VQ_LOGIN_SIZE = 72;
constexpr size_t VQ_LOGIN_ANSWER_SIZE = 25;
constexpr size_t VQ_DATA_SIZE = 41;
constexpr size_t VQ_DEVICE_STAT_SIZE = 317;
constexpr size_t VQ_CHECK_SIZE = 1;
constexpr size_t VQ_CHECK_ANSWER_SIZE = 13;
constexpr size_t VQ_ELEMENT_CHECK_SIZE = 10;
constexpr size_t VQ_ELEMENT_ANSWER_SIZE = 13;  // answer to an element check or an element
constexpr size_t VQ_CONTROL_SIZE = 39;
constexpr size_t VQ_TIME_SIZE = 15;
constexpr size_t VQ_NOTICE_SIZE = 20;
constexpr size_t VQ_ELEMENT_NAME_SIZE = 50;

// Version numbers the daemon sends in its login (from "2.90").
constexpr const char* VQ_PROGRAM_VERSION = KELVA_PROGRAM_VERSION;

// Writes Text into a fixed field of Size bytes: at most Size - 1 characters,
// one NUL, then zeros to the end. Nothing happens for Size <= 0 or no field.
void PutFixedText(const std::string& Text, uint8_t* Field, int Size);

// Splits a version text "major.minor" into two bytes; a part that is not a
// decimal number gives 0.
void VersionBytes(const std::string& Version, uint8_t& Major, uint8_t& Minor);

// One channel value (41 bytes). The channel-change hook fills the time stamp,
// the address, type, state and value; the link writes StructID and ClientID
// when it sends the record.
struct TVQData {
  uint8_t StructID = VQ_DATA;
  int32_t ClientID = 0;
  TDateTime Time = 0;  // 0: the server stamps the value
  uint16_t A1 = 0, A2 = 0, A3 = 0, A4 = 0;
  uint8_t DType = 0;
  uint8_t State = 0;
  std::array<uint8_t, 16> Value{};
};
using TVQDataBytes = std::array<uint8_t, VQ_DATA_SIZE>;
TVQDataBytes EncodeVQData(const TVQData& Rec);
// The decoders read exactly the record's size; a shorter buffer raises the
// exchange error (ETCError) without reading past its end.
TVQData DecodeVQData(std::span<const uint8_t> Buf);

// A command for one channel (39 bytes), sent by the server. Bytes 1..12 and
// 21 carry nothing the daemon uses.
struct TVQControl {
  uint8_t StructID = VQ_CONTROL;
  uint16_t A1 = 0, A2 = 0, A3 = 0, A4 = 0;
  std::array<uint8_t, 17> Data{};  // handed unchanged to the device's PutData
};
TVQControl DecodeVQControl(std::span<const uint8_t> Buf);

// Login (72 bytes): 0x2A, 2, login name (40), password (20), version numbers.
// The texts are cut to their field less the closing NUL.
constexpr int VQ_LOGIN_NAME_FIELD = 40;
constexpr int VQ_PASSWORD_FIELD = 20;
std::array<uint8_t, VQ_LOGIN_SIZE> EncodeVQLogin(const std::string& Login, const std::string& Password,
                                                 uint8_t Major, uint8_t Minor);

// Login answer (25 bytes).
struct TVQLoginAnswer {
  uint8_t StructID = 0;
  int32_t ClientID = 0;
  TDateTime ServerTime = 0;
  uint8_t VersionHigh = 0;
  uint8_t VersionLow = 0;
  uint16_t ServerVersion() const { return static_cast<uint16_t>(VersionHigh * 256 + VersionLow); }
};
TVQLoginAnswer DecodeVQLoginAnswer(std::span<const uint8_t> Buf);

// Device statistics (317 bytes): line count, device count, version text.
std::array<uint8_t, VQ_DEVICE_STAT_SIZE> EncodeDeviceStat(uint16_t LineCount, uint16_t DeviceCount,
                                                          const std::string& Version);

// Element check (10 bytes): does node A1.A2.A3.A4 exist on the server?
std::array<uint8_t, VQ_ELEMENT_CHECK_SIZE> EncodeVQElementCheck(uint16_t A1, uint16_t A2, uint16_t A3,
                                                                uint16_t A4);
// The 13-byte answer to an element check: true when the node exists (bytes 1..2 are 0).
bool ElementExists(const uint8_t* Answer);

// Level of a node: its deepest non-zero address word (1..4), 0 for 0.0.0.0.
int VQElementLevel(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4);
// One node of the channel tree (53, 55, 57 or 60 bytes by level); empty for a
// node whose words are all 0. Name is the 50-byte name field as stored; Kind
// goes into a level-4 node only.
std::vector<uint8_t> EncodeVQElement(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4, uint8_t Kind,
                                     const uint8_t* Name);
// A parent node without a name: its name field is the decimal text of its
// deepest address word.
std::vector<uint8_t> EncodeVQParentElement(uint16_t A1, uint16_t A2, uint16_t A3);

// New server time (15 bytes): the time at bytes 1..8.
TDateTime DecodeVQTime(std::span<const uint8_t> Buf);

/*
 * Converts the upstream link's records between structs and fixed byte layouts. The encoders start
 * from zeroed buffers and write numbers low byte first at fixed offsets, so bytes not written stay
 * 0. The decoders first cut the input to the record's size, then walk it with a TByteReader,
 * jumping over the bytes they don't use. Element records are the exception to the fixed size:
 * their length and type follow from how many address levels are in use.
 */
#include "core/upstream/vq_records.h"

#include <cstring>

#include <algorithm>

#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"

namespace {

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void PutWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutInt32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

void PutDouble(uint8_t* p, double v) {
  uint64_t u;
  // Copies the bit pattern, as a cast would convert the value; the shifts below then fix the byte
  // order.
  std::memcpy(&u, &v, sizeof u);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

void PutAddress(uint8_t* p, uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4) {
  PutWord(p, A1);
  PutWord(p + 2, A2);
  PutWord(p + 4, A3);
  PutWord(p + 6, A4);
}

// The four address words A1..A4 into a record.
template <class R>
void GetAddress(TByteReader& In, R& r) {
  r.A1 = In.U16();
  r.A2 = In.U16();
  r.A3 = In.U16();
  r.A4 = In.U16();
}

// Decimal number of at most 3 digits (a byte); anything else gives 0.
uint8_t VersionPart(const std::string& s) {
  // The length check also keeps v at 999 or less, so the sum below cannot overflow.
  if (s.empty() || s.size() > 3) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > 255 ? 0 : static_cast<uint8_t>(v);
}

}  // namespace

// Text is cut to leave room for at least one zero byte, and the rest of the field is zeroed: with
// Size 20, a text of 25 characters keeps 19. The cut counts bytes, not characters of a multi-byte
// encoding.
void PutFixedText(const std::string& Text, uint8_t* Field, int Size) {
  if (Size <= 0 || Field == nullptr) return;
  std::string s = Text.size() > 255 ? Text.substr(0, 255) : Text;
  size_t n = s.size();
  if (n + 1 > static_cast<size_t>(Size)) n = static_cast<size_t>(Size) - 1;
  std::memcpy(Field, s.data(), n);
  std::memset(Field + n, 0, static_cast<size_t>(Size) - n);
}

// Splits at the first dot only: "2.15" gives 2 and 15, while "1.2.3" gives 1 and 0, because "2.3"
// is no plain number. Without a dot the whole text is the major part.
void VersionBytes(const std::string& Version, uint8_t& Major, uint8_t& Minor) {
  size_t dot = Version.find('.');
  if (dot == std::string::npos) {
    Major = VersionPart(Version);
    Minor = 0;
    return;
  }
  Major = VersionPart(Version.substr(0, dot));
  Minor = VersionPart(Version.substr(dot + 1));
}

TVQDataBytes EncodeVQData(const TVQData& Rec) {
  TVQDataBytes b{};
  b[0] = Rec.StructID;
  PutInt32(&b[1], Rec.ClientID);
  PutDouble(&b[5], Rec.Time);
  // Four words fill bytes 13 to 20, which puts DType at 21.
  PutAddress(&b[13], Rec.A1, Rec.A2, Rec.A3, Rec.A4);
  b[21] = Rec.DType;
  b[22] = Rec.State;
  std::memcpy(&b[23], Rec.Value.data(), 16);
  return b;  // bytes 39..40 reserved, 0
}

TVQData DecodeVQData(std::span<const uint8_t> Buf) {
  // Bytes after the record are left out of the reader's view, so a longer buffer decodes as its
  // first record.
  TByteReader in(Buf.first(std::min(Buf.size(), VQ_DATA_SIZE)));
  TVQData r;
  r.StructID = in.U8();
  r.ClientID = in.S32();
  r.Time = in.F64();
  GetAddress(in, r);
  r.DType = in.U8();
  r.State = in.U8();
  const auto value = in.Bytes(16);
  std::copy(value.begin(), value.end(), r.Value.begin());
  in.Skip(VQ_DATA_SIZE - in.Position());
  return r;
}

TVQControl DecodeVQControl(std::span<const uint8_t> Buf) {
  TByteReader in(Buf.first(std::min(Buf.size(), VQ_CONTROL_SIZE)));
  TVQControl r;
  r.StructID = in.U8();
  // The address sits at the same offset as in the data record; bytes 1 to 12 are not used here.
  in.Seek(13);
  GetAddress(in, r);
  // The address ends at byte 20, so byte 21 is passed over.
  in.Seek(22);
  const auto data = in.Bytes(17);
  std::copy(data.begin(), data.end(), r.Data.begin());
  return r;
}

std::array<uint8_t, VQ_LOGIN_SIZE> EncodeVQLogin(const std::string& Login, const std::string& Password,
                                                 uint8_t Major, uint8_t Minor) {
  std::array<uint8_t, VQ_LOGIN_SIZE> b{};
  b[0] = VQ_LOGIN;
  b[1] = 2;
  PutFixedText(Login, &b[2], VQ_LOGIN_NAME_FIELD);
  PutFixedText(Password, &b[42], VQ_PASSWORD_FIELD);
  b[62] = Major;
  b[63] = Minor;
  return b;
}

TVQLoginAnswer DecodeVQLoginAnswer(std::span<const uint8_t> Buf) {
  TByteReader in(Buf.first(std::min(Buf.size(), VQ_LOGIN_ANSWER_SIZE)));
  TVQLoginAnswer a;
  a.StructID = in.U8();
  a.ClientID = in.S32();
  // The type byte and ClientID take bytes 0 to 4; byte 5 is passed over.
  in.Seek(6);
  a.ServerTime = in.F64();
  a.VersionHigh = in.U8();
  a.VersionLow = in.U8();
  in.Seek(VQ_LOGIN_ANSWER_SIZE);
  return a;
}

std::array<uint8_t, VQ_DEVICE_STAT_SIZE> EncodeDeviceStat(uint16_t LineCount, uint16_t DeviceCount,
                                                          const std::string& Version) {
  std::array<uint8_t, VQ_DEVICE_STAT_SIZE> b{};
  b[0] = VQ_DEVICE_STAT;
  PutWord(&b[1], LineCount);
  PutWord(&b[3], DeviceCount);
  // The version text takes all the bytes from 17 to the end; bytes 5 to 16 stay 0.
  PutFixedText(Version, &b[17], static_cast<int>(VQ_DEVICE_STAT_SIZE - 17));
  return b;
}

std::array<uint8_t, VQ_ELEMENT_CHECK_SIZE> EncodeVQElementCheck(uint16_t A1, uint16_t A2, uint16_t A3,
                                                                uint16_t A4) {
  std::array<uint8_t, VQ_ELEMENT_CHECK_SIZE> b{};
  b[0] = VQ_ELEMENT_CHECK;
  PutAddress(&b[1], A1, A2, A3, A4);
  return b;
}

// A zero word after the type byte means that the element exists. Answer must point to at least 3
// readable bytes.
bool ElementExists(const uint8_t* Answer) { return BufToWord(Answer + 1) == 0; }

// The deepest non-zero word decides, even with zeros above it: 5, 0, 7, 0 is level 3. Level 0
// means that no address is given.
int VQElementLevel(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4) {
  if (A4 != 0) return 4;
  if (A3 != 0) return 3;
  if (A2 != 0) return 2;
  if (A1 != 0) return 1;
  return 0;
}

std::vector<uint8_t> EncodeVQElement(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4, uint8_t Kind,
                                     const uint8_t* Name) {
  int level = VQElementLevel(A1, A2, A3, A4);
  if (level == 0) return {};
  // Type byte, two bytes per level and the name: level 1 takes 1 + 2 + 50 = 53. Level 4 has one
  // more byte for Kind: 1 + 8 + 1 + 50 = 60.
  static const size_t kSize[5] = {0, 53, 55, 57, 60};
  std::vector<uint8_t> b(kSize[level], 0);
  // Relies on the type codes of the four levels being consecutive from VQ_ELEMENT1.
  b[0] = static_cast<uint8_t>(VQ_ELEMENT1 + level - 1);
  const uint16_t words[4] = {A1, A2, A3, A4};
  size_t pos = 1;
  for (int i = 0; i < level; ++i, pos += 2) PutWord(&b[pos], words[i]);
  if (level == 4) b[pos++] = Kind;
  // The whole field is copied whatever the text's length, so Name must point to
  // VQ_ELEMENT_NAME_SIZE readable bytes, as PutFixedText fills them.
  std::memcpy(&b[pos], Name, VQ_ELEMENT_NAME_SIZE);
  return b;
}

// A parent is named by the decimal text of its deepest word: 3, 12, 0 gives a level 2 element
// named "12". An address of zeros gives an empty vector.
std::vector<uint8_t> EncodeVQParentElement(uint16_t A1, uint16_t A2, uint16_t A3) {
  int level = VQElementLevel(A1, A2, A3, 0);
  if (level == 0) return {};
  const uint16_t deepest = level == 3 ? A3 : level == 2 ? A2 : A1;
  uint8_t name[VQ_ELEMENT_NAME_SIZE];
  PutFixedText(std::to_string(deepest), name, VQ_ELEMENT_NAME_SIZE);
  return EncodeVQElement(A1, A2, A3, 0, 0, name);
}

TDateTime DecodeVQTime(std::span<const uint8_t> Buf) {
  TByteReader in(Buf.first(std::min(Buf.size(), VQ_TIME_SIZE)));
  // The time follows the one-byte record type.
  in.Skip(1);
  const TDateTime t = in.F64();
  in.Seek(VQ_TIME_SIZE);
  return t;
}

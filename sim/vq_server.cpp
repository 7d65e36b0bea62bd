/*
 * Plays the server end of a binary record protocol: incoming bytes are cut into fixed-size
 * records, decoded into structs that tests can fetch, and answered with frames built by the free
 * functions here. RequestEnd takes the size from the type byte, and Answer checks it against the
 * same table before decoding, which keeps the decoders' offsets inside the record. Uploaded nodes
 * join FKnown, which decides how later element checks are answered. Setters and getters reach this
 * state under the guard from Hold, while Command turns text lines into setter calls and unprompted
 * frames.
 */
#include "sim/vq_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "sim/models.h"

namespace vqsim {

namespace {

// Low byte first: 0x1234 is stored as 34 12. b must already hold at + 2 bytes.
void Word(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] + 256 * p[1]); }

int32_t Long(const uint8_t* p) {
  // The bytes are widened to unsigned before shifting, because a top byte of 80h or more would not
  // fit a shifted int; FF FF FF FF comes out as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Goes through the double's bit pattern and shifts, so the stored order is low byte first whatever
// the host's byte order.
void Real(Bytes& b, size_t at, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

double Real(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

// Text of a NUL-terminated field of at most n bytes.
std::string Text(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Record sizes the daemon sends, by type byte; 0 for an unknown type.
size_t ClientRecordSize(uint8_t id) {
  // Sizes include the type byte and must agree with the decoders: 14h ends with a word at 39,
  // giving 41, and 0Ah takes 1 + 8 + 1 + 50 = 60. A new type needs an entry here and its own case
  // in Answer, whose default branch would decode it as a node.
  switch (id) {
    case 0x2A: return 72;
    case 0x14: return 41;
    case 0x29: return 317;
    case 0x12: return 1;
    case 0x19: return 10;
    case 0x07: return 53;
    case 0x08: return 55;
    case 0x09: return 57;
    case 0x0A: return 60;
    default: return 0;
  }
}

// Decoders of the records the daemon sends; p holds the whole record.
TLogin DecodeLogin(const uint8_t* p) {
  TLogin l;
  l.Byte1 = p[1];
  l.Login = Text(p + 2, 40);
  l.Password = Text(p + 42, 20);
  l.Major = p[62];
  l.Minor = p[63];
  l.ReservedZero = AllZero(p + 64, 8);
  return l;
}

TValue DecodeValue(const uint8_t* p) {
  TValue v;
  v.ClientID = Long(p + 1);
  v.Time = Real(p + 5);
  v.A1 = Word(p + 13);
  v.A2 = Word(p + 15);
  v.A3 = Word(p + 17);
  v.A4 = Word(p + 19);
  v.DType = p[21];
  v.State = p[22];
  std::memcpy(v.Value.data(), p + 23, 16);
  v.Reserved = Word(p + 39);
  return v;
}

TStat DecodeStat(const uint8_t* p) {
  TStat s;
  s.Lines = Word(p + 1);
  s.Devices = Word(p + 3);
  s.ReservedZero = AllZero(p + 5, 12);
  s.Version = Text(p + 17, 300);
  return s;
}

// An element check (19h) or an element of level 1..4 (07h..0Ah).
TUpload DecodeUpload(const uint8_t* p) {
  TUpload u;
  if (p[0] == 0x19) {
    u.IsCheck = true;
    u.A1 = Word(p + 1);
    u.A2 = Word(p + 3);
    u.A3 = Word(p + 5);
    u.A4 = Word(p + 7);
    return u;
  }
  // The type byte gives the level: 08h is level 2, so words at 1 and 3 are read and the name
  // starts at 5. Address parts beyond the level stay 0, so nodes of every level share one
  // four-word key in FKnown.
  u.Level = p[0] - 0x06;
  uint16_t w[4] = {0, 0, 0, 0};
  for (int i = 0; i < u.Level; ++i) w[i] = Word(p + 1 + 2 * i);
  u.A1 = w[0];
  u.A2 = w[1];
  u.A3 = w[2];
  u.A4 = w[3];
  size_t nameAt = 1 + 2 * static_cast<size_t>(u.Level);
  if (u.Level == 4) u.Kind = p[nameAt++];
  u.Name = Text(p + nameAt, 50);
  return u;
}

bool ParseAddress(const std::string& s, std::array<uint16_t, 4>& a) {
  std::stringstream ss(s);
  std::string part;
  for (size_t i = 0; i < a.size(); ++i) {
    // A short address such as 1.2.3 fails here at the fourth part; 1.2.3.4.5 fails at the closing
    // peek, which finds text left over. After a failure a may hold the parts parsed so far.
    if (!std::getline(ss, part, '.') || part.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(part.c_str(), &end, 10);
    if (*end || v < 0 || v > 65535) return false;
    a[i] = static_cast<uint16_t>(v);
  }
  return ss.peek() == std::char_traits<char>::eof();
}

}  // namespace

Bytes LoginAnswer(int32_t ClientID, double ServerTime, uint8_t VersionHigh, uint8_t VersionLow, uint8_t StructID) {
  Bytes b(25, 0);
  b[0] = StructID;
  auto u = static_cast<uint32_t>(ClientID);
  for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(u >> (8 * i));
  b[5] = 0x5A;  // not read by the daemon
  Real(b, 6, ServerTime);
  b[14] = VersionHigh;
  b[15] = VersionLow;
  for (size_t i = 18; i < 25; ++i) b[i] = 0xA5;  // not read by the daemon
  return b;
}

// The type byte is followed by 12 filler bytes, the address words at 13 to 20, one more filler
// byte at 21 and the data from 22 to 38. Junk sets the filler.
Bytes Control(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4, const std::array<uint8_t, 17>& Data, uint8_t Junk) {
  Bytes b(39, 0);
  b[0] = 0x15;
  for (size_t i = 1; i <= 12; ++i) b[i] = Junk;
  Word(b, 13, A1);
  Word(b, 15, A2);
  Word(b, 17, A3);
  Word(b, 19, A4);
  b[21] = Junk;
  std::memcpy(&b[22], Data.data(), 17);
  return b;
}

Bytes Time(double ServerTime) {
  Bytes b(15, 0);
  b[0] = 0x16;
  Real(b, 1, ServerTime);
  return b;
}

Bytes Notice() {
  Bytes b(20, 0);
  b[0] = 0x28;
  return b;
}

Bytes CheckAnswer() {
  Bytes b(13, 0);
  b[0] = 0x64;
  return b;
}

Bytes ElementAnswer(bool Exists) {
  Bytes b(13, 0);
  b[0] = 0x19;
  // Byte 1 is 0 for an element that exists. The type byte tells this answer from that of
  // CheckAnswer, which is also 13 bytes long.
  if (!Exists) b[1] = 1;
  return b;
}

std::string TUpload::Describe() const {
  char buf[160];
  if (IsCheck)
    std::snprintf(buf, sizeof buf, "check %u.%u.%u.%u", A1, A2, A3, A4);
  else if (Level == 4)
    std::snprintf(buf, sizeof buf, "node4 %u.%u.%u.%u k%u '%s'", A1, A2, A3, A4, Kind, Name.c_str());
  else if (Level == 3)
    std::snprintf(buf, sizeof buf, "node3 %u.%u.%u '%s'", A1, A2, A3, Name.c_str());
  else if (Level == 2)
    std::snprintf(buf, sizeof buf, "node2 %u.%u '%s'", A1, A2, Name.c_str());
  else
    std::snprintf(buf, sizeof buf, "node1 %u '%s'", A1, Name.c_str());
  return buf;
}

// ---- the model ----

void TVQSimModel::SetClientID(int32_t Id) {
  auto g = Hold();
  FClientID = Id;
}
void TVQSimModel::SetServerTime(double T) {
  auto g = Hold();
  FFixedTime = true;
  FServerTime = T;
}
void TVQSimModel::UseCurrentTime() {
  auto g = Hold();
  FFixedTime = false;
}
// Takes no guard itself, so Command wraps its call in one.
double TVQSimModel::ServerTime() const { return FFixedTime ? FServerTime : Now(); }
void TVQSimModel::SetVersion(uint8_t High, uint8_t Low) {
  auto g = Hold();
  FVerHigh = High;
  FVerLow = Low;
}
void TVQSimModel::SetLoginMode(TLoginMode M) {
  auto g = Hold();
  FLoginMode = M;
}
void TVQSimModel::SetAnswerChecks(bool On) {
  auto g = Hold();
  FAnswerChecks = On;
}
void TVQSimModel::AddKnownNode(uint16_t A1, uint16_t A2, uint16_t A3, uint16_t A4) {
  auto g = Hold();
  FKnown.insert({A1, A2, A3, A4});
}

// The getters return copies made under the guard, so a caller can go through them while further
// records arrive.
std::vector<TLogin> TVQSimModel::Logins() {
  auto g = Hold();
  return FLogins;
}
std::vector<TValue> TVQSimModel::Values() {
  auto g = Hold();
  return FValues;
}
std::vector<TStat> TVQSimModel::Stats() {
  auto g = Hold();
  return FStats;
}
std::vector<TUpload> TVQSimModel::Uploads() {
  auto g = Hold();
  return FUploads;
}
int TVQSimModel::Checks() {
  auto g = Hold();
  return FChecks;
}
std::vector<std::string> TVQSimModel::Errors() {
  auto g = Hold();
  return FErrors;
}

TSimCut TVQSimModel::RequestEnd(const TSimBytes& Pending) {
  // Pending must hold at least one byte. For type 14h, 30 bytes ask for more, while 82 bytes yield
  // a request of 41 and leave the rest for the next cut.
  const size_t size = ClientRecordSize(Pending[0]);
  if (size == 0) {
    FErrors.push_back("unknown record type " + std::to_string(Pending[0]));
    // Without a size the start of the next record cannot be found, so there is no point at which
    // to resume.
    return TSimCut::Close();
  }
  return Pending.size() < size ? TSimCut::NeedMore() : TSimCut::Request(size);
}

TSimAnswer TVQSimModel::Answer(const TSimBytes& Request) {
  TSimAnswer a;
  const uint8_t* p = Request.data();
  const uint8_t id = p[0];
  // An unknown type has size 0 and ends here too, so the default branch below sees only 07h to
  // 0Ah.
  if (Request.size() != ClientRecordSize(id)) {
    FErrors.push_back("record " + std::to_string(id) + " of " + std::to_string(Request.size()) + " bytes");
    return a;
  }
  // The early record is noted as an error but still decoded, stored and answered as usual.
  if (!FLoggedIn && id != 0x2A) FErrors.push_back("record " + std::to_string(id) + " before login");
  switch (id) {
    case 0x2A: {
      FLogins.push_back(DecodeLogin(p));
      const double time = ServerTime();
      // Accept alone sets FLoggedIn. Refuse sends client ID -1, BadAnswer a type byte of 2Ch, and
      // Stall leaves the frame empty.
      switch (FLoginMode) {
        case TLoginMode::Accept:
          a.Frame = LoginAnswer(FClientID, time, FVerHigh, FVerLow);
          FLoggedIn = true;
          break;
        case TLoginMode::Refuse: a.Frame = LoginAnswer(-1, time, FVerHigh, FVerLow); break;
        case TLoginMode::BadAnswer: a.Frame = LoginAnswer(FClientID, time, FVerHigh, FVerLow, 0x2C); break;
        case TLoginMode::Stall: break;
      }
      break;
    }
    case 0x14: FValues.push_back(DecodeValue(p)); break;
    case 0x29: FStats.push_back(DecodeStat(p)); break;
    case 0x12:
      ++FChecks;
      if (FAnswerChecks) a.Frame = CheckAnswer();
      break;
    case 0x19: {
      TUpload u = DecodeUpload(p);
      FUploads.push_back(u);
      a.Frame = ElementAnswer(FKnown.count({u.A1, u.A2, u.A3, u.A4}) > 0);
      break;
    }
    default: {  // 0x07 .. 0x0A: a node of level 1 .. 4
      TUpload u = DecodeUpload(p);
      FUploads.push_back(u);
      // Remembering the node makes a later 19h check of the same address report that it exists.
      FKnown.insert({u.A1, u.A2, u.A3, u.A4});
      a.Frame = ElementAnswer(true);
      break;
    }
  }
  return a;
}

// Decodes the request afresh and changes no state. A login is described without its password;
// types with no text here and records of the wrong size give an empty string.
std::string TVQSimModel::Describe(const TSimBytes& Request) {
  if (Request.empty() || Request.size() != ClientRecordSize(Request[0])) return "";
  char buf[400];
  switch (Request[0]) {
    case 0x2A: return "login " + DecodeLogin(Request.data()).Login;
    case 0x14: {
      TValue v = DecodeValue(Request.data());
      std::string s = "value " + std::to_string(v.A1) + "." + std::to_string(v.A2) + "." + std::to_string(v.A3) + "." +
                      std::to_string(v.A4) + " type=" + std::to_string(v.DType) + " state=" + std::to_string(v.State) +
                      " data=";
      for (uint8_t b : v.Value) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
      }
      return s;
    }
    case 0x29: {
      TStat st = DecodeStat(Request.data());
      return "stat lines=" + std::to_string(st.Lines) + " devices=" + std::to_string(st.Devices) + " " + st.Version;
    }
    default: return "";
  }
}

std::string TVQSimModel::Command(const std::string& Line) {
  std::stringstream ss(Line);
  std::string word;
  ss >> word;
  if (word == "control") {
    std::string addr;
    ss >> addr;
    std::array<uint16_t, 4> a{};
    if (!ParseAddress(addr, a)) return "error bad address " + addr;
    std::array<uint8_t, 17> data{};
    std::string b;
    // Takes up to 17 hex bytes: "1F 0A" sets data[0] and data[1] and leaves the others 0.
    for (size_t i = 0; i < data.size() && (ss >> b); ++i)
      data[i] = static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16));
    return (SendControl(a[0], a[1], a[2], a[3], data) ? "sent control " : "error control ") + addr;
  }
  if (word == "time") {
    double t;
    {
      // The inner scope ends the guard before SendTime is called, so it covers only the reading of
      // the time.
      auto g = Hold();
      t = ServerTime();
    }
    return SendTime(t) ? "sent time" : "error time";
  }
  if (word == "clock") {
    std::string rest;
    std::getline(ss >> std::ws, rest);
    if (rest == "now") {
      UseCurrentTime();
      return "ok clock now";
    }
    int d, mo, y, h, mi, se;
    char tail;
    TDateTime day, time;
    // tail catches text after the seconds: a full match converts six fields, a trailing character
    // makes seven and a shorter line fewer, so the count must be exactly six.
    if (std::sscanf(rest.c_str(), "%2d-%2d-%4d %2d:%2d:%2d%c", &d, &mo, &y, &h, &mi, &se, &tail) != 6 ||
        !TryEncodeDate(y, mo, d, day) || !TryEncodeTime(h, mi, se, 0, time))
      return "error bad clock " + rest;
    SetServerTime(day + time);
    return "ok clock " + rest;
  }
  if (word == "notice") return SendNotice() ? "sent notice" : "error notice";
  return "";
}

// ---- the server ----

TVQSimServer::TVQSimServer(int RecvBuffer, const std::string& Host, uint16_t Port) {
  FFront.SetReceiveBuffer(RecvBuffer);
  try {
    // A start that fails with ESocketError does not leave the constructor as an exception; it is
    // recorded as FListening false, for the owner to test.
    FFront.Start(Host, Port);
    FListening = true;
  } catch (const ESocketError&) {
    FListening = false;
  }
}

}  // namespace vqsim

// A const object at namespace scope is local to its file by default; extern gives this entry
// external linkage so that other files can refer to it.
extern const TSimModelInfo SimVQModel = {"vq", TSimFrontKind::Tcp, MakeSimModel<vqsim::TVQSimModel>,
                                         "upstream dispatch server"};

/*
 * Frames Modbus requests in RTU or ASCII, sends them over the TNYLDevice line and unpacks the
 * checked answers. A register read goes from ReadRegisters through ReadSureAnswer to
 * ReadRegistersOnce, which calls SendRequest and then ReceiveAnswer; a user request takes the same
 * two steps without ReadSureAnswer. FrameMode picks the request's framing, the receiver and the
 * way WholeAnswers counts, so it must not change between a request and its answer. A failed read
 * or user request sets LastError; a success does not clear it.
 */
#include "framework/line/modbus_device.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/support/time_helpers.h"
#include "core/wire/checksums.h"
#include "framework/line/modbus_rtu.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/str_utils.h"

namespace {

// The value of a hexadecimal digit; anything else counts as 0.
uint8_t HexDigit(uint8_t C) {
  if (C >= '0' && C <= '9') return static_cast<uint8_t>(C - '0');
  if (C >= 'A' && C <= 'F') return static_cast<uint8_t>(C - 'A' + 10);
  if (C >= 'a' && C <= 'f') return static_cast<uint8_t>(C - 'a' + 10);
  return 0;
}

}  // namespace

TModBusDevice::TModBusDevice(TZAMPort* APort, uint8_t Address, uint16_t ID) : TNYLDevice(APort, Address, ID) {
  DeviceID = "MODB";
  // The counter reads FrameMode at each call, so a framing chosen later by ReadParameters or
  // SetFrameMode applies without registering again.
  SetAnswerCounter([this](uint32_t, const uint8_t* From, size_t Len) { return WholeAnswers(FrameMode, From, Len); });
}

size_t TModBusDevice::WholeAnswers(int32_t Mode, const uint8_t* From, size_t Len) {
  if (Mode == fmRTU) {
    // The byte count is no length to go by (an answer to function 41h has
    // none): a frame ends where the CRC over it comes out 0. A CRC whose
    // high byte is 0 comes out 0 a byte early as well, so the frames are
    // the split into the most of them: most[i] whole frames from byte i.
    std::vector<size_t> most(Len + 1, 0);
    // Going backwards makes most[i + 1] final before it is used. Two 8-byte frames give most[8] =
    // 1, then most[0] = 1 + most[8] = 2; if the first also closes after 7 bytes, that split scores
    // 1 + most[7], normally 1, and the maximum keeps 2.
    for (size_t from = Len; from-- > 0;) {
      uint16_t crc = 0xFFFF;
      for (size_t i = from; i < Len && i - from < kMaxRTUFrame; ++i) {
        crc = CRC16(From + i, 1, crc);
        if (crc == 0 && i + 1 - from >= kMinRTUFrame) most[from] = std::max(most[from], 1 + most[i + 1]);
      }
    }
    return most[0];
  }
  if (Mode != fmASCII) return 0;
  // ':', hexadecimal pairs whose sum with the LRC is 0, CR LF.
  size_t whole = 0;
  for (size_t at = 0; at < Len && From[at] == ':';) {
    size_t cr = at + 1;
    while (cr < Len && From[cr] != '\r' && cr - at < static_cast<size_t>(MaxASCIIText)) ++cr;
    // The bound on cr + 1 comes first because it guards both reads after it. cr - at counts the
    // colon too, so 5 means four digits, the shortest text.
    if (cr + 1 >= Len || From[cr] != '\r' || From[cr + 1] != '\n' || (cr - at - 1) % 2 != 0 || cr - at < 5) break;
    uint8_t sum = 0;
    for (size_t i = at + 1; i < cr; i += 2)
      sum = static_cast<uint8_t>(sum + (HexDigit(From[i]) << 4 | HexDigit(From[i + 1])));
    if (sum != 0) break;
    ++whole;
    at = cr + 2;
  }
  return whole;
}

void TModBusDevice::ReadParameters() {
  TNYLDevice::ReadParameters();
  bool ascii = false;
  GetParamBool("USEASCII", ascii, false);
  if (ascii) FrameMode = fmASCII;
}

uint8_t TModBusDevice::ReadSlaveParameters(uint8_t DefaultSlave) {
  int32_t retry = 3;
  GetParamBounded("RETRY", retry, 3, kMaxRetries);
  SetRetryCount(retry);
  uint8_t slave = DefaultSlave;
  GetParamByte("ADDR", slave, DefaultSlave);
  SetSlaveAddress(slave);
  // any number the line has no code for (a negative one, one beyond 32
  // bits) runs at the default, without a word
  double baud;
  GetParamListed("SPEED", baud, 9600);
  // The range test must precede the cast, since converting a double beyond uint32_t is undefined;
  // a NaN fails both comparisons and takes the default.
  return baud >= 0 && baud <= UINT32_MAX ? NYLSpeedCode(static_cast<uint32_t>(baud), DefaultSpeedCode)
                                         : DefaultSpeedCode;
}

uint8_t TModBusDevice::ModbusLRC(const uint8_t* Buf, int32_t Len) {
  uint8_t sum = 0;
  for (int32_t i = 0; i < Len; ++i) sum = static_cast<uint8_t>(sum + Buf[i]);
  return static_cast<uint8_t>(-sum);
}

std::vector<uint8_t> TModBusDevice::RequestFrame(uint8_t Fn, const uint8_t* Data, int32_t Len) const {
  if (Len < 0 || (Len > 0 && Data == nullptr)) return {};
  std::vector<uint8_t> pdu;
  pdu.reserve(static_cast<size_t>(Len) + 2);
  pdu.push_back(SlaveAddress);
  pdu.push_back(Fn);
  pdu.insert(pdu.end(), Data, Data + Len);
  std::vector<uint8_t> frame;
  if (FrameMode == fmRTU) {
    if (pdu.size() + 2 > kMaxRTUFrame) return {};
    frame = pdu;
    const uint16_t crc = CRC16(pdu.data(), static_cast<int32_t>(pdu.size()), 0xFFFF);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
  } else if (FrameMode == fmASCII) {
    pdu.push_back(ModbusLRC(pdu.data(), static_cast<int32_t>(pdu.size())));
    // At most 123 data bytes fit: with address, function and LRC they make 126, and 126 * 2 + 3 =
    // 255. The RTU limit above allows 252.
    if (static_cast<int32_t>(pdu.size()) * 2 + 3 > MaxASCIIText) return {};
    std::string text = ":";
    for (uint8_t b : pdu) text += IntToHex(static_cast<uint32_t>(b), 2);
    text += "\r\n";
    frame.assign(text.begin(), text.end());
  }
  return frame;
}

bool TModBusDevice::SendRequest(uint8_t Fn, const uint8_t* Data, int32_t Len) {
  const std::vector<uint8_t> frame = RequestFrame(Fn, Data, Len);
  if (frame.empty()) return false;
  // Purging just before sending keeps late bytes of an earlier exchange from being read as this
  // answer; an unframable request leaves the input alone.
  if (!Purge()) return false;
  return SENDBLOCK(frame.data(), static_cast<uint16_t>(frame.size()));
}

bool TModBusDevice::ReceiveAnswer(uint8_t* Buf, int32_t N) {
  if (N < 0) return false;
  if (FrameMode == fmRTU) return ReceiveRTU(Buf, N);
  if (FrameMode == fmASCII) return ReceiveASCII(Buf, N);
  return false;
}

bool TModBusDevice::ReceiveRTU(uint8_t* Buf, int32_t N) {
  std::vector<uint8_t> frame;
  // An exception answer carries 1 byte after its head (5 in all) even where
  // the caller's buffer is shorter.
  int32_t n = N;
  Delay(FirstWait);
  // The lambda sets n to 1 for an exception, and the copy below relies on that. For 4 registers N
  // is 9: at the default ByteWait the head gets 80 ms and the other 11 bytes 360 ms. Clamping at 0
  // keeps a negative wait from becoming a huge unsigned one.
  const TRTUAnswer got = ReadRTUAnswer(
      *this, frame, 2, static_cast<uint32_t>(std::max(0, 2 * ByteWait)), [&](const std::vector<uint8_t>& Head) {
        if ((Head[1] & 0x80) != 0) n = 1;
        return TRTURest{static_cast<size_t>(n) + 2, static_cast<uint32_t>(std::max(0, n * ByteWait))};
      });
  if (got == TRTUAnswer::NoHead || got == TRTUAnswer::NoRest) return false;
  // frame holds n + 4 bytes and Buf N + 4, so the smaller bounds the copy: with N = 0 an
  // exception's fifth byte is dropped. Buf is written before the checks, so it may change even on
  // false.
  std::copy_n(frame.begin(), std::min(n, N) + 4, Buf);
  if ((frame[1] & 0x80) != 0) {
    DebugLog("answer with error code:" + std::to_string(frame[2]));
    return false;
  }
  if (got == TRTUAnswer::BadCheckSum) {
    DebugLog("bad check sum");
    return false;
  }
  return !Behind();
}

bool TModBusDevice::Behind() {
  if (!MoreAfterAnswer()) return false;
  DebugLog("more bytes after the answer");
  return true;
}

bool TModBusDevice::ReceiveASCII(uint8_t* Buf, int32_t N) {
  // Colon, two digits each for address, function, N bytes and LRC, CR LF: N = 9 takes exactly 27
  // characters.
  const int32_t L = 2 * N + 9;
  std::string text;
  Delay(FirstWait);
  // Each pass drains what has arrived, then waits ByteWait, so a silent line is given up after L
  // passes, a stopping thread sooner.
  for (int32_t pass = 0; pass < L && static_cast<int32_t>(text.size()) < L && !IsTerminated(); ++pass) {
    uint8_t b = 0;
    while (static_cast<int32_t>(text.size()) < L && ReceiveByte(b)) text += static_cast<char>(b & 0x7F);
    Delay(ByteWait);
  }
  if (static_cast<int32_t>(text.size()) != L || text[0] != ':' || text[L - 2] != '\r' || text[L - 1] != '\n')
    return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(N) + 3);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(HexDigit(static_cast<uint8_t>(text[1 + 2 * i])) << 4 |
                                    HexDigit(static_cast<uint8_t>(text[2 + 2 * i])));
  // The received LRC is among the bytes, so an intact text sums to 0. Buf stays untouched until
  // this and Behind have passed.
  if (ModbusLRC(bytes.data(), static_cast<int32_t>(bytes.size())) != 0) return false;
  if (Behind()) return false;
  std::copy(bytes.begin(), bytes.end(), Buf);
  return true;
}

bool TModBusDevice::ParseRegisterSpec(const std::string& Spec, uint16_t& Reg, uint8_t& Fn) {
  if (Spec.empty()) return false;
  switch (Spec[0]) {
    case '1': Fn = 2; break;
    case '3': Fn = 4; break;
    case '4': Fn = 3; break;
    default: return false;
  }
  // References count from 1, the wire from 0: "40011" gives 11 - 1 = 10. A rest that is no number
  // counts as 1, hence register 0.
  Reg = static_cast<uint16_t>(StrToIntDef(Spec.substr(1), 1) - 1);
  return true;
}

namespace {

// The 4 data bytes of a register read: the first register and the count,
// each high byte first.
std::array<uint8_t, 4> ReadData(uint16_t Reg, uint16_t Count) {
  return {static_cast<uint8_t>(Reg >> 8), static_cast<uint8_t>(Reg & 0xFF), static_cast<uint8_t>(Count >> 8),
          static_cast<uint8_t>(Count & 0xFF)};
}

}  // namespace

bool TModBusDevice::ReadRegistersOnce(uint8_t* Buf, uint16_t Reg, uint8_t Fn, uint16_t Count) {
  if (Count > MaxRegisters) {
    LastError = erNotSent;
    return false;
  }
  const std::array<uint8_t, 4> data = ReadData(Reg, Count);
  if (!SendRequest(Fn, data.data(), 4)) {
    LastError = erNotSent;
    return false;
  }
  const int32_t bytes = DataBytes(Fn, Count);
  // The extra byte is the byte count ahead of the data, so the data starts at index 3. Ten
  // discrete inputs give 2 data bytes, n = 3 and a 7-byte buffer.
  const int32_t n = bytes + 1;
  std::vector<uint8_t> ans(static_cast<size_t>(n) + 4);
  if (!ReceiveAnswer(ans.data(), n)) {
    LastError = erNoAnswer;
    return false;
  }
  if ((ans[1] & 0x80) != 0) {
    LastError = erException;
    return false;
  }
  std::copy_n(ans.begin() + 3, bytes, Buf);
  return true;
}

bool TModBusDevice::ReadRegisters(uint8_t* Buf, const std::string& Spec, uint16_t Count) {
  uint16_t reg = 0;
  uint8_t fn = 0;
  if (!ParseRegisterSpec(Spec, reg, fn)) {
    DebugLog("bad register reference: " + Spec);
    LastError = erNotSent;
    return false;
  }
  const int32_t attempts = std::max(1, RetryCount);
  bool asked = false;
  auto read = [&] {
    asked = true;
    for (int32_t i = 0; i < attempts; ++i) {
      if (i > 0 && IsTerminated()) break;
      if (ReadRegistersOnce(Buf, reg, fn, Count)) return true;
      RequestGivenUp();
    }
    return false;
  };
  // Nothing goes out for a count no answer can carry.
  if (Count > MaxRegisters) return read();
  const std::array<uint8_t, 4> data = ReadData(reg, Count);
  const std::vector<uint8_t> request = RequestFrame(fn, data.data(), 4);
  // The framed bytes identify the request: the same slave, function, register and count in the
  // same framing give the same string.
  if (ReadSureAnswer(*this, read, std::string(request.begin(), request.end()))) return true;
  // A read that ran has set LastError itself; one that never ran would leave an old value there.
  if (!asked) LastError = erNoAnswer;  // another request's answer stayed in doubt
  return false;
}

bool TModBusDevice::UserRequestOnce(const uint8_t* Data, uint16_t Len, uint16_t AnsLen, uint8_t* Answer) {
  if (!SendRequest(UserFunction, Data, Len)) {
    LastError = erNotSent;
    return false;
  }
  if (!ReceiveAnswer(Answer, AnsLen)) {
    LastError = erNoAnswer;
    return false;
  }
  return true;
}

bool TModBusDevice::UserRequest(const uint8_t* Data, uint16_t Len, uint16_t AnsLen, uint8_t* Answer) {
  const int32_t attempts = std::max(1, RetryCount);
  for (int32_t i = 0; i < attempts; ++i) {
    if (UserRequestOnce(Data, Len, AnsLen, Answer)) return true;
    // Follows each failed attempt, the last one included, as in ReadRegisters.
    RequestGivenUp();
  }
  return false;
}

/*
 * Moves blocks between the host and a receiver, byte by byte or as fast blocks depending on
 * UseFast. All transfers pass through Exchange and ExchangeFast, which repeat and count the
 * attempts. A phase is advanced only after an answer shows that the transfer was taken, so a
 * repeat goes out with the same command code. ReadReception builds on the block reads to empty the
 * reception buffer, and clears it through SetTransferMode when a block makes no sense.
 */
#include "framework/radio/zike.h"

#include <algorithm>

#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "platform/rtl/format.h"

void TZIKE::ReadParameters() {
  TArchiveDevice::ReadParameters();
  GetParamBool("USEFASTHUX", UseFast, IsPortFast());
}

bool TZIKE::AlwaysCRC() { return true; }

bool TZIKE::UseFastHUX() { return UseFast; }

bool TZIKE::Exchange(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  TZAMPort* p;
  if (!GetPort(p)) return false;
  // Fetched once before the loop, so all repeats of a transfer go to the same receiver.
  const uint8_t addr = GetTransferAddress();
  for (int32_t attempt = 1;; ++attempt) {
    if (CountAttempt(PortExchange(addr, Data, Cmd, UseFastHUX(), Ans1, Ans2))) return true;
    if (LastResult == brNoBox || attempt >= Attempts) return false;
  }
}

bool TZIKE::ExchangeFast(uint8_t Cmd, uint8_t Len, const uint8_t* Data, uint8_t* AnsData, uint8_t& AnsLen) {
  TZAMPort* p;
  // Zeroed before the port is asked for, so a caller sees an empty answer when there is no port.
  AnsLen = 0;
  if (!GetPort(p)) return false;
  const uint8_t addr = GetTransferAddress();
  for (int32_t attempt = 1;; ++attempt) {
    if (CountAttempt(THUXDevice::ExchangeFast(addr, Cmd, Len, Data, AnsData, AnsLen))) return true;
    if (LastResult == brNoBox || attempt >= Attempts) return false;
  }
}

bool TZIKE::SetTransferMode(bool On) {
  uint8_t a1, a2;
  if (!Exchange(0, On ? TransferOnCmd : TransferOffCmd, a1, a2)) return false;
  // Only an answered command resets the phases; after a failure they stay as they were.
  ResetPhases();
  return true;
}

bool TZIKE::WriteByte(uint8_t B) {
  uint8_t a1, a2;
  const uint8_t cmd = GetWritePhase(false) ? WriteByteCmd : WriteByteCmd + 1;
  if (!Exchange(B, cmd, a1, a2)) return false;
  // Not reached on failure, so the next call uses the same command code again.
  NextWritePhase(false);
  return true;
}

bool TZIKE::ReadByte(uint8_t& B) {
  uint8_t a1, a2;
  const uint8_t cmd = GetReadPhase(false) ? ReadByteCmd : ReadByteCmd + 1;
  if (!Exchange(0, cmd, a1, a2) || (a2 & NoByte) != 0) return false;
  B = a1;
  NextReadPhase(false);
  return true;
}

bool TZIKE::WriteBlock(const uint8_t* Data, uint16_t Count) {
  if (UseFast) {
    // the box carries at most MaxFastData bytes; a cut block would be
    // reported as written while the receiver got only its head
    if (Count > TZAMPort::MaxFastData) {
      Log(LOG_ERR, StrFmt("%s[%s] WriteBlock(): %d bytes do not fit a fast block of %d, not sent", DeviceID.c_str(),
                          GetAddressText().c_str(), static_cast<int>(Count), TZAMPort::MaxFastData));
      return false;
    }
    uint8_t ans[TZAMPort::MaxFastData];
    uint8_t ansLen = 0;
    const uint8_t cmd = GetWritePhase(true) ? WriteFastCmd : WriteFastCmd + 1;
    if (!ExchangeFast(cmd, static_cast<uint8_t>(Count), Data, ans, ansLen)) return false;
    if (ansLen > 0 && ans[0] > 0) NextWritePhase(true);
  } else {
    for (uint16_t i = 0; i < Count; ++i)
      if (!WriteByte(Data[i])) return false;
  }
  // Both ways of writing end here; a block that failed part way returns earlier and is never
  // marked complete.
  uint8_t a1, a2;
  return Exchange(0, EndBlockCmd, a1, a2);
}

bool TZIKE::ReadBlock(uint8_t* Buf, uint16_t Count, uint32_t Timeout) {
  if (Count == 0) return true;
  if (UseFast) {
    // the request carries Count bytes, the first of them the count itself
    const uint8_t len = static_cast<uint8_t>(Count);
    uint8_t req[256] = {len};
    uint8_t ans[TZAMPort::MaxFastData];
    uint8_t ansLen = 0;
    const uint8_t cmd = GetReadPhase(true) ? ReadFastCmd : ReadFastCmd + 1;
    if (!ExchangeFast(cmd, len, req, ans, ansLen)) return false;
    if (ansLen > 0) NextReadPhase(true);
    // never more than the caller asked for, whatever the receiver sent
    std::copy_n(ans, std::min<int>({ansLen, Count, TZAMPort::MaxFastData}), Buf);
    return ansLen == Count;
  }
  // A Timeout of 100 gives 5 passes with 4 pauses of 20 ms, the time of the exchanges coming on
  // top. Below 20 there is no pass at all and the read fails.
  const uint32_t passes = Timeout / BytePauseMs;
  uint16_t held = 0;
  for (uint32_t pass = 1; pass <= passes && held < Count && !IsTerminated(); ++pass) {
    uint8_t b;
    while (held < Count && ReadByte(b)) Buf[held++] = b;
    // No pause follows the last pass, since nothing would be read after it.
    if (held < Count && pass < passes) SleepMs(BytePauseMs);
  }
  return held == Count;
}

bool TZIKE::ReadRegister(uint8_t Reg, uint8_t& Value) {
  uint8_t a1, a2;
  if (!Exchange(Reg, RegisterReadCmd, a1, a2)) return false;
  Value = a2;
  return true;
}

bool TZIKE::WriteRegister(uint8_t Reg, uint8_t Value) {
  uint8_t old, a1, a2;
  // An exchange carries one data byte, which the value takes up, so the register has to be
  // selected beforehand; the old value is discarded.
  return ReadRegister(Reg, old) && Exchange(Value, RegisterWriteCmd, a1, a2);
}

const char* TZIKE::ReadReception(const TReceptionPass& Pass) {
  for (int32_t blocks = 0;; ++blocks) {
    if (Pass.QuietStop && IsTerminated()) return nullptr;
    uint8_t status, a2;
    if (!Exchange(0, RFStatusCmd, status, a2)) return "can't read RF_STATUS";
    if (Pass.Status) Pass.Status(status);
    if ((status & FrameWaiting) == 0) return nullptr;
    if (blocks >= MaxFramesPerPass || (!Pass.QuietStop && IsTerminated())) {
      Pass.Log(
          StrFmt("WARNING: more than %d packets in one pass, the rest is read at the next poll", MaxFramesPerPass));
      return nullptr;
    }
    if (Pass.QuietStop && IsTerminated()) return nullptr;
    // Zeroed anew for each block, so nothing of a longer earlier frame remains behind a shorter
    // one.
    TReceptionBlock block{};
    if (!ReadByte(block[0])) return "can't read size of received packet";
    const uint8_t size = block[0];
    // a size that leaves no room for the level and the frame length (or,
    // with FastBound, a rest longer than one fast block carries) is no
    // block: the buffer is cleared before anything is read into it
    bool trash = size < 3 || (Pass.FastBound && UseFast && size - 1 > TZAMPort::MaxFastData);
    if (!trash) {
      // The size counts its own byte, which has been read already, hence size - 1 more.
      if (!ReadBlock(block.data() + 1, size - 1, BodyTimeoutMs)) return "can't read body of received packet";
      // The frame length must agree with the block size: a length of 10 needs a size of 12, the
      // two extra bytes being the size and the level.
      trash = size != block[2] + 2;
    }
    if (trash) {
      Pass.Log("receive trash packet, clearing reception buffer");
      // The result is not needed, as the pass ends here either way.
      SetTransferMode(false);
      return nullptr;
    }
    Pass.Take(block);
  }
}

std::string FormatSerialNumber(int32_t N) {
  // Unsigned, so the shift brings in no sign bits; bits 24 to 31 are dropped. 0x0C1234 gives 12
  // and 04660.
  const auto u = static_cast<uint32_t>(N);
  return StrFmt("%.2u%.5u", (u >> 16) & 0xFFu, u & 0xFFFFu);
}

float RadioLevelToDbm(uint8_t Level) {
  if (Level <= 34) return -97.0f;
  // The line starts at -97 for level 34, so there is no jump at the limit; level 74 gives about
  // -74.2.
  return static_cast<float>((Level - 34) * 45.0 / 79.0 - 97.0);
}

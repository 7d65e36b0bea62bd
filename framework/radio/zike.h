// The base of the ZIK-E radio receiver units on the bus. The daemon writes a
// request block into a receiver and reads the reply block back, either as
// fast block frames of a framed bus port or byte by byte with ordinary
// exchanges. Every transfer carries a phase bit, so the receiver can tell a
// repeated transfer from a new one: the base picks the command code by
// phase, the subclass keeps the phases (per receiver) and names the bus
// address every transfer goes to. Nothing here raises: failures are false,
// counted in the exchange statistics and logged by the bus device base.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "framework/archive/archive_device.h"

class TZIKE : public TArchiveDevice {
 public:
  // Receiver commands.
  static constexpr uint8_t EndBlockCmd = 0x24;   // '$': the written block is complete
  static constexpr uint8_t ReadByteCmd = 0x2A;   // phase true; 2Bh phase false
  static constexpr uint8_t WriteByteCmd = 0x2C;  // phase true; 2Dh phase false
  static constexpr uint8_t ReadFastCmd = 0x34;   // phase true; 35h phase false
  static constexpr uint8_t WriteFastCmd = 0x36;  // phase true; 37h phase false
  static constexpr uint8_t TransferOnCmd = 39;   // set up the transceiver
  static constexpr uint8_t TransferOffCmd = 40;  // clear the reception buffer
  static constexpr uint8_t NoByte = 0x02;        // bit of Ans2: the receiver had no byte
  static constexpr int32_t Attempts = 4;         // attempts of every transfer exchange
  static constexpr int32_t BytePauseMs = 20;     // pause between passes of a byte-wise read
  // The status of the reception buffer (command 29h) and its bits.
  static constexpr uint8_t RFStatusCmd = 0x29;
  static constexpr uint8_t FrameWaiting = 0x08, BufferOverflow = 0x80;
  // A pass over the reception buffer reads at most this many blocks, so that
  // a receiver that keeps reporting a waiting frame cannot hold the polling
  // thread; the rest is read at the next pass.
  static constexpr int32_t MaxFramesPerPass = 128;
  // The wait for the body of a received block.
  static constexpr uint32_t BodyTimeoutMs = 100;

  using TArchiveDevice::TArchiveDevice;
  using THUXDevice::ExchangeFast;

  // ARCPRIORITY and USEARCHIVES, then USEFASTHUX (default: the bus port is framed).
  void ReadParameters() override;
  // Receivers always run in check mode.
  bool AlwaysCRC() override;
  // UseFast.
  bool UseFastHUX() override;

  // ---- Supplied by the subclass ----

  // The bus address every transfer goes to (the receiver now served).
  virtual uint8_t GetTransferAddress() = 0;
  // The write phase of block transfers (Fast) or of byte transfers.
  virtual bool GetWritePhase(bool Fast) = 0;
  virtual void NextWritePhase(bool Fast) = 0;
  virtual bool GetReadPhase(bool Fast) = 0;
  virtual void NextReadPhase(bool Fast) = 0;
  // All phases back to their initial state; called after every change of
  // the transfer mode.
  virtual void ResetPhases() = 0;

  // ---- Transfers ----

  // One request to GetTransferAddress: up to 4 counted attempts, stopping at
  // success or when the bus box is not connected.
  bool Exchange(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2);
  // One fast block to GetTransferAddress, attempted like Exchange. AnsData
  // holds at least TZAMPort::MaxFastData bytes.
  bool ExchangeFast(uint8_t Cmd, uint8_t Len, const uint8_t* Data, uint8_t* AnsData, uint8_t& AnsLen);
  // Command 39 (On) or 40; ResetPhases when answered.
  bool SetTransferMode(bool On);
  // Writes Count bytes and ends the block with 24h. A fast block carries at
  // most TZAMPort::MaxFastData bytes: a longer one is refused, nothing sent.
  bool WriteBlock(const uint8_t* Data, uint16_t Count);
  // Reads exactly Count bytes into Buf (never more). Fast: one block
  // exchange; byte-wise: passes of ReadByte until Count bytes are held, at
  // most Timeout / 20 passes with 20 ms between them.
  bool ReadBlock(uint8_t* Buf, uint16_t Count, uint32_t Timeout);
  bool WriteByte(uint8_t B);
  // False (phase kept) when the receiver had no byte.
  bool ReadByte(uint8_t& B);
  // Register Reg of the receiver: the value is the second answer byte.
  bool ReadRegister(uint8_t Reg, uint8_t& Value);
  // Selects the register by reading it, then writes Value.
  bool WriteRegister(uint8_t Reg, uint8_t Value);

  // ---- The reception buffer ----

  // A block as read from the reception buffer: its size S (counting
  // itself), the radio level, then the frame (its first byte L, the frame
  // length); the rest zero.
  using TReceptionBlock = std::array<uint8_t, 256>;
  // What a pass over the reception buffer does besides reading it.
  struct TReceptionPass {
    // The pass's own lines: the bound reached, a block that is no frame.
    std::function<void(const std::string&)> Log;
    // Every status byte read (may be empty).
    std::function<void(uint8_t Status)> Status;
    // A block whose size matched its frame length (S = L + 2); it may raise,
    // which ends the pass.
    std::function<void(const TReceptionBlock&)> Take;
    // True: a stop request ends the pass before its next exchange, without
    // a line. False: it is looked at only when a status reports a waiting
    // frame, and ends the pass with the bound's line.
    bool QuietStop = false;
    // True: a block longer than one fast block carries is taken for trash
    // before its body is read.
    bool FastBound = false;
  };
  // Empties the reception buffer of GetTransferAddress: status, then while
  // a frame is waiting, one block after another, at most MaxFramesPerPass.
  // A block that cannot be a frame clears the buffer (command 40) and ends
  // the pass. Returns nullptr, or the text of the exchange that failed
  // (the pass ends there).
  const char* ReadReception(const TReceptionPass& Pass);

  bool UseFast = false;
};

// A radio module's serial number: bits 16 .. 23 as at least 2 digits, then
// bits 0 .. 15 as at least 5 digits ("1204660").
std::string FormatSerialNumber(int32_t N);
// The receiver's radio level in dBm: -97 up to level 34, then linear
// (-52 at 113).
float RadioLevelToDbm(uint8_t Level);

// The ZIK-E radio receiver as a bus unit model. Frames heard on the radio
// land in a reception buffer (a byte FIFO) that the daemon empties, byte by
// byte (2Ah/2Bh, Ans2 bit 02h: no byte) or as fast blocks (34h/35h, the
// block's first byte is the count asked); the daemon writes a block byte by
// byte (2Ch/2Dh) or as fast blocks (36h/37h, answered with the count taken)
// and ends it with 24h, which sends it. The two codes of each transfer are
// its phase: a transfer with the phase of the last one taken is a repeat
// (its answer was lost), answered again and not taken twice. Command 39
// sets up the transceiver, 40 clears the reception buffer; both forget the
// phases. 29h answers the status byte, 100 selects and reads a register
// (answer: register, value), 101 writes the selected one. F8h (data 0 or
// FFh) answers the version (minor, major), 2Fh sets the floor device mode,
// 23h the even order (Ans1 bit 40h: the transceiver is set up already),
// D2h data 0 the supply byte (Ans2), data 1 the noise word (Ans1 low).
//
// Radio blocks: a frame heard lands in the buffer as one block: its size
// (counting itself), the radio level and the frame. Every block written and
// ended with 24h goes on the air to the blocks in Blocks; their answers are
// heard at once.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/bus/units/radio_block.h"
#include "sim/bus/units/unit_model.h"

class TSimZikeUnit : public TSimUnitModel {
 public:
  static constexpr uint8_t EndBlockCmd = 0x24, StatusCmd = 0x29, ReadByteCmd = 0x2A, WriteByteCmd = 0x2C,
                           ReadFastCmd = 0x34, WriteFastCmd = 0x36, TransferOnCmd = 39, TransferOffCmd = 40,
                           RegReadCmd = 100, RegWriteCmd = 101, FloorModeCmd = 0x2F, EvenOrderCmd = 0x23,
                           MeasureCmd = 0xD2;
  // Status bits: a frame is waiting, a frame with a bad CRC was taken, the
  // buffer overflowed.
  static constexpr uint8_t FrameWaiting = 0x08, CrcAccepted = 0x20, Overflow = 0x80;
  static constexpr uint8_t NoByte = 0x02;
  static constexpr size_t MaxFast = 59;

  // Bytes that join the reception buffer as they are.
  void Receive(const std::vector<uint8_t>& Bytes);
  // A radio frame heard at Level: size, level and frame join the buffer.
  void Hear(const std::vector<uint8_t>& Frame, uint8_t Level);
  // A frame block B transmits.
  void Hear(TSimRadioBlock& B, char Type) { Hear(B.Frame(Type), B.Level); }

  bool AnswerFast(uint8_t Cmd, const std::vector<uint8_t>& Data, std::vector<uint8_t>& Reply) override;

  std::deque<uint8_t> Reception;
  // Status bits besides FrameWaiting (which follows the buffer); command 40
  // clears CrcAccepted and Overflow.
  uint8_t StatusBits = 0;
  uint8_t Registers[256] = {};
  bool TransceiverOn = false;
  // The block being written, and every block ended with 24h, in order.
  std::vector<uint8_t> Writing;
  std::vector<std::vector<uint8_t>> Sent;
  // The blocks in range (borrowed).
  std::vector<TSimRadioBlock*> Blocks;
  uint8_t VccByte = 0x60;
  uint16_t NoiseWord = 0x2000;
  bool FloorMode = false;

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;
  bool IsVersionRequest(uint8_t Data) const override { return Data == 0 || Data == 0xFF; }

 private:
  enum { ByteRead, ByteWrite, FastRead, FastWrite, Kinds };
  // True when Phase repeats the last transfer of the kind taken.
  bool Repeat(int Kind, bool Phase) const { return FLast[Kind] == (Phase ? 1 : 0); }
  void ForgetPhases();
  // The block written goes on the air.
  void Transmit(std::vector<uint8_t> Block);

  int FLast[Kinds] = {-1, -1, -1, -1};  // phase of the last transfer taken, -1 none
  uint8_t FLastByte = 0;
  std::vector<uint8_t> FLastBlock;
  uint8_t FSelected = 0;
};

// Radio receiver answers: the receiver base on the simulated bus box whose
// byte and block answers are the input, through a program of transfers (fast
// blocks on the framed protocol, or byte by byte), register reads and writes
// and transfer-mode changes, with the phases a driver keeps.
#include <array>
#include <memory>
#include <vector>

#include "framework/radio/zike.h"
#include "fuzz/peers.h"

namespace {

class TFuzzReceiver : public TZIKE {
 public:
  using TZIKE::TZIKE;
  uint8_t GetTransferAddress() override { return 12; }
  bool GetWritePhase(bool Fast) override { return Phases[Fast ? 0 : 1]; }
  void NextWritePhase(bool Fast) override { Phases[Fast ? 0 : 1] = !Phases[Fast ? 0 : 1]; }
  bool GetReadPhase(bool Fast) override { return Phases[Fast ? 2 : 3]; }
  void NextReadPhase(bool Fast) override { Phases[Fast ? 2 : 3] = !Phases[Fast ? 2 : 3]; }
  void ResetPhases() override { Phases = {true, true, true, true}; }
  std::array<bool, 4> Phases{true, true, true, true};
};

}  // namespace

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  TFuzzClock clock;
  const uint8_t mode = in.Byte();
  TFuzzBus bus(mode & 3);
  bus.Box.AddUnit(12, std::make_unique<TFuzzBusUnit>(in));
  TFuzzReceiver dev(bus.Port.get(), 12, 1);
  dev.Debug = (mode >> 2) & 3;
  dev.UseFast = (mode & 0x10) != 0;
  for (int step = 0; step < 32 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    switch (op % 8) {
      case 0: (void)dev.SetTransferMode(op & 0x80); break;
      case 1: {
        std::vector<uint8_t> block(in.Byte() % 72, 0xA5);
        (void)dev.WriteBlock(block.data(), static_cast<uint16_t>(block.size()));
        break;
      }
      case 2:
      case 3: {
        const uint16_t count = static_cast<uint16_t>(in.Byte() + ((op & 0x80) ? 256 : 0));
        // exactly Count bytes on the heap: a write beyond them is caught
        auto buf = std::make_unique<uint8_t[]>(count == 0 ? 1 : count);
        (void)dev.ReadBlock(buf.get(), count, in.Byte() * 10u);
        break;
      }
      case 4: {
        uint8_t v;
        (void)dev.ReadRegister(in.Byte(), v);
        break;
      }
      case 5: (void)dev.WriteRegister(in.Byte(), in.Byte()); break;
      case 6: {
        uint8_t b;
        (void)dev.ReadByte(b);
        break;
      }
      default: dev.UseFast = !dev.UseFast; break;
    }
  }
}

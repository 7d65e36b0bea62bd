// Memory-image answers: a meter base behind the NYL-TEM converter on the
// simulated bus box whose word answers are the input, reading any range of
// the image (also past its end), renewing it and asking whether it is ready.
#include <memory>

#include "framework/line/nyltem_device.h"
#include "fuzz/peers.h"

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  TFuzzClock clock;
  const uint8_t mode = in.Byte();
  TFuzzBus bus(mode & 3);
  bus.Box.AddUnit(9, std::make_unique<TFuzzBusUnit>(in));
  TNYLTEMDevice dev(bus.Port.get(), 9, 1);
  dev.Debug = (mode >> 2) & 3;
  for (int step = 0; step < 32 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    switch (op % 4) {
      case 0: {
        const auto offset = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
        const auto count = static_cast<uint16_t>((in.Byte() << 8 | in.Byte()) % 600);
        // exactly Count bytes on the heap: a write beyond them is caught
        auto buf = std::make_unique<uint8_t[]>(count == 0 ? 1 : count);
        (void)dev.ReadMemory(buf.get(), (op & 0x80) ? offset : offset % 512, count);
        break;
      }
      case 1: (void)dev.Refresh(); break;
      case 2: {
        bool answered = false;
        (void)dev.ReadReady(answered);
        break;
      }
      default: dev.DoIO(); break;
    }
  }
}

// Bus answer frames: a bus port on a line that replays the input as the
// box's answers, over a stream (serial) or as datagrams (UDP, each datagram
// a length byte and its bytes). Exchanges run on a fake clock until the
// input is used up.
#include <cstring>

#include "framework/bus/zam_port.h"
#include "fuzz/harness.h"
#include "platform/rtl/clock.h"

namespace {

class TReplayLine : public IZAMLine {
 public:
  TReplayLine(std::span<const uint8_t> Data, bool Datagram) : FIn(Data), FDatagram(Datagram) {}
  bool IsDatagram() const override { return FDatagram; }
  bool IsOpen() const override { return true; }
  bool Send(const uint8_t*, int) override { return true; }
  void Purge() override {}
  bool Read(uint8_t* Buf, int Len) override {
    auto got = FIn.Take(static_cast<size_t>(Len));
    if (!got.empty()) std::memcpy(Buf, got.data(), got.size());
    return got.size() == static_cast<size_t>(Len);
  }
  int ReceiveDatagram(uint8_t* Buf, int Max, int) override {
    if (FIn.Empty()) return -1;
    auto d = FIn.Take(FIn.Byte());
    size_t n = std::min(d.size(), static_cast<size_t>(Max));
    if (n > 0) std::memcpy(Buf, d.data(), n);
    return static_cast<int>(d.size());
  }
  bool Used() const { return FIn.Empty(); }

 private:
  TFuzzReader FIn;
  bool FDatagram;
};

}  // namespace

void FuzzOne(std::span<const uint8_t> Data) {
  static TFakeClock clock;
  TClockGuard guard(&clock);
  TFuzzReader in(Data);
  uint8_t mode = in.Byte();
  auto owned = std::make_unique<TReplayLine>(in.Rest(), (mode & 1) != 0);
  TReplayLine* line = owned.get();
  auto port = TZAMPort::CreateOnLine(std::move(owned), (mode >> 1) & 1, (mode & 4) != 0);
  // a bounded number of exchanges: every one takes input or ends the run
  for (int i = 0; i < 64 && !line->Used(); ++i) {
    uint8_t a1 = 0, a2 = 0;
    if ((mode >> 3) & 1) {
      uint8_t req[TZAMPort::MaxFastData] = {1, 2, 3};
      uint8_t ans[TZAMPort::MaxFastData + 8] = {};
      uint8_t len = 0;
      (void)port->ExecuteFast(static_cast<uint8_t>(i), 0x10, 3, req, ans, len);
    } else {
      (void)port->Execute(static_cast<uint8_t>(i), 0x55, 0x01, (mode >> 4) & 1, a1, a2);
    }
  }
  (void)port->Counters();
}

// Network unit frames: the network device base aimed at a unit (or in
// broadcast mode) whose UDP answers are the input, through a program of
// synchronous and asynchronous requests with the answer lengths the input
// states, on a fake clock.
#include <memory>
#include <vector>

#include "framework/net/net_device.h"
#include "fuzz/peers.h"

namespace {

class TFuzzNetDevice : public TNetDevice {
 public:
  TFuzzNetDevice() : TNetDevice(7) {
    DeviceID = "NET";
    CreateSocket();
  }
};

// An answer buffer of exactly Len bytes on the heap (a write beyond it is caught).
std::unique_ptr<uint8_t[]> Buffer(size_t Len) { return std::make_unique<uint8_t[]>(Len == 0 ? 1 : Len); }

}  // namespace

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  TFuzzClock clock;
  TFuzzUdpPeer udp(in);
  TFuzzNetDevice dev;
  const uint8_t mode = in.Byte();
  dev.AddParameter("DEBUG", mode & 3);
  dev.AddParameter("PORT", (mode & 4) ? "255.255.255.255" : "127.0.0.1:1030");
  dev.ReadParameters();
  dev.SetTimeout((mode >> 3) * 10);
  dev.SetRetryCount(1 + (mode >> 6));
  std::vector<uint8_t> ids;
  for (int step = 0; step < 64 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    const uint8_t cmd = (op & 0x10) ? static_cast<uint8_t>('A' + in.Byte() % 26) : in.Byte();
    const uint8_t len = in.Byte() % 8;
    std::vector<uint8_t> req(len, 0x5A);
    switch (op % 8) {
      case 0: {
        const uint8_t answerLen = in.Byte();
        auto ans = Buffer(answerLen);
        (void)dev.ExecCommand(cmd, 0x0102, req.data(), len, (op & 0x20) ? nullptr : ans.get(), answerLen);
        break;
      }
      case 1: {
        const uint8_t answerLen = in.Byte();
        auto ans = Buffer(answerLen);
        (void)dev.ExecCommandRetry(cmd, 0, req.data(), len, ans.get(), answerLen);
        break;
      }
      case 2:
      case 3: {
        const int32_t id = dev.ExecCommandAsnc(cmd, 0, req.data(), len, in.Byte() % (TNetDevice::kMaxAsyncLen + 4));
        if (id >= 0) ids.push_back(static_cast<uint8_t>(id));
        break;
      }
      case 4: dev.PollAsnc(); break;
      case 5:
      case 6: {
        const uint8_t id = ids.empty() || (op & 0x20) ? in.Byte() : ids[in.Byte() % ids.size()];
        const size_t size = in.Byte() % 80;
        auto buf = Buffer(size);
        (void)dev.TakeAnswer(id, std::span<uint8_t>(buf.get(), size));
        break;
      }
      default:
        if (!ids.empty()) {
          const size_t i = in.Byte() % ids.size();
          dev.RemoveRequest(ids[i]);
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
    }
  }
  (void)dev.GetQuality(0);
}

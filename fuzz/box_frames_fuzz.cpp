// Converter box frames, with the box's UDP answers from the input on a fake
// clock: a serial-line device whose line goes through the box over UDP (data,
// reset and control commands) through a program of line operations, or the
// configuration channel of the box over TCP (the discovery answer, the
// mode-setting and control answers). The TCP line itself carries the
// instrument's bytes unchanged and has no frame of its own.
#include <memory>
#include <string>

#include "framework/line/nyl_device.h"
#include "framework/line/nyld_udp.h"
#include "framework/line/nylde_device.h"
#include "fuzz/peers.h"

namespace {

class TLineDevice : public TNYLDevice {
 public:
  TLineDevice() : TNYLDevice(nullptr, 255, 1) {}
};

std::unique_ptr<uint8_t[]> Buffer(size_t Len) { return std::make_unique<uint8_t[]>(Len == 0 ? 1 : Len); }

void UdpBox(TFuzzReader& In, uint8_t Mode) {
  TLineDevice dev;
  dev.AddParameter("PORT", "udp:127.0.0.1:1030");
  dev.AddParameter("DEBUG", Mode & 3);
  dev.ReadParameters();
  if (dev.UDPBox == nullptr) std::abort();
  dev.UDPBox->AnswerTimeout = static_cast<uint16_t>((Mode >> 2) * 20);
  for (int step = 0; step < 64 && !In.Empty(); ++step) {
    const uint8_t op = In.Byte();
    switch (op % 10) {
      case 0: {
        const uint16_t len = static_cast<uint16_t>(In.Byte() << 1 | (op >> 7));
        std::string s(len, 'Q');
        (void)dev.SENDBLOCK(reinterpret_cast<const uint8_t*>(s.data()), len);
        break;
      }
      case 1: {
        const uint16_t len = static_cast<uint16_t>(In.Byte() << 2 | (op >> 6));
        auto buf = Buffer(len);
        (void)dev.RECIVEBLOCK(buf.get(), len, In.Byte() * 10u);
        break;
      }
      case 2: {
        uint8_t b;
        (void)dev.ReceiveByte(b);
        break;
      }
      case 3: {
        int32_t n;
        (void)dev.WaitingData(n);
        break;
      }
      case 4: (void)dev.Purge(); break;
      case 5: (void)dev.SetMode(In.Byte(), 5 + In.Byte() % 4, 1 + In.Byte() % 2); break;
      case 6: (void)dev.SetControlLines(op & 0x80); break;
      case 7: {
        std::string s;
        (void)dev.ReceiveUntil(s, In.Byte());
        break;
      }
      case 8: (void)dev.WaitForByte(In.Byte(), In.Byte() * 10u); break;
      default: (void)dev.SendByte(In.Byte()); break;
    }
  }
  (void)dev.GetQuality(0);
  (void)dev.GetErrorCount();
}

void ConfigChannel(TFuzzReader& In) {
  TNYLDEDevice box("127.0.0.1", "4001");
  box.OpenConfigSocket(true);
  for (int step = 0; step < 32 && !In.Empty(); ++step) {
    const uint8_t op = In.Byte();
    try {
      switch (op % 4) {
        case 0: box.Discover(); break;
        case 1: (void)box.SetMode(In.Byte(), 8, 1 + In.Byte() % 2); break;
        case 2: box.SetControlLines(op & 0x80); break;
        default: (void)box.ModeFrame(static_cast<uint16_t>(In.Byte() << 8 | In.Byte()), In.Byte()); break;
      }
    } catch (const ENYLDEError&) {
      // refused and malformed answers and time-outs raise; the line catches them
    }
    (void)box.IsConfigured();
    (void)box.GetFirmwareVersion();
  }
}

}  // namespace

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  TFuzzClock clock;
  TFuzzUdpPeer udp(in);
  const uint8_t mode = in.Byte();
  if (mode & 0x80)
    ConfigChannel(in);
  else
    UdpBox(in, mode);
}

// Modbus answers, RTU and ASCII: a Modbus device on its own line (in-process)
// or behind the NYL converter unit on the simulated bus box, asking a slave
// whose answers the input chooses per request: the slave's own answer from
// registers the input filled, a frame sealed with a right CRC or LRC around
// the request's address and function (or another) and bytes of the input,
// the input's bytes as they are, or silence. Requests are register reads of
// any reference and count and the vendor function with any answer length.
#include <memory>
#include <string>
#include <vector>

#include "framework/line/modbus_device.h"
#include "fuzz/peers.h"
#include "sim/bus/units/nyl_unit.h"
#include "sim/line/modbus_slave.h"
#include "sim/line/nyl_inproc.h"

namespace {

constexpr uint8_t kSlave = 17;
const char* const kReferences[] = {"40001", "400001", "30001", "10001", "40010", "3", "4", "1", "49999", "465536", "2"};

class TFuzzSlave : public TSimModbusSlave {
 public:
  TFuzzSlave(TFuzzReader& In, bool ASCII) : FIn(In), FASCII(ASCII) {
    SetAddress(kSlave);
    SetASCII(ASCII);
  }

 protected:
  TSimBytes Reply(const TSimBytes& Request) override {
    if (FIn.Empty()) return {};
    const uint8_t c = FIn.Byte();
    switch (c % 4) {
      case 0: return TSimModbusSlave::Reply(Request);
      case 1: {
        TSimBytes pdu = {(c & 0x10) ? FIn.Byte() : kSlave, (c & 0x20) ? FIn.Byte() : Function(Request)};
        auto data = FIn.Take(FIn.Byte());
        pdu.insert(pdu.end(), data.begin(), data.end());
        return Frame(pdu);
      }
      case 2: {
        auto raw = FIn.Take(FIn.Byte() + ((c & 0x10) ? 256 : 0));
        return TSimBytes(raw.begin(), raw.end());
      }
      default: return {};
    }
  }

 private:
  // The function code of a request frame (0 when it is too short).
  uint8_t Function(const TSimBytes& Request) const {
    if (!FASCII) return Request.size() > 1 ? Request[1] : 0;
    if (Request.size() < 5) return 0;
    auto digit = [](uint8_t C) { return static_cast<uint8_t>(C <= '9' ? C - '0' : C - 'A' + 10); };
    return static_cast<uint8_t>(digit(Request[3]) << 4 | digit(Request[4]));
  }

  TFuzzReader& FIn;
  bool FASCII;
};

}  // namespace

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  TFuzzClock clock;
  const uint8_t mode = in.Byte();
  const bool ascii = (mode & 1) != 0;
  const bool onBus = (mode & 2) != 0;
  TFuzzSlave slave(in, ascii);
  for (uint16_t r = 0; r < 12; ++r) {
    const uint16_t v = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
    slave.SetHolding(r, {v});
    slave.SetInput(r, {static_cast<uint16_t>(~v)});
    slave.SetDiscrete(r, {(v & 1) != 0});
  }
  slave.SetUserAnswer({0x10, 0x20, 0x30, 0x40});

  TFuzzBus bus((mode >> 2) & 3);
  std::unique_ptr<TModBusDevice> dev;
  if (onBus) {
    bus.Box.AddModel<TNYLUnit>(3, slave);
    dev = std::make_unique<TModBusDevice>(bus.Port.get(), 3, 1);
  } else {
    dev = std::make_unique<TModBusDevice>(nullptr, 255, 1);
    dev->SetTransport(std::make_unique<TSimNYLLine>(slave), TNYLDevice::trInProcess);
  }
  dev->Debug = (mode >> 4) & 3;
  dev->SetSlaveAddress(kSlave);
  dev->SetFrameMode(ascii ? TModBusDevice::fmASCII : TModBusDevice::fmRTU);
  dev->SetRetryCount(1 + (mode >> 6) % 2);
  // short byte times: on the bus every pass of a wait is an exchange
  dev->SetTimeouts(in.Byte() % 8, 1 + in.Byte() % 8);

  for (int step = 0; step < 24 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    switch (op % 4) {
      case 0: {
        const uint16_t count = in.Byte() % 130;
        std::vector<uint8_t> buf(2u * count + 1);
        (void)dev->ReadRegisters(buf.data(), kReferences[in.Byte() % std::size(kReferences)], count);
        break;
      }
      case 1: {
        const uint16_t count = in.Byte() % 130;
        std::vector<uint8_t> buf(2u * count + 1);
        (void)dev->ReadRegistersOnce(buf.data(), in.Byte(), in.Byte() % 6, count);
        break;
      }
      case 2: {
        auto req = in.Take(in.Byte() % 16);
        const uint16_t answerLen = in.Byte();
        // exactly the answer's room the caller must give, on the heap
        auto ans = std::make_unique<uint8_t[]>(answerLen + 4u);
        (void)dev->UserRequest(req.data(), static_cast<uint16_t>(req.size()), answerLen, ans.get());
        break;
      }
      default: dev->DoIO(); break;
    }
  }
}

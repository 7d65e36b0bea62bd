// The Modbus master over a real serial line: the device opens the slave side
// of a pseudo-terminal through its PORT setting, and libmodbus, a Modbus
// implementation independent of ours, answers as an RTU slave on the other
// side.
#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/support/logger.h"
#include "framework/line/modbus_device.h"
#include "platform/serial/serial_line.h"
#include "tests/support/temp_dir.h"

using Bytes = std::vector<uint8_t>;

namespace {

class TTestModbus : public TModBusDevice {
 public:
  using TModBusDevice::TModBusDevice;
};

// libmodbus's RTU slave on a descriptor, answering from its own register map
// on a thread of its own until destroyed.
class TLibModbusSlave {
 public:
  // Holding registers 0 and 1, input register 0, discrete inputs 0 .. 2 on,
  // off, on.
  static constexpr uint16_t Holding0 = 0x1234, Holding1 = 0xBEEF, Input0 = 0xA55A;

  ~TLibModbusSlave() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FMap) modbus_mapping_free(FMap);
    // Never modbus_close: the descriptor belongs to the pty.
    if (FCtx) modbus_free(FCtx);
  }

  bool Start(int Fd, int Address) {
    // The device name is never opened: the slave works on Fd.
    FCtx = modbus_new_rtu("pty", 19200, 'N', 8, 1);
    if (!FCtx || modbus_set_slave(FCtx, Address) != 0 || modbus_set_socket(FCtx, Fd) != 0) return false;
    // Each wait for a request is short, so the thread sees the stop flag soon.
    if (modbus_set_indication_timeout(FCtx, 0, 50000) != 0) return false;
    FMap = modbus_mapping_new(0, 3, 2, 1);
    if (!FMap) return false;
    FMap->tab_input_bits[0] = 1;
    FMap->tab_input_bits[2] = 1;
    FMap->tab_registers[0] = Holding0;
    FMap->tab_registers[1] = Holding1;
    FMap->tab_input_registers[0] = Input0;
    FThread = std::thread([this] { Run(); });
    return true;
  }

  // Requests addressed to this slave with a good CRC.
  int Requests() const { return FRequests; }

 private:
  void Run() {
    std::vector<uint8_t> req(MODBUS_RTU_MAX_ADU_LENGTH);
    while (!FStop) {
      const int n = modbus_receive(FCtx, req.data());
      if (n <= 0) continue;  // nothing yet, another slave's request or a damaged frame
      ++FRequests;
      modbus_reply(FCtx, req.data(), n, FMap);
    }
  }

  modbus_t* FCtx = nullptr;
  modbus_mapping_t* FMap = nullptr;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  std::thread FThread;
};

}  // namespace

TEST(ModbusDeviceSerial, ReadsTheRegistersOfLibmodbus) {
  struct Case {
    const char* Name;
    const char* Spec;
    uint16_t Count;
    bool Ok;
    Bytes Data;  // Ok: what the slave holds, as sent
    uint8_t LastError;
    const char* Line;  // "" no line from the master
  } cases[] = {
      {"two holding registers", "40001", 2, true, {0x12, 0x34, 0xBE, 0xEF}, 0, ""},
      {"an input register", "30001", 1, true, {0xA5, 0x5A}, 0, ""},
      // one byte of input bits, the first input in the lowest bit
      {"three discrete inputs", "10001", 3, true, {0x05, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 0, ""},
      // The slave has no holding register 2: libmodbus answers with
      // exception 2 (illegal data address).
      {"past the slave's registers", "40002", 2, false, {}, 2, "answer with error code:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKelvaRoot root;  // the lock file of the port
    TPty pty;
    ASSERT_TRUE(pty.Open());
    TLibModbusSlave slave;
    ASSERT_TRUE(slave.Start(pty.Master(), 1));
    TLogCapture log;
    TTestModbus dev(nullptr, 255, 1);
    dev.AddParameter("PORT", pty.SlavePath());
    dev.AddParameter("DEBUG", 1);
    dev.ReadParameters();
    ASSERT_EQ(dev.Transport, TNYLDevice::trSerial);
    ASSERT_EQ(dev.ProtocolID, "RS232");
    // Generous time for the answer: the slave's thread may wait for a busy
    // machine; a timely answer is taken as soon as it is there.
    dev.SetTimeouts(1, 2000);
    log.Clear();

    Bytes buf(2 * c.Count, 0xEE);
    EXPECT_EQ(dev.ReadRegisters(buf.data(), c.Spec, c.Count), c.Ok);
    EXPECT_EQ(dev.LastError, c.LastError);
    EXPECT_EQ(slave.Requests(), 1);
    EXPECT_EQ(buf, c.Ok ? c.Data : Bytes(2 * c.Count, 0xEE));
    const std::string prefix = "MODB[" + pty.SlavePath() + "] ";
    EXPECT_EQ(log.Texts(), *c.Line ? std::vector<std::string>{prefix + c.Line} : std::vector<std::string>{});
  }
}

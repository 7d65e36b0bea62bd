// The base of every device reached through a bus port: finding the device's
// port among the thread's ports, one bus exchange with retries and exchange
// statistics, the debug lines of every exchange, the version and status
// requests every bus unit understands, the once-only set-up of the unit's
// check mode, the fast block exchange and the link-down report. Exchanges
// never raise: they return false and keep the port's code in LastResult.
#pragma once

#include <cstdint>
#include <string>

#include "core/device/data_source.h"
#include "framework/bus/zam_port.h"
#include "platform/rtl/exception.h"

// A unit request that failed inside a driver's poll; the driver's DoIO
// catches it, sets the device state and logs the message.
class EHUXRequestError : public Exception {
 public:
  using Exception::Exception;
};

class THUXDevice : public TDataSource {
 public:
  // Requests every bus unit understands (data, command).
  static constexpr uint8_t VersionData = 0xFF, VersionCmd = 0xF8;
  static constexpr uint8_t StatusData = 0x00, StatusCmd = 0xFF;
  // Box register access at bus address 0: select and read, write.
  static constexpr uint8_t RegisterReadCmd = 100, RegisterWriteCmd = 101;
  static constexpr uint8_t CheckModeRegister = 0x20;

  // APort: the polling thread's own port (borrowed, may be nullptr).
  THUXDevice(TZAMPort* APort, uint8_t Address, uint16_t ID);

  // Runs the check-mode set-up until it has been done; drivers call it first.
  void DoIO() override;
  // True when the device's bus port exists and is not ready.
  bool IsLinkDown() override;
  // Takes the thread's list of extra bus ports.
  void SetResource(TResource* Obj) override;

  // Index of the device's bus port: the base gives ZAMNumber.
  virtual int32_t GetZAMIndex();
  // The unit always runs in check mode; the base leaves it to the CRC parameter.
  virtual bool AlwaysCRC();
  // Exchanges carry the fast flag.
  virtual bool UseFastHUX();

  // With a thread port, index 0 is that port and index k the k-th port of the
  // list; without one, index k is the (k + 1)-th port of the list.
  bool GetPort(TZAMPort*& APort);
  // The device's own request, up to RetryCount attempts (at least one); stops
  // early on success or when the box is not reachable (-1).
  bool Exchange(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2);
  // Exchange whose answer is a secret (two bytes of a door key): its debug
  // lines and the bus port's error lines show the answer bytes as "**".
  bool SecretExchange(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2);
  // Exchange for a poll that ends at the first failed request: raises
  // EHUXRequestError with the text Failure when the exchange fails.
  void Request(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2, const char* Failure);
  // One attempt, counted in the totals and the quality window.
  bool ExchangeOnce(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2);
  // Counts one attempt with the result Ok in the totals and the quality
  // window (both window counts are divided by 3 once 30 are reached); Ok back.
  bool CountAttempt(bool Ok);
  // One uncounted exchange with any bus address.
  bool PortExchange(uint8_t Addr, uint8_t Data, uint8_t Cmd, bool Fast, uint8_t& Ans1, uint8_t& Ans2);
  // One fast block exchange; not counted, not retried. AnsData holds at
  // least TZAMPort::MaxFastData bytes.
  bool ExchangeFast(uint8_t Addr, uint8_t Cmd, uint8_t Len, const uint8_t* Data, uint8_t* AnsData, uint8_t& AnsLen);
  // The unit's version word (an answer echoing the request reads 0); sets HUXVersion.
  bool ReadVersion(uint16_t& Version);
  bool ReadStatus(uint8_t& Status);

  int32_t GetLastResult() const { return LastResult; }
  void SetRetryCount(int32_t Count) { RetryCount = Count; }
  int32_t GetPortNumber();
  bool IsPortFast();
  bool IsPortUDP();
  bool IsPortDirect();
  bool IsAudioActive();
  // The gateway link of the device's port, nullptr without one.
  IZAMGatewayControl* GetGatewayControl();

  // Temperature filter: -54 .. 124 accepted, 85 only within 5 of Previous.
  static bool AcceptTemperature(int8_t Value, int8_t Previous, int8_t& Stored);
  // The debug text of an exchange result (the port's ControllerError for -9).
  static std::string ResultText(int32_t Result, const TZAMPort& APort);

  TZAMPort* Port;                    // borrowed
  TZAMPortList* PortList = nullptr;  // borrowed
  int32_t RetryCount = 4;
  bool CRCSetUp = false;
  int32_t LastResult = 0;
  // The data byte of the exchanges is a secret: their debug lines and the
  // bus port's error lines show "**".
  bool HideData = false;
  // The answer bytes of the exchanges are a secret (SecretExchange).
  bool HideAnswer = false;

 private:
  // The check-mode bit of the unit in the box's register; true when done.
  bool SetUpCheckMode(bool CRC);
};

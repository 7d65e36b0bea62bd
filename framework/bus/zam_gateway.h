// The gateway program's control link as the bus port needs it at creation:
// connect and check, ask which UDP port serves a bus port name, quit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The gateway control link implements it; the port keeps the object it used.
class IZAMGatewayControl {
 public:
  virtual ~IZAMGatewayControl() = default;
  virtual bool ConnectAndCheck(int Attempts, int PauseMs) = 0;
  virtual std::string GetErrorText() const = 0;
  // The UDP port for the bus port Name, 0 on any failure.
  virtual uint16_t GetExchangePort(const std::string& Name) = 0;
  virtual void Quit() = 0;
};

// Creates the control link to the gateway program at Host:Port (nullptr when
// it cannot). The program installs the gateway control link's factory at
// start, tests install their own; while none is installed a port through the
// gateway gets no link and cannot be created.
using TZAMGatewayFactory = std::function<std::unique_ptr<IZAMGatewayControl>(const std::string& Host, uint16_t Port)>;
void SetZAMGatewayFactory(TZAMGatewayFactory Factory);

// The number of a bus port as the gateway program and the voice devices use
// it: the whole name read as a decimal integer, or else the decimal digits at
// its end plus 1 (0 + 1 without digits): /dev/ttyS0 -> 1, "2" -> 2.
int32_t PortNumberFromName(const std::string& Name);

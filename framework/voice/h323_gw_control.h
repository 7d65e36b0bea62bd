// The control link to the gateway program hux47gw: a short-lived TCP
// connection carrying CR LF ended text lines. At start-up a bus port asks it
// which UDP port serves a bus box; later the voice devices ask it to switch a
// box's audio to a subscriber and place the call. Every reply starts with a
// decimal code. No operation raises: failures leave a text in ErrorText.
#pragma once

#include <cstdint>
#include <string>

#include "framework/bus/zam_gateway.h"
#include "platform/net/socket.h"

class TH323GWControl : public IZAMGatewayControl {
 public:
  // Waits for the replies, in ms.
  static constexpr int GreetingWait = 5000;
  static constexpr int RequestWait = 5000;
  static constexpr int CallWait = 1000;
  // Limit of the TCP connect (the system's own limit is minutes).
  static constexpr int ConnectWait = 5000;
  // A reply not yet ended by LF is read on while further pieces follow within
  // this gap.
  static constexpr int ReplyGap = 200;
  // At most this much of a reply is taken, and its text from the first
  // ReplyTextLimit bytes.
  static constexpr int ReplyMax = 1024;
  static constexpr int ReplyTextLimit = 250;

  TH323GWControl(const std::string& Host, uint16_t Port);
  ~TH323GWControl() override;
  TH323GWControl(const TH323GWControl&) = delete;
  TH323GWControl& operator=(const TH323GWControl&) = delete;

  // Connects and waits for the greeting (code 220); true at once when connected.
  bool Connect();
  // Connect with up to Attempts tries and a pause between them (a host that
  // cannot be resolved is tried once); then learns the version once.
  bool ConnectAndCheck(int Attempts, int PauseMs) override;
  // The version text of "GETVER"; empty when not connected or on another code than 200.
  std::string GetVersion();
  // The UDP port the program names for the bus port Name ("getpsp"); 0 on any failure.
  uint16_t GetExchangePort(const std::string& Name) override;
  // Places a call: "CALL [Alias@]IP PortNumber*Addr*Channel CallID". Code
  // receives the reply code (-1 without one). True on 200 and on no reply.
  bool Call(const std::string& Alias, const std::string& IP, const std::string& CallID, uint8_t Addr, uint8_t Channel,
            int32_t& Code);
  // Sends "QUIT" and closes the connection.
  void Quit() override;
  // One reply: its code, or -1 when none came within WaitMs (or it had no
  // leading digits); Text receives the bytes of 20h and above after the code.
  int ReadReply(std::string& Text, int WaitMs);

  std::string GetErrorText() const override { return ErrorText; }
  int32_t GetVersionNumber() const { return Version; }
  int32_t GetPortNumber() const { return PortNumber; }
  int Handle() const { return FSocket.Handle(); }
  const std::string& GetHost() const { return Host; }
  uint16_t GetPort() const { return Port; }
  bool IsConnected() const { return Connected; }
  bool IsHostUnknown() const { return HostUnknown; }

  // a x 65536 + b x 256 + c of a text "a.b.c"; 0 when it does not read so.
  static int32_t ParseVersion(const std::string& Text);

 private:
  bool SendLine(const std::string& Line);

  std::string ErrorText;
  int32_t Version = 0;
  int32_t PortNumber = 0;
  TTcpClient FSocket;
  std::string Host;
  uint16_t Port;
  bool Connected = false;
  bool HostUnknown = false;
};

// The program's gateway factory (a TH323GWControl for every port through the
// gateway program), installed with SetZAMGatewayFactory at start.
TZAMGatewayFactory H323GatewayFactory();

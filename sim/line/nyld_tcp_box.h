// The NYLD-E converter box over TCP: a TCP listener that carries the serial
// line's bytes to and from a simulated instrument, and the box's
// configuration channel on UDP port 1030 of the same address. The channel
// answers the discovery request "CORVAL_FIND_1" with the box's 132-byte
// configuration, takes the line mode in a 'W' frame (the short form of
// firmware 1.0 or the long one with the box's hardware address), answering
// with the new configuration, and switches the control output with a 'T'
// frame, answering "TOK". A frame with a bad checksum or another hardware
// address gets no answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/fronts.h"
#include "sim/line/instrument.h"
#include "sim/peer.h"

class TSimNYLDConfig : public TSimPeer {
 public:
  // Instrument (borrowed, may be nullptr) hears the mode and control changes.
  explicit TSimNYLDConfig(TSimInstrument* Instrument = nullptr) : FInstrument(Instrument) {}

  void SetFirmware(uint16_t V);
  void SetMac(const TSimBytes& Mac);
  void SetLine(uint16_t Divisor, uint8_t Flags);
  void SetConfigured(bool On);
  // The first byte of the answer to 'T' (the daemon ignores it).
  void SetAckFirst(uint8_t B);
  uint16_t Divisor() const;
  uint8_t Flags() const;
  // The 132-byte configuration answer.
  TSimBytes ConfigAnswer() const;

 protected:
  TSimAnswer Answer(const TSimBytes& Request) override;

 private:
  bool Balanced(const TSimBytes& F) const;
  void TellLine();

  TSimInstrument* FInstrument;
  uint16_t FFirmware = 0x0101;
  TSimBytes FMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  uint16_t FDivisor = 324;  // 19200 baud
  uint8_t FFlags = 0x00;
  bool FConfigured = true;
  uint8_t FAckFirst = 'T';
};

// A whole box: the data listener on Host:DataPort (0: any free port) serving
// Instrument and the configuration channel on Host:ConfigPort.
class TSimNYLDTcpBox {
 public:
  explicit TSimNYLDTcpBox(TSimInstrument& Instrument) : Config(&Instrument), Data(Instrument), ConfigFront(Config) {}
  // Raises ESocketError when a port is taken.
  void Start(const std::string& Host, uint16_t DataPort, uint16_t ConfigPort = 1030) {
    Data.Start(Host, DataPort);
    ConfigFront.Start(Host, ConfigPort);
  }

  TSimNYLDConfig Config;
  TSimTcpFront Data;
  TSimUdpFront ConfigFront;
};

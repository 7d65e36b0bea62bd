// The simulated serial instrument every line transport plugs into: the NYL
// converter unit model on the bus, the converter box over TCP, a pty and the
// in-process line. It sees the line's mode (speed, parity, data and stop
// bits) and control lines, and answers the bytes it is sent: scripted
// request/answer pairs, or an echo of every byte. It answers only at its
// speed when one is set, and the peer's fault queue makes it late, silent,
// cut short or give a bad check byte (the last byte of an answer).
//
// A meter model derives from it and overrides RequestEnd and Reply:
//
//   class TSimMeter : public TSimInstrument {
//    protected:
//     TSimCut RequestEnd(const TSimBytes& P) override {
//       return P.size() < 4 ? TSimCut::NeedMore() : TSimCut::Request(4);
//     }
//     TSimBytes Reply(const TSimBytes& Req) override { return {0x06, Req[1]}; }
//   };
//
// Meters that share one line, each at its own address, derive from the
// multi-drop line of sim/line/meter_line.h instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/peer.h"

struct TSimLineMode {
  int32_t Baud = 19200;
  char Parity = 'N';  // 'N', 'O', 'E', 'M'
  int DataBits = 8;
  int StopBits = 1;
  bool operator==(const TSimLineMode&) const = default;
};

class TSimInstrument : public TSimPeer {
 public:
  // ---- what the transport tells the instrument ----
  void SetLineMode(const TSimLineMode& Mode);
  // The bytes the instrument sends on its own when the lines change (none
  // unless the model says so); the transport puts them on the line.
  TSimBytes SetControlLines(bool On);
  TSimLineMode LineMode() const;
  bool ControlLines() const;
  // Every mode and control-line change, in order: "19200 8N1", "DTR/RTS on".
  std::vector<std::string> LineEvents() const;

  // ---- the script ----
  // Every byte comes back at once.
  void SetEcho(bool On);
  // Answer goes back when Request has come in whole (late: Inject a Delay).
  void Expect(const TSimBytes& Request, const TSimBytes& Answer);
  // Answers only while the line runs at Baud (0: any speed).
  void AnswerOnlyAt(int32_t Baud);
  // Each answer comes when its request's and its own characters have
  // taken their time on the line at its speed (as behind a real converter
  // box), not at once.
  void SetWireTime(bool On);
  // The time the answers so far took on the line, in milliseconds.
  double WireMsSpent() const;

  static std::string ModeText(const TSimLineMode& M);
  bool AnswersOnALine() const override { return true; }

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimAnswer Answer(const TSimBytes& Request) final;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 1; }
  // The answer to one whole request at the right speed (none: silence).
  virtual TSimBytes Reply(const TSimBytes& Request);
  // What the instrument sends on its own when DTR/RTS change (runs with the
  // peer's lock held).
  virtual TSimBytes ControlLinesChanged(bool /*On*/) { return {}; }
  int WireMs(size_t Chars) override;

 private:
  struct TStep {
    TSimBytes Request, Answer;
  };
  TSimLineMode FMode;
  bool FControl = false;
  bool FEcho = false;
  int32_t FOnlyAt = 0;
  bool FWireTime = false;
  double FWireMs = 0;
  std::vector<TStep> FScript;
  std::vector<std::string> FEvents;
};

/*
 * Base of the simulated instruments: keeps the line settings and a log of their changes, and
 * answers by echo or from a script of expected requests. RequestEnd cuts a request, then Answer
 * checks the speed and passes it to Reply. The public setters and getters take Hold(), while the
 * request methods and WireMs use the same fields without taking it.
 */
#include "sim/line/instrument.h"

#include <algorithm>
#include <cmath>

std::string TSimInstrument::ModeText(const TSimLineMode& M) {
  // Reads like "9600 8N1".
  return std::to_string(M.Baud) + " " + std::to_string(M.DataBits) + M.Parity + std::to_string(M.StopBits);
}

void TSimInstrument::SetLineMode(const TSimLineMode& Mode) {
  auto g = Hold();
  FMode = Mode;
  FEvents.push_back(ModeText(Mode));
}

TSimBytes TSimInstrument::SetControlLines(bool On) {
  auto g = Hold();
  FControl = On;
  FEvents.push_back(On ? "DTR/RTS on" : "DTR/RTS off");
  return ControlLinesChanged(On);
}

TSimLineMode TSimInstrument::LineMode() const {
  auto g = Hold();
  return FMode;
}

bool TSimInstrument::ControlLines() const {
  auto g = Hold();
  return FControl;
}

std::vector<std::string> TSimInstrument::LineEvents() const {
  auto g = Hold();
  return FEvents;
}

void TSimInstrument::SetEcho(bool On) {
  auto g = Hold();
  FEcho = On;
}

void TSimInstrument::Expect(const TSimBytes& Request, const TSimBytes& Answer) {
  auto g = Hold();
  FScript.push_back({Request, Answer});
}

void TSimInstrument::AnswerOnlyAt(int32_t Baud) {
  auto g = Hold();
  FOnlyAt = Baud;
}

TSimCut TSimInstrument::RequestEnd(const TSimBytes& Pending) {
  if (FEcho) return TSimCut::Request(Pending.size());
  bool partial = false;
  for (const auto& s : FScript) {
    // An empty request would match at once with length 0.
    if (s.Request.empty()) continue;
    // A full match wins at once, even if an earlier, longer entry could still be completed.
    if (Pending.size() >= s.Request.size() && std::equal(s.Request.begin(), s.Request.end(), Pending.begin()))
      return TSimCut::Request(s.Request.size());
    if (Pending.size() < s.Request.size() && std::equal(Pending.begin(), Pending.end(), s.Request.begin()))
      partial = true;
  }
  return partial ? TSimCut::NeedMore() : TSimCut::Noise(1);
}

TSimBytes TSimInstrument::Reply(const TSimBytes& Request) {
  if (FEcho) return Request;
  // Entries are not used up: the same request gets the first matching answer each time.
  for (const auto& s : FScript)
    if (s.Request == Request) return s.Answer;
  return {};
}

TSimAnswer TSimInstrument::Answer(const TSimBytes& Request) {
  TSimAnswer a;
  // At another speed Reply is not called, so the request changes nothing either.
  if (FOnlyAt != 0 && FMode.Baud != FOnlyAt) return a;
  a.Frame = Reply(Request);
  return a;
}

void TSimInstrument::SetWireTime(bool On) {
  auto g = Hold();
  FWireTime = On;
}

double TSimInstrument::WireMsSpent() const {
  auto g = Hold();
  return FWireMs;
}

int TSimInstrument::WireMs(size_t Chars) {
  if (!FWireTime || FMode.Baud <= 0) return 0;
  // start bit, data bits, parity bit, stop bits
  const int bits = 1 + FMode.DataBits + (FMode.Parity == 'N' ? 0 : 1) + FMode.StopBits;
  const double ms = static_cast<double>(Chars) * bits * 1000.0 / FMode.Baud;
  // The total keeps the fraction and only the result is rounded up: 8 characters at 9600 8N1 add
  // 8.33 ms and return 9.
  FWireMs += ms;
  return static_cast<int>(std::ceil(ms));
}

#include "sim/line/upsm.h"

#include <algorithm>
#include <cstdio>

#include "sim/models.h"

void TSimQ1Ups::SetValue(int Index, double Value) {
  auto g = Hold();
  if (Index >= 0 && Index < static_cast<int>(FValues.size())) FValues[static_cast<size_t>(Index)] = Value;
}

void TSimQ1Ups::SetStatusBits(uint8_t Bits) {
  auto g = Hold();
  FBits = Bits;
}

void TSimQ1Ups::SetComma(bool On) {
  auto g = Hold();
  FComma = On;
}

void TSimQ1Ups::SetLine(const std::optional<std::string>& Line) {
  auto g = Hold();
  FLine = Line;
}

std::string TSimQ1Ups::StatusLine() const {
  auto g = Hold();
  if (FLine) return *FLine;
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%05.1f %05.1f %05.1f %03d %04.1f %04.2f %04.1f ", FValues[0], FValues[1], FValues[2],
                static_cast<int>(FValues[3]), FValues[4], FValues[5], FValues[6]);
  std::string s = buf;
  for (int bit = 7; bit >= 0; --bit) s += (FBits >> bit & 1) ? '1' : '0';
  if (FComma) std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

std::string TSimQ1Ups::Describe(const TSimBytes& Request) {
  std::string text(Request.begin(), Request.end());
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return "command \"" + text + "\"";
}

TSimCut TSimQ1Ups::RequestEnd(const TSimBytes& Pending) {
  auto cr = std::find(Pending.begin(), Pending.end(), uint8_t{'\r'});
  if (cr == Pending.end()) return Pending.size() > 64 ? TSimCut::Noise(Pending.size()) : TSimCut::NeedMore();
  return TSimCut::Request(static_cast<size_t>(cr - Pending.begin()) + 1);
}

TSimBytes TSimQ1Ups::Reply(const TSimBytes& Request) {
  const std::string text(Request.begin(), Request.end());
  if (text != "Q1\r") return {};
  const std::string line = StatusLine() + "\r";
  return TSimBytes(line.begin(), line.end());
}

extern const TSimModelInfo SimQ1UpsModel = {"upsq1", TSimFrontKind::Tcp, MakeSimModel<TSimQ1Ups>,
                                            "power supply with the Q1 status line behind a converter box over TCP"};

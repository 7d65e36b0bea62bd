/*
 * Answers the Q1 command with one line of text made from seven numbers and eight status bits.
 * StatusLine and Reply both format through LineOf, so a test can compare what it reads with what
 * was sent; Reply alone puts in tagged values and adds the closing CR. A line given to SetLine
 * takes the place of the whole formatted text, tagged values included.
 */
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
  return LineOf(FValues);
}

// Takes no guard itself; StatusLine holds it around the call.
std::string TSimQ1Ups::LineOf(const std::array<double, 7>& Values) const {
  if (FLine) return *FLine;
  char buf[96];
  // The widths count the point and pad with zeros: 50 in a %05.1f field gives 050.0. The fourth
  // value is cut, not rounded, so 37.9 shows as 037.
  std::snprintf(buf, sizeof buf, "(%05.1f %05.1f %05.1f %03d %04.1f %04.2f %04.1f ", Values[0], Values[1], Values[2],
                static_cast<int>(Values[3]), Values[4], Values[5], Values[6]);
  std::string s = buf;
  // The highest bit comes first: 09h gives 00001001.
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
  // More than 64 bytes without a CR are thrown away together, so stray input cannot pile up.
  if (cr == Pending.end()) return Pending.size() > 64 ? TSimCut::Noise(Pending.size()) : TSimCut::NeedMore();
  return TSimCut::Request(static_cast<size_t>(cr - Pending.begin()) + 1);
}

TSimBytes TSimQ1Ups::Reply(const TSimBytes& Request) {
  const std::string text(Request.begin(), Request.end());
  if (text != "Q1\r") return {};
  std::array<double, 7> values = FValues;
  if (Tagged()) {
    // tagged: each number a raw value of its field's width and decimals,
    // read back as the number shown
    static constexpr struct {
      uint64_t Lo, Hi;
      double Scale;
    } kWidths[7] = {{1000, 9999, 0.1}, {1000, 9999, 0.1}, {1000, 9999, 0.1}, {100, 999, 1},
                    {100, 999, 0.1},   {100, 999, 0.01},  {100, 999, 0.1}};
    // The limits fill each field without padding: 1000 to 9999 at 0.1 is 100.0 to 999.9. A raw
    // value of 0 leaves the set number in place.
    for (size_t i = 0; i < values.size(); ++i) {
      const double scale = kWidths[i].Scale;
      const uint64_t raw = TagIn(static_cast<int>(i), 0, 0, kWidths[i].Lo, kWidths[i].Hi,
                                 [scale](uint64_t Raw) { return static_cast<double>(Raw) * scale; });
      if (raw != 0) values[i] = static_cast<double>(raw) * scale;
    }
  }
  const std::string line = LineOf(values) + "\r";
  return TSimBytes(line.begin(), line.end());
}

extern const TSimModelInfo SimQ1UpsModel = {"upsq1", TSimFrontKind::Tcp, MakeSimModel<TSimQ1Ups>,
                                            "power supply with the Q1 status line behind a converter box over TCP"};

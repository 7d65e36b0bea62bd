/*
 * Checks the simulated bus box byte by byte, in the framed mode chosen with true in the
 * constructor and in the plain mode chosen with false. Whole frames go in through HandleFrame(),
 * raw bytes cut at arbitrary places through FeedStream(). Both give back chunks that hold bytes
 * and a delay, and Answer() joins the chunks where the division does not matter. Units, audio
 * state and faults have to be set on the box before the request they should affect.
 */
#include "sim/bus/bus_box.h"

#include <gtest/gtest.h>

using Bytes = std::vector<uint8_t>;

namespace {

Bytes Answer(TSimBusBox& Box, const Bytes& Req) {
  Bytes out;
  for (auto& c : Box.HandleFrame(Req.data(), static_cast<int>(Req.size())))
    out.insert(out.end(), c.Bytes.begin(), c.Bytes.end());
  return out;
}

}  // namespace

TEST(SimBusBox, FramedAnswerCarriesTheRequestCheckInItsSum) {
  TSimBusBox box(true);
  box.AddUnit(0x0D).Set(0xFF, 0xF8, 0x12, 0x01);
  // The request check is the low byte of the sum after 1B: 03+01+0D+F8+FF+41 = 0x249 -> 49. The
  // answer's bytes 1..7 give 0x19C -> 9C, and 9C + 49 = E5.
  EXPECT_EQ(Answer(box, {0x1B, 0x03, 0x01, 0x0D, 0xF8, 0xFF, 0x41, 0x49}),
            (Bytes{0x1B, 0x03, 0x01, 0x0D, 0xF8, 0x12, 0x01, 0x80, 0xE5}));
  // a silent unit: the box answers with status 0
  EXPECT_EQ(Answer(box, {0x1B, 0x03, 0x02, 0x0E, 0xF8, 0xFF, 0x41, 0x4B}),
            (Bytes{0x1B, 0x03, 0x02, 0x0E, 0xF8, 0x00, 0x00, 0x00, 0x56}));
  // a request with a wrong check byte is ignored
  EXPECT_TRUE(Answer(box, {0x1B, 0x03, 0x03, 0x0D, 0xF8, 0xFF, 0x41, 0x00}).empty());
  // error answer
  box.Inject(TSimFaultKind::ErrorAnswer, 0x10);
  EXPECT_EQ(Answer(box, {0x1B, 0x03, 0x04, 0x0D, 0xF8, 0xFF, 0x41, 0x4C}), (Bytes{0x1B, 0x00, 0x04, 0x10, 0x00}));
  // The frame with the wrong check byte got no answer but is still recorded, hence four.
  EXPECT_EQ(box.Requests().size(), 4u);
}

TEST(SimBusBox, FastBlockIsEchoedWithStatusAndCheck) {
  TSimBusBox box(true);
  box.AddUnit(0x0D);
  box.SetAudio(true);
  // 1B 04 01 0D 20 02 AA BB check = 04+01+0D+20+02+AA+BB = 0x199 -> 99
  Bytes ans = Answer(box, {0x1B, 0x04, 0x01, 0x0D, 0x20, 0x02, 0xAA, 0xBB, 0x99});
  // bytes 1..8 sum: 04+01+0D+20+02+AA+BB+88 = 0x221 -> 21, + 99 = BA
  EXPECT_EQ(ans, (Bytes{0x1B, 0x04, 0x01, 0x0D, 0x20, 0x02, 0xAA, 0xBB, 0x88, 0xBA}));
}

TEST(SimBusBox, PlainRegistersAndStreamAssembly) {
  TSimBusBox box(false);
  box.SetVersion(0x0302);
  box.SetBoxStatus(3);
  // select register 5, write 2 into it, read it back; the requests arrive in pieces
  const uint8_t stream[] = {0x00, 0x05, 0x64, 0x00, 0x02, 0x65, 0x00, 0x05, 0x64, 0x00, 0xFF, 0xF8, 0x00, 0x00, 0xFF};
  Bytes out;
  // Plain requests are three bytes long, so pieces of two cut through them and the box has to keep
  // the rest between calls.
  for (int i = 0; i < static_cast<int>(sizeof stream); i += 2) {
    int n = std::min(2, static_cast<int>(sizeof stream) - i);
    for (auto& c : box.FeedStream(stream + i, n)) out.insert(out.end(), c.Bytes.begin(), c.Bytes.end());
  }
  // Two bytes per request: 05 00, 05 02 and 05 02 are the register number and its value, 02 03 is
  // version 0x0302 with the low byte first, and 00 03 ends in the box status.
  EXPECT_EQ(out, (Bytes{0x05, 0x00, 0x05, 0x02, 0x05, 0x02, 0x02, 0x03, 0x00, 0x03}));
  EXPECT_EQ(box.Register(5), 2);
  EXPECT_EQ(box.Requests().size(), 5u);
}

TEST(SimBusBox, FramedStreamSkipsNoiseAndSplitsAnswers) {
  TSimBusBox box(true);
  box.AddUnit(0x0D).Set(0xFF, 0xF8, 0x12, 0x01);
  box.Inject(TSimFaultKind::Split, 4, 10);
  const uint8_t stream[] = {0x00, 0x55, 0x1B, 0x03, 0x01, 0x0D, 0xF8, 0xFF, 0x41, 0x49};
  auto chunks = box.FeedStream(stream, sizeof stream);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Bytes, (Bytes{0x1B, 0x03, 0x01, 0x0D}));
  EXPECT_EQ(chunks[1].Bytes, (Bytes{0xF8, 0x12, 0x01, 0x80, 0xE5}));
  EXPECT_EQ(chunks[1].DelayMs, 10);
}

// What a simulated peer answers to a request, for exact comparisons: the
// request and the answer as bytes, as hex text ("2A 02 00") or as plain text.
//
//   EXPECT_EQ(Ask(line, "00 03 94 47 28 56 46"), "00 03 94 47 28 07 05 ...");
//   EXPECT_EQ(AskFrame(line, "45 23 01 00 ..."), "45 23 01 00 00 ...");
#pragma once

#include <string>

#include "sim/peer.h"
#include "tests/support/hex_text.h"

// The answer bytes to request bytes fed to the peer's stream (none: silence).
inline TSimBytes AskBytes(TSimPeer& Peer, const TSimBytes& Request) {
  TSimBytes answer;
  for (const TSimChunk& c : Peer.FeedStream(Request.data(), Request.size()))
    answer.insert(answer.end(), c.Bytes.begin(), c.Bytes.end());
  return answer;
}

// The same in hex ("" for silence).
inline std::string Ask(TSimPeer& Peer, const std::string& HexRequest) { return Hex(AskBytes(Peer, Bytes(HexRequest))); }

// The same as plain text.
inline std::string AskText(TSimPeer& Peer, const std::string& Text) {
  const TSimBytes a = AskBytes(Peer, TSimBytes(Text.begin(), Text.end()));
  return std::string(a.begin(), a.end());
}

// The answers to one whole request frame, each in hex, one blank between
// them ("" for silence).
inline std::string AskFrame(TSimPeer& Peer, const TSimBytes& Request) {
  std::string out;
  for (const TSimChunk& c : Peer.HandleFrame(Request.data(), Request.size())) {
    if (!out.empty()) out += ' ';
    out += Hex(c.Bytes);
  }
  return out;
}
inline std::string AskFrame(TSimPeer& Peer, const std::string& HexRequest) { return AskFrame(Peer, Bytes(HexRequest)); }

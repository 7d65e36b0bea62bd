// The in-process front: a line object a product transport talks to in the
// caller's own thread. What is sent goes straight to the peer; its answer
// pieces arrive on the clock seam's time (a fake clock makes every wait
// instant). A datagram line hands each send to the peer as one request and
// delivers each piece as one datagram; a stream line hands bytes to the
// peer's stream cutter and delivers bytes.
//
// A stream line is one connection: it connects on construction (a greeting
// is the first thing to read; a refused line reports closed) and disconnects
// when destroyed. Bytes the peer sends of its own arrive at once.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "sim/peer.h"

class TSimLine : public ISimOutlet {
 public:
  // Peer is borrowed and must outlive the line.
  TSimLine(TSimPeer& Peer, bool Datagram);
  ~TSimLine() override;
  TSimLine(const TSimLine&) = delete;
  TSimLine& operator=(const TSimLine&) = delete;

  bool IsDatagram() const { return FDatagram; }
  // False once the peer refused or ended the connection.
  bool IsOpen() const;

  // Hands bytes to the peer; false when the line is closed.
  bool Send(const uint8_t* Buf, size_t Len);
  // Discards what has arrived by now; later pieces are still on the way.
  void Purge();
  // Datagram lines: the next piece arriving within WaitMs (its first Max
  // bytes); its length, or -1 when none came.
  int ReceiveDatagram(uint8_t* Buf, int Max, int WaitMs);
  // Stream lines: exactly Len bytes, each within GapMs of the one before
  // (the first within GapMs too); false at the first longer gap. Marked
  // tells whether one of them came in a marked piece.
  bool Read(uint8_t* Buf, int Len, int GapMs, bool* Marked = nullptr);
  // Stream lines: waits until a byte has arrived, at most WaitMs; true when
  // one has.
  bool WaitReadable(int WaitMs);
  // Pieces (with bytes) not read yet.
  size_t Pending() const;
  // Stream lines: bytes that have arrived by now and are not read yet.
  size_t Available() const;

  bool Push(const TSimBytes& Bytes) override;

 private:
  struct TPiece {
    TSimBytes Bytes;
    size_t At = 0;  // bytes of it already read
    uint64_t Due = 0;
    bool Marked = false;
    bool Overtakable = false;
  };
  void Queue(std::vector<TSimChunk> Chunks);

  TSimPeer& FPeer;
  const bool FDatagram;
  bool FOpen = true;
  mutable std::mutex FLock;
  // In the order they arrive (by Due); a piece that may not be overtaken
  // holds the ones queued after it.
  std::deque<TPiece> FPending;
  TSimStream FStream;
};

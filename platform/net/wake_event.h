// A wake-up signal another thread can wait on together with a socket: an
// eventfd that stays readable from Signal until Reset. Signal and Reset may
// be called from any thread.
#pragma once

class TWakeEvent {
 public:
  // Raises ESocketError when the system has no descriptor left.
  TWakeEvent();
  ~TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  void Signal();
  // Clears the signal.
  void Reset();
  // True while signalled (does not clear it).
  bool Signalled() const;
  // The descriptor to wait on for reading.
  int Handle() const { return FHandle; }

 private:
  int FHandle = -1;
};

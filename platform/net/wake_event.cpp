/*
 * Keeps the signal in an eventfd counter: Signal adds one, Reset reads it back to zero and
 * Signalled polls without reading, so repeated signals merge into one.
 */
#include "platform/net/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/net/socket_error.h"

TWakeEvent::TWakeEvent() {
  FHandle = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FHandle < 0) throw ESocketError(std::string("eventfd: ") + std::strerror(errno), errno);
}

TWakeEvent::~TWakeEvent() { ::close(FHandle); }

void TWakeEvent::Signal() {
  const uint64_t one = 1;
  // Fails only when the counter is full, and then it is signalled anyway.
  while (::write(FHandle, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// The descriptor is non-blocking, so resetting an unsignalled event returns at once.
void TWakeEvent::Reset() {
  uint64_t count;
  while (::read(FHandle, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool TWakeEvent::Signalled() const {
  pollfd p{FHandle, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

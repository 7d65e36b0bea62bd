// Arbitrary line rates through the termios2 interface. Kept apart because the
// kernel's termios2 definitions clash with the C library's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "platform/serial/serial_speed.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

bool SetArbitrarySpeed(int Fd, int Baud) {
  struct termios2 t;
  if (ioctl(Fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~CBAUD;
  t.c_cflag |= BOTHER;
  t.c_cflag &= ~(CBAUD << IBSHIFT);
  t.c_cflag |= BOTHER << IBSHIFT;
  t.c_ispeed = static_cast<speed_t>(Baud);
  t.c_ospeed = static_cast<speed_t>(Baud);
  return ioctl(Fd, TCSETS2, &t) == 0;
}

int GetLineSpeed(int Fd) {
  struct termios2 t;
  if (ioctl(Fd, TCGETS2, &t) != 0) return 0;
  return static_cast<int>(t.c_ospeed);
}

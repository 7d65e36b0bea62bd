// Line rates through the kernel's termios2 interface (any rate the driver takes).
#pragma once

bool SetArbitrarySpeed(int Fd, int Baud);
// The output rate the driver reports in bits per second, 0 on failure.
int GetLineSpeed(int Fd);

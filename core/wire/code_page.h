// Code page conversion of texts read from instruments.
#pragma once

#include <string>

// ---- code page ----------------------------------------------------------

// DOS Cyrillic (866) to Windows-1251; byte 0 becomes '.'.
char DosToWin(char Ch);
std::string DosToWinStr(const std::string& S);

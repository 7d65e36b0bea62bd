// Texts of the system are Windows-1251 byte strings. Source files are UTF-8,
// so a Russian text written in the source goes through Win1251 once, where
// it is defined: Win1251("Состояние") gives the 1251 bytes.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to Windows-1251: ASCII stays, Cyrillic letters (with Ё, ё) and the
// signs of the code page's upper half map to their bytes; any character
// the code page lacks becomes '?'.
std::string Win1251(std::string_view Utf8);

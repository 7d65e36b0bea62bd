// Fixed paths the system chooses itself go through SystemPath, which puts the
// directory named by KELVA_ROOT in front when that variable is set.
#pragma once

#include <string>

std::string SystemPath(const std::string& path);

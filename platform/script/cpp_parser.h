// The C++Script front end: text to syntax tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/script/ast.h"

namespace script {

// Parses a whole script (lines counted from 1). Raises ECompile.
std::unique_ptr<TAstProgram> ParseCpp(const std::vector<std::string>& lines);

}  // namespace script

// The PascalScript front end: text to syntax tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/script/ast.h"

namespace script {

// Parses a whole script (lines counted from 1). Raises ECompile.
std::unique_ptr<TAstProgram> ParsePascal(const std::vector<std::string>& lines);
// Parses a routine heading such as "function F(A: Integer; var B): Boolean".
// Raises ECompile.
std::unique_ptr<TAstRoutine> ParsePascalHeading(const std::string& text);

}  // namespace script

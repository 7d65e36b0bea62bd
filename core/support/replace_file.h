// Writing a whole file in one step, and the text of an error number.
#pragma once

#include <cstdint>
#include <string>

// Replaces a file with Data: written to "<FileName>.tmp" and renamed over it,
// so readers never see a part of it. Raises Exception on failure (the old
// file stays as it was). With AccessTime the new file's access time is set
// one second before its modification time, before the rename, and given
// there (ns since 1970): the first read of the file, whenever it comes and
// whatever the mount's atime rule, moves it away from that value.
void ReplaceFile(const std::string& FileName, const std::string& Data, int64_t* AccessTime = nullptr);

// The system's text of the error number Err (strerror).
std::string ErrnoText(int Err);

/*
 * Prefixes a path with the KELVA_ROOT directory, read anew on each call; an empty variable counts
 * as unset.
 */
#include "platform/rtl/paths.h"

#include <cstdlib>

std::string SystemPath(const std::string& path) {
  const char* root = std::getenv("KELVA_ROOT");
  if (!root || !*root) return path;
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (!path.empty() && path[0] != '/') return r + "/" + path;
  return r + path;
}

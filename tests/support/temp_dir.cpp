/*
 * Directories come from mkdtemp and go in the destructor; KELVA_ROOT is process-wide, so nested
 * TKelvaRoot objects must end in reverse order of creation.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

TTempDir::TTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelva-test-XXXXXX").string();
  // Fills in the X's in place, hence the writable buffer.
  char* p = mkdtemp(tmpl.data());
  FPath = p ? p : "";
}

TTempDir::~TTempDir() {
  std::error_code ec;
  if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
}

std::string TTempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = File(name);
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // path is returned.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

std::string TTempDir::Dir(const std::string& name) const {
  std::string p = File(name);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

TKelvaRoot::TKelvaRoot() {
  if (const char* prev = std::getenv("KELVA_ROOT")) {
    // Tells a variable set to empty from one not set.
    FHadPrevious = true;
    FPrevious = prev;
  }
  for (const char* d : {"etc/kelva", "var/run", "var/log", "var/kelva", "var/lock", "mnt/dos/htdocs", "mnt/dos/log"})
    FDir.Dir(d);
  setenv("KELVA_ROOT", FDir.Path().c_str(), 1);
}

TKelvaRoot::~TKelvaRoot() {
  // Runs before FDir's destructor deletes the tree.
  if (FHadPrevious)
    setenv("KELVA_ROOT", FPrevious.c_str(), 1);
  else
    unsetenv("KELVA_ROOT");
}

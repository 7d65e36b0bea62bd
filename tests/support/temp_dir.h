// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }
  // Writes a file (binary, exactly the given bytes) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  // Creates a directory below the root (with its parents) and returns its path.
  std::string Dir(const std::string& name) const;

 private:
  std::string FPath;
};

// Sets KELVA_ROOT to a new temporary directory for its lifetime and restores
// what was there before; the fixed paths of the daemon are created in it.
class TKelvaRoot {
 public:
  TKelvaRoot();
  ~TKelvaRoot();
  TKelvaRoot(const TKelvaRoot&) = delete;
  TKelvaRoot& operator=(const TKelvaRoot&) = delete;

  const std::string& Path() const { return FDir.Path(); }
  const TTempDir& Dir() const { return FDir; }

 private:
  TTempDir FDir;
  bool FHadPrevious = false;
  std::string FPrevious;
};

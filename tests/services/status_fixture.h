// A temporary KELVA_ROOT with var/kelva/ for the status-file tests; every
// semaphore set made under it is removed at the end of the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/support/pid_file.h"
#include "services/status_files.h"
#include "tests/support/file_locks.h"
#include "tests/support/temp_dir.h"

class TStatusRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRootDir = std::make_unique<TKelvaRoot>();
    FRoot = FRootDir->Path();
    StatusSemaphores = -1;
  }
  void TearDown() override {
    FDaemon.reset();
    StatusSemaphores = -1;
    int id = OpenSemaphores();
    if (id >= 0) RemoveSemaphores(id);
    FRootDir.reset();
  }
  std::unique_ptr<TKelvaRoot> FRootDir;

  // Creates the set as the daemon does with Lines polling lines, and holds
  // the lock (in a child process) and writes the pid file as the running
  // daemon does.
  int MakeSet(int Lines) {
    if (!FDaemon) FDaemon = std::make_unique<TByteLocks>(LockFileName(), true, true);
    EXPECT_TRUE(FDaemon->Held);
    std::string error;
    EXPECT_TRUE(WritePidFile(error)) << error;
    int id = CreateSemaphores(Lines + 1);
    EXPECT_GE(id, 0);
    return id;
  }
  // The daemon's hold of its lock file.
  std::unique_ptr<TByteLocks> FDaemon;
  std::string StatusDir() const { return FRoot + "/var/kelva/"; }
  static void Put(const std::string& Path, const std::string& Data) {
    std::ofstream f(Path, std::ios::binary);
    f << Data;
  }
  // Reads a file without touching its access time (a test looking at a file
  // is no reader the rewrite rule should see).
  static std::string Get(const std::string& Path) {
    int fd = open(Path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
  }

  std::string FRoot;
};

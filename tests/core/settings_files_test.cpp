// The files the daemon reads its settings from (main configuration,
// description and include files, channel file) must be regular files: a
// named pipe, a device or a directory put in their place is an error of the
// reader that names the file, at once, never an open that waits for a
// writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "core/channels/channel.h"
#include "core/description/device_list.h"
#include "core/support/ini_file.h"
#include "core/support/text_stream.h"
#include "tests/support/temp_dir.h"

namespace {

struct TReader {
  const char* Name;
  // Reads through the reader with the file at Path; the error text.
  std::function<std::string(const TTempDir& Dir, const std::string& Path)> Read;
  const char* Error;     // {P}: the path; {D}: the directory of the reader's files
  const char* TooLarge;  // the same for a file above 16 MB
};

const TReader kReaders[] = {
    {"MainConfiguration", [](const TTempDir&, const std::string& P) { return TIniFile(P).ErrorText(); },
     "file '{P}' is not a regular file", "file '{P}' is larger than 16 MB"},
    {"ChannelFile", [](const TTempDir&, const std::string& P) { return TChannelList::Create(P)->ErrorText(); },
     "File {P} is not a regular file", "File {P} is larger than 16 MB"},
    {"DescriptionFile", [](const TTempDir&, const std::string& P) { return TDeviceList(P, nullptr, false).ErrorText; },
     "file '{P}' is not a regular file", "file '{P}' is larger than 16 MB"},
    {"IncludeFile",
     [](const TTempDir& D, const std::string& P) {
       return TDeviceList(D.Write("dev.ini", "[DIRECT]\n<INCLUDE " + P + ">\n"), nullptr, false).ErrorText;
     },
     "file '{P}' is not a regular file at line 2 file '{D}/dev.ini'",
     "file '{P}' is larger than 16 MB at line 2 file '{D}/dev.ini'"},
};

std::string Fill(std::string S, const std::string& Path, const TTempDir& Dir) {
  S.replace(S.find("{P}"), 3, Path);
  const size_t at = S.find("{D}");
  return at == std::string::npos ? S : S.replace(at, 3, Dir.Path());
}

// How long a read that does not block may take on a busy machine.
constexpr int kReadMs = 10000;

TEST(SettingsFiles, NoRegularFileIsRefusedAtOnce) {
  for (const TReader& reader : kReaders) {
    TTempDir dir;
    const std::string fifo = dir.File("pipe.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, dir.Dir("folder.ini"), std::string("/dev/null")}) {
      auto read = std::async(std::launch::async, [&] { return reader.Read(dir, path); });
      if (read.wait_for(std::chrono::milliseconds(kReadMs)) != std::future_status::ready) {
        // Blocked in the open of the pipe: a writer lets it go on.
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        read.wait();
        if (w >= 0) close(w);
        ADD_FAILURE() << reader.Name << " waited on " << path;
        continue;
      }
      EXPECT_EQ(read.get(), Fill(reader.Error, path, dir)) << reader.Name;
    }
  }
}

// A settings file above 16 MB is refused before it is read; one of exactly
// 16 MB is read (its zero bytes then fail as an over-long line).
TEST(SettingsFiles, AFileAboveSixteenMegabytesIsRefused) {
  for (const TReader& reader : kReaders) {
    TTempDir dir;
    const std::string path = dir.Write("big.ini", "");
    ASSERT_EQ(truncate(path.c_str(), kMaxSettingsFileBytes + 1), 0);  // sparse
    EXPECT_EQ(reader.Read(dir, path), Fill(reader.TooLarge, path, dir)) << reader.Name;
    ASSERT_EQ(truncate(path.c_str(), kMaxSettingsFileBytes), 0);
    EXPECT_EQ(reader.Read(dir, path).find("larger than"), std::string::npos) << reader.Name;
  }
}

}  // namespace

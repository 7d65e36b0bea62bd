#include "core/support/file_spy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/temp_dir.h"

namespace {

class FileSpy : public ::testing::Test {
 protected:
  TTempDir dir;
  std::string conf = dir.Write("kelva.conf", "[OPTIONS]\n");
  std::string dev = dir.Write("dev1.ini", "[HUX]\n");
  TFileSpy spy;

  // Sets a file's modification time to a fixed second (no waiting for the
  // clock to move); creates the file when it is missing.
  void Touch(const std::string& path, time_t sec) {
    if (::access(path.c_str(), F_OK) != 0) std::fclose(std::fopen(path.c_str(), "w"));
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  void SetUp() override {
    Touch(conf, 1000);
    Touch(dev, 1000);
  }
};

TEST_F(FileSpy, AddTakesCurrentTimeOrMinusOne) {
  spy.Add(conf);
  spy.Add(dir.File("missing.ini"));
  ASSERT_EQ(spy.Items().size(), 2u);
  EXPECT_EQ(spy.Items()[0]->StoredTime(), 1000LL * 1000000000);
  EXPECT_EQ(spy.Items()[1]->StoredTime(), -1);
  EXPECT_FALSE(spy.Items()[0]->Pending());
  EXPECT_EQ(TFileSpyItem::FileTime(dir.File("missing.ini")), -1);
  EXPECT_FALSE(spy.Changed());
}

TEST_F(FileSpy, OneWriteIsReportedByTheSecondCheck) {
  spy.Add(conf);
  Touch(conf, 2000);
  EXPECT_FALSE(spy.Changed());
  EXPECT_TRUE(spy.Items()[0]->Pending());
  EXPECT_TRUE(spy.Changed());
  EXPECT_FALSE(spy.Items()[0]->Pending());
  EXPECT_FALSE(spy.Changed());  // reported once
}

TEST_F(FileSpy, WriteBeforeConfirmationDelaysTheReport) {
  spy.Add(conf);
  Touch(conf, 2000);
  EXPECT_FALSE(spy.Changed());
  Touch(conf, 3000);
  EXPECT_FALSE(spy.Changed());  // still changing
  EXPECT_TRUE(spy.Items()[0]->Pending());
  EXPECT_TRUE(spy.Changed());
}

TEST_F(FileSpy, SubSecondChangeIsSeen) {
  spy.Add(conf);
  struct timespec ts[2] = {{1000, 500000000}, {1000, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, conf.c_str(), ts, 0), 0);
  EXPECT_FALSE(spy.Changed());
  EXPECT_TRUE(spy.Changed());
}

TEST_F(FileSpy, FileCreatedLaterIsReported) {
  std::string chan = dir.File("chan1.ini");
  spy.Add(chan);
  EXPECT_FALSE(spy.Changed());
  Touch(chan, 5000);
  EXPECT_FALSE(spy.Changed());
  EXPECT_TRUE(spy.Changed());
}

TEST_F(FileSpy, DeletedFile) {
  spy.Add(conf);
  ASSERT_EQ(std::remove(conf.c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(spy.Changed()) << i;  // a disappearing file alone is no change

  spy.Clear();
  Touch(dev, 1000);
  spy.Add(dev);
  Touch(dev, 2000);
  EXPECT_FALSE(spy.Changed());  // pending
  ASSERT_EQ(std::remove(dev.c_str()), 0);
  EXPECT_FALSE(spy.Changed());  // the time moved (to "missing"): still changing
  EXPECT_TRUE(spy.Changed());   // missing twice in a row: reported
}

TEST_F(FileSpy, OneReportPerCallInListOrder) {
  spy.Add(conf);
  spy.Add(dev);
  Touch(conf, 2000);
  Touch(dev, 2000);
  EXPECT_FALSE(spy.Changed());  // both pending now
  EXPECT_TRUE(spy.Items()[1]->Pending());
  EXPECT_TRUE(spy.Changed());   // the first reports; the second is not checked
  EXPECT_FALSE(spy.Items()[0]->Pending());
  EXPECT_TRUE(spy.Items()[1]->Pending());
  EXPECT_TRUE(spy.Changed());   // now the second
  EXPECT_FALSE(spy.Changed());
}

TEST_F(FileSpy, SameFileTwiceAndClear) {
  spy.Add(conf);
  spy.Add(conf);
  EXPECT_EQ(spy.Items().size(), 2u);
  Touch(conf, 2000);
  EXPECT_FALSE(spy.Changed());
  EXPECT_TRUE(spy.Changed());
  EXPECT_TRUE(spy.Changed());  // the second entry confirms on its own
  spy.Clear();
  EXPECT_TRUE(spy.Items().empty());
  EXPECT_FALSE(spy.Changed());
}

}  // namespace

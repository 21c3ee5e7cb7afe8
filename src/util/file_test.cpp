#include "util/file.h"
#include "testsupport/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>

namespace zovuduv::util {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"file"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FileTest, AtomicWriteReplacesContentWithExactMode) {
  const std::string path = dir_ + "/wallet.json";
  const mode_t old_mask = umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "eins", kPublicFileMode).ok());
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the umask did not narrow it

  ASSERT_TRUE(WriteFileAtomic(path, "zwei", kPrivateFileMode).ok());
  EXPECT_EQ(*ReadFile(path), "zwei");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, FailedWriteKeepsOldFile) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(WriteFileAtomic(path, "alt").ok());
  // The target became a non-empty folder: the rename must fail and the old data survive.
  const std::string blocked = dir_ + "/sub";
  fs::create_directories(blocked + "/x");
  auto r = WriteFileAtomic(blocked, "neu");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("rename " + blocked));
  EXPECT_TRUE(fs::is_directory(blocked + "/x"));
  EXPECT_EQ(*ReadFile(path), "alt");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  r = WriteFileAtomic(dir_ + "/missing/f", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("No such file or directory"));
}

TEST_F(FileTest, MakeDirsCreatesParentsAndRejectsFiles) {
  ASSERT_TRUE(MakeDirs(dir_ + "/a/b/c", 0700).ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(MakeDirs(dir_ + "/a/b/c").ok());  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x").ok());
  auto r = MakeDirs(dir_ + "/file/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mkdir " + dir_ + "/file/sub: Not a directory");
  EXPECT_FALSE(ReadFile(dir_ + "/nope").ok());
}

}  // namespace
}  // namespace zovuduv::util

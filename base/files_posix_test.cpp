// What only POSIX has: owner-only permissions on what the settings folder holds, and the
// system's texts for its error numbers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/os.h"

namespace base {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(FilesPosix, OwnerOnlyPermissions) {
  char tmpl[] = "/tmp/cv-files-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string dir = root + "/a/b";
  ASSERT_TRUE(MakeDirs(dir).has_value());
  EXPECT_EQ(modeOf(root + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);

  ASSERT_TRUE(WriteWholeFile(dir + "/config.json", "{}").has_value());
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
  auto log = AppendFile::Open(dir + "/voza.log");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(modeOf(dir + "/voza.log"), 0600u);

  // A stale temporary file with wider permissions does not widen the replaced file.
  ASSERT_TRUE(WriteWholeFile(dir + "/pairings.json.tmp", "stale").has_value());
  ASSERT_EQ(::chmod((dir + "/pairings.json.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(ReplaceWholeFile(dir + "/pairings.json", "{}").has_value());
  EXPECT_EQ(modeOf(dir + "/pairings.json"), 0600u);

  // An existing folder keeps its permissions.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirs(dir).has_value());
  EXPECT_EQ(modeOf(dir), 0755u);
  std::system(("rm -rf " + root).c_str());
}

TEST(FilesPosix, ErrnoTexts) {
  EXPECT_EQ(ErrnoText(EROFS), "read-only file system");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(SystemErrorText(EISDIR), "is a directory");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(ParentDir("/x"), "/");
}

}  // namespace
}  // namespace base

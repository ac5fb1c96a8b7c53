// The platform pieces of base, through their interfaces only: the same cases hold on every
// platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/os.h"

namespace base {
namespace {

// A fresh folder under the system's temporary folder, removed with all it holds.
class Folder {
 public:
  explicit Folder(const std::string& name) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = JoinPath(std::filesystem::temp_directory_path().string(), "cv-base-" + name + "-" + std::to_string(stamp));
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Crypto, Sha256KnownAnswers) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.input), c.hex) << c.input.substr(0, 20);
  // The whole text counts, a zero byte and what follows it included.
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

TEST(Crypto, SecureRandomFillsEveryByte) {
  // 64 draws of 32 bytes: all different, and every byte position takes more than one value.
  std::set<std::string> seen;
  std::vector<std::set<uint8_t>> perPosition(32);
  for (int i = 0; i < 64; i++) {
    std::array<uint8_t, 32> b{};
    ASSERT_TRUE(SecureRandom(b).has_value());
    seen.insert(std::string(b.begin(), b.end()));
    for (size_t k = 0; k < b.size(); k++) perPosition[k].insert(b[k]);
  }
  EXPECT_EQ(seen.size(), 64u);
  for (const auto& p : perPosition) EXPECT_GT(p.size(), 1u);
  EXPECT_TRUE(SecureRandom({}).has_value());
}

TEST(Crypto, ConstantTimeEqualAndWipe) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"123456", "123456", true},
      {"123456", "123457", false},
      {"023456", "123456", false},
      {"12345", "123456", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
  std::string secret = "123456";
  SecureWipe(secret.data(), secret.size());
  EXPECT_EQ(secret, std::string(6, '\0'));
}

TEST(OS, SystemTextsInOneForm) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {"Read-only file system", "read-only file system"},
      {"Access is denied.\r\n", "access is denied"},
      {"No such file or directory", "no such file or directory"},
      {"already lower case", "already lower case"},
      {"EOF", "EOF"},  // a word in capitals stays
      {"Input/output error", "input/output error"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemText(c.raw), c.want) << c.raw;
  // The C library's own texts come out in that form too.
  for (int code : {ENOENT, EACCES, EEXIST}) {
    std::string t = ErrnoText(code);
    ASSERT_FALSE(t.empty());
    EXPECT_FALSE(t[0] >= 'A' && t[0] <= 'Z') << t;
    EXPECT_FALSE(t.ends_with(".")) << t;
  }
}

TEST(Files, ReadWriteReplaceAppend) {
  Folder root("files");
  const std::string dir = JoinPath(root.path(), JoinPath("a", "b"));
  ASSERT_TRUE(MakeDirs(dir).has_value());
  ASSERT_TRUE(MakeDirs(dir).has_value()) << "an existing folder is fine";
  const std::string file = JoinPath(dir, "settings.json");

  // Missing: no content and no error.
  auto missing = ReadWholeFile(file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(FileSize(file), std::nullopt);

  struct Step {
    std::string name;
    bool replace;  // ReplaceWholeFile, else WriteWholeFile
    std::string data;
  };
  const std::vector<Step> steps = {
      {"written", false, "{\"port\": 9000}"},
      {"written shorter: truncated", false, "{}"},
      {"replaced", true, std::string("binary\0data\r\n", 13)},
      {"replaced with nothing", true, ""},
      {"written again", false, "last"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE((s.replace ? ReplaceWholeFile(file, s.data) : WriteWholeFile(file, s.data)).has_value());
    auto back = ReadWholeFile(file);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, s.data);
    EXPECT_EQ(FileSize(file), s.data.size());
    EXPECT_EQ(ReadWholeFile(file + ".tmp")->has_value(), false) << "no temporary file left";
  }

  // Appending adds at the end, also after a rename took the old file away.
  const std::string log = JoinPath(dir, "voza.log");
  {
    auto f = AppendFile::Open(log);
    ASSERT_TRUE(f.has_value());
    (*f)->Write("one\n");
    (*f)->Write("two\n");
  }
  {
    auto f = AppendFile::Open(log);
    ASSERT_TRUE(f.has_value());
    (*f)->Write("three\n");
  }
  EXPECT_EQ(**ReadWholeFile(log), "one\ntwo\nthree\n");
  ASSERT_TRUE(RenameReplacing(log, file).has_value());  // replaces the file already there
  EXPECT_EQ(**ReadWholeFile(file), "one\ntwo\nthree\n");
  EXPECT_FALSE(ReadWholeFile(log)->has_value());
}

TEST(Files, FailuresNameWhatAndWhere) {
  Folder root("fail");
  const std::string& dir = root.path();
  ASSERT_TRUE(MakeDirs(dir).has_value());
  const std::string plain = JoinPath(dir, "plain");
  ASSERT_TRUE(WriteWholeFile(plain, "x").has_value());

  // A file where a folder should be.
  auto r = MakeDirs(JoinPath(plain, "sub"));
  ASSERT_FALSE(r.has_value());
  const FileError* f = r.error().As<FileError>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->op, "mkdir");
  EXPECT_EQ(f->path, plain);
  EXPECT_EQ(r.error().message(), "mkdir " + plain + ": " + f->reason);
  EXPECT_FALSE(f->reason.empty());
  EXPECT_FALSE(f->reason[0] >= 'A' && f->reason[0] <= 'Z') << f->reason;

  // A folder where the temporary file should be: the old file stays as it was.
  const std::string file = JoinPath(dir, "store.json");
  ASSERT_TRUE(WriteWholeFile(file, "old").has_value());
  ASSERT_TRUE(MakeDirs(file + ".tmp").has_value());
  auto w = ReplaceWholeFile(file, "new");
  ASSERT_FALSE(w.has_value());
  ASSERT_NE(w.error().As<FileError>(), nullptr);
  EXPECT_EQ(w.error().As<FileError>()->path, file + ".tmp");
  EXPECT_EQ(**ReadWholeFile(file), "old");

  // Reading a folder fails; opening a log in a missing folder fails.
  EXPECT_FALSE(ReadWholeFile(dir).has_value());
  EXPECT_FALSE(AppendFile::Open(JoinPath(JoinPath(dir, "missing"), "voza.log")).has_value());
}

TEST(Files, PathParts) {
  EXPECT_EQ(JoinPath("", "config.json"), "config.json");
  EXPECT_EQ(ParentDir(JoinPath(JoinPath("settings", "CorvaneVoza"), "pairings.json")), JoinPath("settings", "CorvaneVoza"));
  EXPECT_EQ(ParentDir("pairings.json"), "");
  // A folder written with "/" keeps that style on every platform.
  EXPECT_EQ(JoinPath("/tmp/x", "config.json"), "/tmp/x/config.json");
  EXPECT_EQ(JoinPath("/tmp/x/", "config.json"), "/tmp/x/config.json");
  EXPECT_EQ(ParentDir("/tmp/x/config.json"), "/tmp/x");
}

TEST(OS, LocalTimeAndItsOffset) {
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  LocalTime lt = ToLocalTime(t);
  // The local fields, moved back by the offset, give the same moment.
  std::tm tm = lt.tm;
  const long local = ((static_cast<long>(tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec);
  const long utc = 22 * 3600 + 13 * 60 + 20;
  long diff = local - utc;
  if (tm.tm_mday != 14) diff += tm.tm_mday == 15 ? 86400 : -86400;
  EXPECT_EQ(diff, lt.utcOffset);
}

}  // namespace
}  // namespace base

/*
 * Runs LoadConfig and SaveConfig on real files and pins down which input is accepted, the wording
 * of errors, the exact bytes written and the file modes. Both functions are given a folder and
 * work on config.json inside it. Most tests walk a table of cases, and each case gets its own
 * temporary folder, so nothing carries over from one to the next. Several save tests load the
 * result again, which makes the writer and the reader check each other. Texts and bytes are
 * compared whole, so a change of wording or layout in the code needs the same change here.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "server/json/json.h"
#include "server/server.h"
#include "tests/support/subprocess.h"

namespace server {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// No file is a normal start, not an error: the caller gets default settings, where port 0 stands
// for "not set".
TEST(LoadConfig, MissingFileIsEmpty) {
  TempDir d;
  auto c = LoadConfig(d.path());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Port, 0);
  EXPECT_TRUE(c->Allow.empty());
  EXPECT_TRUE(c->Origins.empty());
  // A folder that does not exist at all counts as a missing file too.
  ASSERT_TRUE(LoadConfig(d.file("absent/deeper")).has_value());
}

TEST(LoadConfig, Contents) {
  struct Case {
    const char* content;
    // When false, the fields after it stay at their defaults and are not compared.
    bool ok;
    int64_t port;
    std::vector<std::string> allow, origins;
  };
  // Member names match in any letter case, unknown members are skipped, null leaves the default,
  // and the later of two equal names wins (port 1, then 2, gives 2). A port must be written as a
  // plain integer: 9e3 is refused although it equals 9000. At the top level null counts as empty
  // settings, but a list does not.
  const Case cases[] = {
      {R"({"PORT": 9000})", true, 9000, {}, {}},
      {R"({"port":9000,"Allow":["10.0.0.1","203.0.113.0/28"],"ORIGINS":["https://x.example/"],"other":{"a":[1]}})",
       true, 9000, {"10.0.0.1", "203.0.113.0/28"}, {"https://x.example/"}},
      {"{\n  \"port\": 1,\n  \"port\": 2\n}", true, 2, {}, {}},
      {"{}", true, 0, {}, {}},
      {"null", true, 0, {}, {}},
      {R"({"port":null,"allow":null})", true, 0, {}, {}},
      {R"({"port":"9000"})", false},
      {R"({"port":9000.5})", false},
      {R"({"port":9e3})", false},
      {R"({"port":true})", false},
      {R"({"allow":"10.0.0.1"})", false},
      {R"({"allow":["10.0.0.1",5]})", false},
      {R"({"origins":[["https://x"]]})", false},
      {R"({"origins":{"a":"b"}})", false},
      {"[]", false},
      {"", false},
      {"{", false},
      {R"({"port":1} trailing)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir d;
    WriteFile(d.file("config.json"), c.content);
    auto got = LoadConfig(d.path());
    // ASSERT, not EXPECT: the lines below read through got, which is only allowed when it holds a
    // value.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(got.error().message().empty());
      continue;
    }
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->Allow, c.allow);
    EXPECT_EQ(got->Origins, c.origins);
  }
}

// A damaged file is described as what it is: the settings file, and which setting.
TEST(LoadConfig, ErrorsSpeakOfTheSettingsFile) {
  // Shared by the cases that are valid JSON but not an object: a list, a text and a number.
  const std::string notObject = R"(the settings file must be one JSON object, such as {"port": 8547})";
  struct Case {
    const char* content;
    std::string message;
  };
  // Offsets count from 0: in {"port": 1,} the comma is at 10, so the missing name is reported at
  // 11, where the closing brace stands.
  const Case cases[] = {
      {"", "the settings file is not valid JSON: unexpected end of input"},
      {R"({"allow": [)", "the settings file is not valid JSON: unexpected end of input"},
      {R"({"port": 1,})", "the settings file is not valid JSON: expected a member name at offset 11"},
      {"[]", notObject},
      {" \n \"port\"", notObject},
      {"8547", notObject},
      {R"({"port":"9000"})", R"("port" must be a whole number)"},
      {R"({"allow":["10.0.0.1",5]})", R"("allow" must be a list of texts)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir d;
    WriteFile(d.file("config.json"), c.content);
    auto got = LoadConfig(d.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().message().find("message"), std::string::npos);
  }
}

// Only a missing file counts as empty settings. One that is there but cannot be read must fail,
// and the error must name it.
TEST(LoadConfig, UnreadableFileIsAnError) {
  TempDir d;
  std::filesystem::create_directory(d.file("config.json"));  // reading a folder fails
  auto got = LoadConfig(d.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("config.json"), std::string::npos);
}

TEST(SaveConfig, ExactBytes) {
  struct Case {
    int64_t port;
    std::vector<std::string> allow, origins;
    std::string want;
  };
  const Case cases[] = {
      {0, {}, {}, "{}"},
      {9000, {"203.0.113.7"}, {}, "{\n  \"port\": 9000,\n  \"allow\": [\n    \"203.0.113.7\"\n  ]\n}"},
      {9000, {}, {}, "{\n  \"port\": 9000\n}"},
      {0, {}, {"https://a.example", "http://b:1"},
       "{\n  \"origins\": [\n    \"https://a.example\",\n    \"http://b:1\"\n  ]\n}"},
      {1, {"10.0.0.0/8", "fe80::1%eth0"}, {"https://x"},
       "{\n  \"port\": 1,\n  \"allow\": [\n    \"10.0.0.0/8\",\n    \"fe80::1%eth0\"\n  ],\n"
       "  \"origins\": [\n    \"https://x\"\n  ]\n}"},
      {-3, {"<a&b>\"q\\"}, {}, "{\n  \"port\": -3,\n  \"allow\": [\n    \"\\u003ca\\u0026b\\u003e\\\"q\\\\\"\n  ]\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir d;
    ASSERT_TRUE(SaveConfig(d.path(), c.port, c.allow, c.origins).has_value());
    EXPECT_EQ(ReadFile(d.file("config.json")), c.want);
    // What was written reads back as the same settings.
    auto back = LoadConfig(d.path());
    // Members left out of the file come back as 0 or an empty list, so even the "{}" case compares
    // equal.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Port, c.port);
    EXPECT_EQ(back->Allow, c.allow);
    EXPECT_EQ(back->Origins, c.origins);
  }
}

// `connections`: the limit on plain HTTP connections, 64 unless set; a value the bridge cannot
// use is named at start-up and the default used.
TEST(Config, ConnectionsSetting) {
  struct Case {
    const char* content;
    bool ok;
    // The number as loaded, then the limit that results: -1 stays -1 in the settings but gives 64.
    // Keeping the raw number lets the start-up line quote it.
    int64_t connections, limit;
    std::string ignored;  // the start-up line, or ""
  };
  // Both ends of the range, 1 and 10000, are accepted. A whole number outside it still loads and
  // is only reported, while a text or a fraction fails the whole load. 0 means unset and is not
  // reported.
  const Case cases[] = {
      {"{}", true, 0, 64, ""},
      {R"({"connections": 200})", true, 200, 200, ""},
      {R"({"Connections": 1})", true, 1, 1, ""},
      {R"({"connections": 10000})", true, 10000, 10000, ""},
      {R"({"connections": null})", true, 0, 64, ""},
      {R"({"connections": -1})", true, -1, 64,
       "config.json: connections -1 is ignored: use a number from 1 to 10000; 64 are allowed"},
      {R"({"connections": 10001})", true, 10001, 64,
       "config.json: connections 10001 is ignored: use a number from 1 to 10000; 64 are allowed"},
      {R"({"connections": "64"})", false},
      {R"({"connections": 6.5})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir d;
    WriteFile(d.file("config.json"), c.content);
    auto got = LoadConfig(d.path());
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), R"("connections" must be a whole number)");
      continue;
    }
    EXPECT_EQ(got->Connections, c.connections);
    EXPECT_EQ(HTTPConnLimit(*got), c.limit);
    const auto lines = IgnoredSettings(*got);
    EXPECT_EQ(lines, c.ignored.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ignored});
  }

  // Saving every setting keeps it, after the others; the allow and disallow commands save so.
  TempDir d;
  // The initialisers go by position: port, allow, origins, connections. Port 0 and the empty
  // origins do not appear in the file.
  ASSERT_TRUE(SaveConfig(d.path(), Config{0, {"203.0.113.7"}, {}, 128}).has_value());
  EXPECT_EQ(ReadFile(d.file("config.json")),
            "{\n  \"allow\": [\n    \"203.0.113.7\"\n  ],\n  \"connections\": 128\n}");
  auto back = LoadConfig(d.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Connections, 128);
  EXPECT_EQ(back->Allow, std::vector<std::string>{"203.0.113.7"});
}

TEST(SaveConfig, CreatesOwnerOnlyFolderAndFileAndReplacesContent) {
  TempDir d;
  std::string dir = d.file("a/b/CorvaneVoza");
  ASSERT_TRUE(SaveConfig(dir, 9000, {"10.1.2.3", "10.1.2.4"}, {"https://long.example"}).has_value());
  // Shorter than the first save and without port or origins, so leftover bytes or merged settings
  // would show up in the comparison.
  ASSERT_TRUE(SaveConfig(dir, 0, {"10.9.9.9"}, {}).has_value());
  EXPECT_EQ(ReadFile(dir + "/config.json"), "{\n  \"allow\": [\n    \"10.9.9.9\"\n  ]\n}");

  // Windows has no permission bits: there the files take the access rules of the user's folder.
  if (testsupport::WindowsBuild()) return;
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/config.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every folder made on the way must be private, not just the last one.
  for (const std::string& folder : {d.file("a"), d.file("a/b"), dir}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// The old file stays whole when the new one cannot be written, and no temporary file is left.
TEST(SaveConfig, FailedWriteLeavesThePreviousFile) {
  TempDir d;
  const std::string old = "{\n  \"allow\": [\n    \"203.0.113.7\"\n  ]\n}";
  WriteFile(d.file("config.json"), old);
  // The temporary file cannot be made: a folder is in its place.
  std::filesystem::create_directory(d.file("config.json.tmp"));
  auto r = SaveConfig(d.path(), 9000, {"203.0.113.7", "198.51.100.1"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("config.json.tmp"), std::string::npos) << r.error().message();
  EXPECT_EQ(ReadFile(d.file("config.json")), old);
  // A failed save leaves the obstacle alone; it is removed by hand below, which works because the
  // folder is empty.
  EXPECT_TRUE(std::filesystem::is_directory(d.file("config.json.tmp")));

  // A stale temporary file from an earlier cut-off write is replaced, and gone afterwards.
  std::filesystem::remove(d.file("config.json.tmp"));
  WriteFile(d.file("config.json.tmp"), "{\"allow\": [");
  ASSERT_TRUE(SaveConfig(d.path(), 0, {"198.51.100.1"}, {}).has_value());
  EXPECT_EQ(ReadFile(d.file("config.json")), "{\n  \"allow\": [\n    \"198.51.100.1\"\n  ]\n}");
  EXPECT_FALSE(std::filesystem::exists(d.file("config.json.tmp")));
}

TEST(SaveConfig, FolderErrorsAreReturned) {
  TempDir d;
  // A plain file stands where a parent folder is needed, so the folder cannot be made and the save
  // must return an error.
  WriteFile(d.file("plain"), "x");
  EXPECT_FALSE(SaveConfig(d.file("plain/sub"), 0, {}, {}).has_value());
}

}  // namespace
}  // namespace server

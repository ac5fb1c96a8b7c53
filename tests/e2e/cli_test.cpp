// The bridge program started as a user starts it: its command line, its commands, its
// settings folder and log, start-up failures and stopping by signal.
#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/conn.h"
#include "tests/support/pairing_seed.h"
#include "tests/support/subprocess.h"
#include "tests/support/wine.h"
#include "tests/support/ws_client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kUsageHead =
    "Corvane Voza 1.1.0\n"
    "\n"
    "Usage:\n"
    "  corvane-voza [flags]            run the bridge\n"
    "  corvane-voza allow <ip|cidr>    allow an address outside your local network\n"
    "  corvane-voza disallow <ip|cidr> remove it again\n"
    "  corvane-voza unpair [site]      forget paired browsers\n"
    "  corvane-voza version            print the version\n"
    "\n"
    "Flags:\n";

std::string usageText(const std::string& defaultDir) {
  return kUsageHead +
         "  -dir string\n"
         "    \tfolder for settings, pairings and the log (default \"" +
         defaultDir +
         "\")\n"
         "  -no-notify\n"
         "    \tshow pairing codes only in this window\n"
         "  -port int\n"
         "    \tport on 127.0.0.1 (default 8547)\n"
         "  -version\n"
         "    \tprint the version\n";
}

// What a failure adds in a console window of its own, and only there.
const std::string kPressEnter = "Press Enter to close.\n";

std::string allowUsage(const std::string& command) {
  return "usage: corvane-voza " + command + " <ip address or network, for example 203.0.113.7 or 203.0.113.0/28>\n";
}

std::string saved(const std::string& list) {
  return "Saved. Extra allowed addresses: " + list + "\nRestart Corvane Voza if it is running.\n";
}

struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

// Runs one command to its end with standard input closed (so a "Press Enter" wait ends at
// once). Output goes through files, so all of it is there when the program has ended.
Outcome runCommand(const std::vector<std::string>& args, Process::Options opts = {}) {
  TempDir io;
  // CV_LAUNCHER (for example wine) goes in front of the program when the suite drives another build.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec $CV_LAUNCHER \"$0\" \"$@\" >\"$CV_OUT\" 2>\"$CV_ERR\"",
                                testsupport::BinaryPath("corvane-voza")};
  argv.insert(argv.end(), args.begin(), args.end());
  opts.env["CV_OUT"] = io.file("out");
  opts.env["CV_ERR"] = io.file("err");
  Process p(argv, opts);
  p.CloseStdin();
  Outcome o;
  o.status = p.Wait(60s);
  o.out = ReadFile(io.file("out"));
  o.err = ReadFile(io.file("err"));
  if (testsupport::UnderWine()) {
    o.out = testsupport::LauncherOutput(o.out);
    o.err = testsupport::LauncherOutput(o.err);
  }
  return o;
}

// A command with -dir pointing at `dir`.
Outcome runIn(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-dir", dir.path()});
  return runCommand(args);
}

// Whether `line` begins with a log time stamp, "YYYY/MM/DD hh:mm:ss ".
bool stamped(std::string_view line) {
  const std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

// The last line of `text`, without its line end.
std::string lastLine(const std::string& text) {
  std::string_view t = text;
  if (t.ends_with("\n")) t.remove_suffix(1);
  size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Files and folders have owner-only permission bits where the platform has them; Windows
// files have none to look at.
bool ModesToCheck() { return !testsupport::UnderWine(); }

// The system's words for a path that names a folder where a file is wanted.
std::string folderInTheWay() { return testsupport::UnderWine() ? "access denied" : "is a directory"; }

// Under Wine, %APPDATA% is the prefix's own C:\users\NAME\AppData\Roaming, whatever the
// environment says: as the Windows program writes it, and where it is on this computer.
std::string wineUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}
std::string wineAppDataName() { return "C:\\users\\" + wineUser() + "\\AppData\\Roaming"; }
std::string wineAppDataPath() {
  const char* prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  std::string root = prefix != nullptr && *prefix != '\0' ? prefix : std::string(home != nullptr ? home : "") + "/.wine";
  return root + "/drive_c/users/" + wineUser() + "/AppData/Roaming";
}

// ---- command line ----

TEST(CliTest, UsageAndBadInvocations) {
  TempDir home;
  const std::string cfgHome = home.path() + "/cfg";
  // The default settings folder as the usage text shows it, inside quotes that double each
  // backslash: the XDG folder on Linux, %APPDATA%\CorvaneVoza on Windows.
  std::string windowsDefault;
  for (char ch : wineAppDataName() + "\\CorvaneVoza") windowsDefault += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  const std::string usage = usageText(testsupport::UnderWine() ? windowsDefault : cfgHome + "/CorvaneVoza");
  const std::string version = testsupport::UnderWine() ? "Corvane Voza 1.1.0 (windows/amd64)\n" : "";
  const std::string portRange = " for flag -port: use 1..65535, or 0 for the port in config.json\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out = "";  // "VERSION" stands for the version line
  };
  const std::vector<Case> cases = {
      // Asked for: the usage on standard output.
      {"-h", {"-h"}, 0, "", usage},
      {"-help", {"-help"}, 0, "", usage},
      {"--help after other flags", {"-no-notify", "--help", "version"}, 0, "", usage},
      {"--h before a command", {"--h", "allow", "203.0.113.7"}, 0, "", usage},
      // The version, as the command prints it.
      {"--version", {"--version"}, 0, "", "VERSION"},
      {"-version", {"-version"}, 0, "", "VERSION"},
      {"-version before a command", {"-version", "allow", "203.0.113.7"}, 0, "", "VERSION"},
      {"port 0: the one in config.json", {"-port", "0", "version"}, 0, "", "VERSION"},
      {"highest port", {"-port", "65535", "version"}, 0, "", "VERSION"},
      // Mistakes: the complaint and the usage on standard error.
      {"unknown command", {"frobnicate"}, 2, usage},
      {"command words are lower case", {"VERSION"}, 2, usage},
      {"unknown flag", {"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {"text for the port", {"-port", "eighty", "version"}, 2,
       "invalid value \"eighty\" for flag -port: parse error\n" + usage},
      {"port above the range", {"-port", "65536"}, 2, "invalid value \"65536\"" + portRange + usage},
      {"port far above the range", {"-port=99999999999", "allow", "203.0.113.7"}, 2,
       "invalid value \"99999999999\"" + portRange + usage},
      {"negative port", {"--port", "-1", "version"}, 2, "invalid value \"-1\"" + portRange + usage},
      {"flag without its value", {"-dir"}, 2, "flag needs an argument: -dir\n" + usage},
      {"version flag with a value", {"-version=maybe"}, 2,
       "invalid boolean value \"maybe\" for -version: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runCommand(c.args, {.env = {{"XDG_CONFIG_HOME", cfgHome}}});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    if (c.out == "VERSION") {
      EXPECT_TRUE(o.out.starts_with("Corvane Voza 1.1.0 (") && o.out.ends_with(")\n")) << o.out;
      if (!version.empty()) {
        EXPECT_EQ(o.out, version);
      }
    } else {
      EXPECT_EQ(o.out, c.out);
    }
  }
  // Nothing of it touched the settings: no folder was made, no address allowed.
  EXPECT_FALSE(std::filesystem::exists(cfgHome));
}

TEST(CliTest, DefaultSettingsFolder) {
  if (testsupport::UnderWine()) {
    // Windows: %APPDATA%\\CorvaneVoza, which Wine keeps inside its prefix.
    const std::string folder = wineAppDataPath() + "/CorvaneVoza";
    std::filesystem::remove_all(folder);
    TempDir tmp;
    Outcome o = runCommand({"allow", "203.0.113.7"}, {.cwd = tmp.path()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadFile(folder + "/config.json"), "{\n  \"allow\": [\n    \"203.0.113.7\"\n  ]\n}");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("CorvaneVoza")));
    std::filesystem::remove_all(folder);
    return;
  }
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // "@" stands for the test's folder
    std::string expect;                      // relative to the test's folder
  };
  const std::vector<Case> cases = {
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "@/xdg"}, {"HOME", "@/home"}}, "xdg/CorvaneVoza"},
      {"HOME without XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", ""}, {"HOME", "@/home"}}, "home/.config/CorvaneVoza"},
      {"relative XDG_CONFIG_HOME passed over", {{"XDG_CONFIG_HOME", "xdg"}, {"HOME", "@/home"}},
       "home/.config/CorvaneVoza"},
      {"neither: the current folder", {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, "CorvaneVoza"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Process::Options opts{.cwd = tmp.path()};
    for (auto [k, v] : c.env) {
      if (v.starts_with("@")) v = tmp.path() + v.substr(1);
      opts.env[k] = v;
    }
    Outcome o = runCommand({"allow", "203.0.113.7"}, opts);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadFile(tmp.file(c.expect + "/config.json")), "{\n  \"allow\": [\n    \"203.0.113.7\"\n  ]\n}");
  }
}

TEST(CliTest, Version) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"version", "extra", "words"}}) {
    Outcome o = runIn(dir, args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(o.out, testsupport::UnderWine() ? "Corvane Voza 1.1.0 (windows/amd64)\n" : "Corvane Voza 1.1.0 (linux/amd64)\n");
#else
    EXPECT_TRUE(o.out.starts_with("Corvane Voza 1.1.0 (linux/") && o.out.ends_with(")\n")) << o.out;
#endif
  }
}

// ---- allow and disallow ----

TEST(CliTest, AllowAndDisallowKeepOneOrderedList) {
  TempDir dir;
  // Each step runs on the config.json the previous one left.
  struct Step {
    std::vector<std::string> args;
    std::string list;  // as printed
  };
  const std::vector<Step> steps = {
      {{"allow", "203.0.113.7"}, "[203.0.113.7]"},
      {{"allow", "203.0.113.7"}, "[203.0.113.7]"},                           // no double entry
      {{"allow", "198.51.100.0/24"}, "[203.0.113.7 198.51.100.0/24]"},               // a network
      {{"allow", "203.0.113.7"}, "[198.51.100.0/24 203.0.113.7]"},                   // moved to the end
      {{"allow", " \t2001:db8::1%eth0\n "}, "[198.51.100.0/24 203.0.113.7 2001:db8::1%eth0]"},  // trimmed
      {{"allow", "203.0.113.7/32"}, "[198.51.100.0/24 203.0.113.7 2001:db8::1%eth0 203.0.113.7/32]"},
      {{"disallow", "203.0.113.7"}, "[198.51.100.0/24 2001:db8::1%eth0 203.0.113.7/32]"},  // exact text only
      {{"disallow", "198.51.100.0/24"}, "[2001:db8::1%eth0 203.0.113.7/32]"},
      {{"disallow", "203.0.113.7/32"}, "[2001:db8::1%eth0]"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.args[1]);
    Outcome o = runIn(dir, s.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, saved(s.list));
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(ReadFile(dir.file("config.json")), "{\n  \"allow\": [\n    \"2001:db8::1%eth0\"\n  ]\n}");
  if (ModesToCheck()) EXPECT_EQ(modeOf(dir.file("config.json")), 0600);

  // The last entry gone: the allow key goes with it.
  Outcome o = runIn(dir, {"disallow", "2001:db8::1%eth0"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, saved("[]"));
  EXPECT_EQ(ReadFile(dir.file("config.json")), "{}");
}

TEST(CliTest, AllowStoresEffectivePortAndKeepsOrigins) {
  struct Case {
    std::string name;
    std::string before;  // config.json, empty for none
    std::vector<std::string> args;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"flag port stored", "", {"-port", "9000", "allow", "203.0.113.3"},
       "{\n  \"port\": 9000,\n  \"allow\": [\n    \"203.0.113.3\"\n  ]\n}"},
      {"flag port with equals sign", "", {"--port=9000", "allow", "203.0.113.3"},
       "{\n  \"port\": 9000,\n  \"allow\": [\n    \"203.0.113.3\"\n  ]\n}"},
      {"file port and origins kept", R"({"PORT": 9100, "origins": ["http://plc.test:8080"], "other": true})",
       {"allow", "203.0.113.3"},
       "{\n  \"port\": 9100,\n  \"allow\": [\n    \"203.0.113.3\"\n  ],\n  \"origins\": [\n    \"http://plc.test:8080\"\n  ]\n}"},
      {"connection limit kept", R"({"connections": 200, "allow": ["203.0.113.3"]})", {"disallow", "203.0.113.3"},
       "{\n  \"connections\": 200\n}"},
      {"flag port wins over the file", R"({"port": 9100, "allow": ["203.0.113.3"]})",
       {"-port", "9200", "disallow", "203.0.113.3"},
       "{\n  \"port\": 9200\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.before.empty()) WriteFile(dir.file("config.json"), c.before);
    Outcome o = runIn(dir, c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadFile(dir.file("config.json")), c.after);
  }
}

// An allow that changes nothing (the address is local anyway) or a disallow of an address that
// was never allowed says so, exits 0 and leaves config.json as it was, a -port given along
// included.
TEST(CliTest, NothingToChangeIsSaidAndNothingWritten) {
  const std::string seeded = "{\n  \"port\": 9100,\n  \"allow\": [\n    \"203.0.113.7\",\n    \"10.9.8.7\"\n  ]\n}";
  const std::string local = " is on your local network and needs no allowing. Nothing changed.\n";
  struct Case {
    std::string name;
    std::string before;  // config.json, empty for none
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"private address", seeded, {"allow", "10.1.2.3"}, "10.1.2.3" + local},
      {"private network", seeded, {"allow", " 192.168.7.0/24 "}, "192.168.7.0/24" + local},
      {"all of 10/8", seeded, {"allow", "10.0.0.0/8"}, "10.0.0.0/8" + local},
      {"loopback", seeded, {"allow", "127.0.0.1"}, "127.0.0.1" + local},
      {"link-local IPv6", seeded, {"allow", "fe80::1"}, "fe80::1" + local},
      {"unique local IPv6 network", seeded, {"allow", "fd12:3456::/32"}, "fd12:3456::/32" + local},
      {"a local address already listed", seeded, {"allow", "10.9.8.7"}, "10.9.8.7" + local},
      {"with a port, no file yet", "", {"-port", "9000", "allow", "10.1.2.3"}, "10.1.2.3" + local},
      {"with another port", seeded, {"-port", "9000", "allow", "10.1.2.3"}, "10.1.2.3" + local},
      {"disallow of an address not listed", seeded, {"disallow", "192.0.2.1"},
       "192.0.2.1 was not allowed. Nothing changed. Extra allowed addresses: [203.0.113.7 10.9.8.7]\n"},
      {"disallow of another spelling", seeded, {"disallow", "203.0.113.7/32"},
       "203.0.113.7/32 was not allowed. Nothing changed. Extra allowed addresses: [203.0.113.7 10.9.8.7]\n"},
      {"disallow with nothing allowed", "", {"-port", "9000", "disallow", "192.0.2.1"},
       "192.0.2.1 was not allowed. Nothing changed. Extra allowed addresses: []\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.before.empty()) WriteFile(dir.file("config.json"), c.before);
    Outcome o = runIn(dir, c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    if (c.before.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir.file("config.json")));
    } else {
      EXPECT_EQ(ReadFile(dir.file("config.json")), c.before);
    }
  }
  // What is not wholly local still needs allowing, and is stored.
  for (const std::string entry : {"fe80::1%eth0", "172.16.0.0/11", "100.64.0.1", "0.0.0.0/0"}) {
    SCOPED_TRACE(entry);
    TempDir dir;
    Outcome o = runIn(dir, {"allow", entry});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, saved("[" + entry + "]"));
    EXPECT_EQ(ReadFile(dir.file("config.json")), "{\n  \"allow\": [\n    \"" + entry + "\"\n  ]\n}");
  }
}

// config.json is replaced whole or not at all: when the new file cannot be written out (here
// the file size limit of the process cuts it), the old one is still there as it was.
TEST(CliTest, SettingsSurviveAFailedSave) {
  TempDir dir;
  std::string old = "{\n  \"allow\": [\n";
  for (int i = 1; i <= 40; i++) old += "    \"203.0.113." + std::to_string(i) + (i < 40 ? "\",\n" : "\"\n");
  old += "  ]\n}";
  ASSERT_GT(old.size(), 512u);
  WriteFile(dir.file("config.json"), old);
  struct Case {
    std::string name;
    std::string limit;  // a shell's "ulimit -f" in 512-byte blocks, "" for none
    std::string err;    // "@" stands for the settings folder
  };
  std::vector<Case> cases = {
      // The temporary file cannot be made: a folder is in its place.
      {"temporary file in the way", "", "cannot save: open @/config.json.tmp: " + folderInTheWay() + "\n"},
  };
  // Wine runs its own processes under the limit too: there only the case above.
  if (!testsupport::UnderWine()) {
    cases.push_back({"file size limit", "1", "cannot save: write @/config.json.tmp: file too large\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.limit.empty()) std::filesystem::create_directory(dir.file("config.json.tmp"));
    TempDir io;
    // Over the limit a write fails (the signal that would end the program is ignored).
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "trap '' XFSZ; " + (c.limit.empty() ? std::string() : "ulimit -f " + c.limit + "; ") +
                                      "exec $CV_LAUNCHER \"$0\" \"$@\" >\"$CV_OUT\" 2>\"$CV_ERR\"",
                                  testsupport::BinaryPath("corvane-voza"), "-dir", dir.path(), "allow", "198.51.100.1"};
    Process p(argv, {.env = {{"CV_OUT", io.file("out")}, {"CV_ERR", io.file("err")}}});
    p.CloseStdin();
    EXPECT_EQ(p.Wait(60s), 1);
    std::string want = c.err;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir.path());
    EXPECT_EQ(testsupport::UnixLineEnds(ReadFile(io.file("err"))), want);
    EXPECT_EQ(ReadFile(io.file("out")), "");
    EXPECT_EQ(ReadFile(dir.file("config.json")), old);
    if (c.limit.empty()) {
      std::filesystem::remove(dir.file("config.json.tmp"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.file("config.json.tmp"))) << "a cut temporary file is removed";
    }
  }
  // Once it can be written, the change goes in.
  Outcome o = runIn(dir, {"allow", "198.51.100.1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(ReadFile(dir.file("config.json")).ends_with("    \"198.51.100.1\"\n  ]\n}"));
}

// ---- fail: the message, status 1, nothing changed ----

TEST(CliTest, FailuresStopWithMessage) {
  const std::string seeded = R"({"allow": ["192.0.2.9"]})";
  struct Case {
    std::string name;
    std::string config;  // "" for none, "DIR" to make config.json a folder
    std::vector<std::string> args;
    std::string err;  // "@" stands for the settings folder; a prefix when ending in "*"
  };
  const std::vector<Case> cases = {
      {"not an address", seeded, {"allow", "foo"}, "\"foo\" is not an IP address or network\n"},
      {"blank argument", seeded, {"disallow", "  "}, "\"\" is not an IP address or network\n"},
      {"quoted with escapes", seeded, {"allow", "a\"b\\c\x01"},
       "\"a\\\"b\\\\c\\x01\" is not an IP address or network\n"},
      {"leading zeros", seeded, {"allow", "192.168.001.010"},
       "\"192.168.001.010\" is not an IP address or network\n"},
      {"prefix too long", seeded, {"allow", "10.0.0.0/33"}, "\"10.0.0.0/33\" is not an IP address or network\n"},
      {"no argument", seeded, {"allow"}, allowUsage("allow")},
      {"two arguments", seeded, {"disallow", "10.0.0.1", "10.0.0.2"}, allowUsage("disallow")},
      {"flag after the command", seeded, {"allow", "10.1.2.3", "-port", "9000"}, allowUsage("allow")},
      {"damaged config.json", R"({"allow": [)", {"version"},
       "cannot read @/config.json: the settings file is not valid JSON: unexpected end of input\n"},
      {"config.json not an object", R"(["10.0.0.1"])", {"version"},
       "cannot read @/config.json: the settings file must be one JSON object, such as {\"port\": 8547}\n"},
      {"port as text", R"({"port": "9000"})", {"version"},
       "cannot read @/config.json: \"port\" must be a whole number\n"},
      {"port as fraction", R"({"port": 9000.5})", {"allow", "10.0.0.1"}, "cannot read @/config.json: *"},
      {"list member not a text", R"({"allow": [1]})", {"unpair"}, "cannot read @/config.json: *"},
      {"config.json unreadable", "DIR", {"version"},
       testsupport::UnderWine() ? "cannot read @/config.json: open @/config.json: access denied\n"
                                : "cannot read @/config.json: read @/config.json: is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config == "DIR") {
      std::filesystem::create_directory(dir.file("config.json"));
    } else if (!c.config.empty()) {
      WriteFile(dir.file("config.json"), c.config);
    }
    Outcome o = runIn(dir, c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    std::string want = c.err;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir.path());
    if (want.ends_with("*")) {
      want.pop_back();
      EXPECT_TRUE(o.err.starts_with(want)) << o.err;
      EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
      EXPECT_GT(o.err.size(), want.size() + 1) << "the reason is given";
    } else {
      EXPECT_EQ(o.err, want);
    }
    if (c.config != "DIR") {
      EXPECT_EQ(ReadFile(dir.file("config.json")), c.config) << "left unchanged";
    }
  }
}

// ---- waiting for Enter: only in a console window of its own ----

// The bridge in a terminal, as a terminal window runs what it was opened for: a new session
// on a pty with the program as its leader. With `shell`, a shell in that terminal starts the
// program instead and passes its status on (under Wine cmd.exe, what starts a program from a
// prompt or a batch file on Windows). Standard error goes to a file, so that its text reads
// the same whatever the terminal (or Wine's console) draws.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, bool shell) {
    std::string prog = testsupport::BinaryPath("corvane-voza");
    std::string script = "exec $CV_LAUNCHER \"$0\" \"$@\" 2>\"$CV_ERR\"";  // the program leads the session
    if (shell && testsupport::UnderWine()) {
      prog = "Z:" + prog;
      std::replace(prog.begin(), prog.end(), '/', '\\');
      script = "exec $CV_LAUNCHER cmd /c \"$0\" \"$@\" 2>\"$CV_ERR\"";
    } else if (shell) {
      script = "$CV_LAUNCHER \"$0\" \"$@\" 2>\"$CV_ERR\"; exit $?";
    }
    std::vector<std::string> argv{"/bin/sh", "-c", script, prog};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"CV_ERR=" + io_.file("err")};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("CV_ERR=")) env.emplace_back(*e);
    }
    std::vector<char*> av, ev;
    for (std::string& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (std::string& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Waits until `needle` is in what the program wrote to standard error, or the time is up.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (err().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      drain(20ms);
    }
    return true;
  }
  // Enter, as a person types it.
  void PressEnter() { (void)!::write(master_, "\r", 1); }
  // The status once the program has ended, or nullopt when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      drain(20ms);
    }
    return status_;
  }
  std::string err() const { return testsupport::UnixLineEnds(ReadFile(io_.file("err"))); }

 private:
  // Takes what the terminal shows, so that the program never waits on a full terminal.
  void drain(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    if (::read(master_, buf, sizeof buf) <= 0) std::this_thread::sleep_for(wait);
  }

  TempDir io_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::optional<int> status_;
};

// A failure waits for Enter only in a console window of its own (one a launcher opened for
// the bridge, or a double-click on Windows), so that the window does not close before it is
// read; from a shell, a batch file, a script or with input that is no terminal it ends at once.
TEST(CliTest, FailWaitsForEnterOnlyInAConsoleOfItsOwn) {
  auto taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().message();
  const std::string takenPort = std::to_string((*taken)->Port());
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after -dir
    bool shell;
    bool waits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a command in a terminal of its own", {"allow", "foo"}, false, true,
       "\"foo\" is not an IP address or network\n"},
      {"the bridge in a terminal of its own", {"-port", takenPort, "-no-notify"}, false, true,
       "\nIt may already be running in another window.\n"},
      {"a command from a shell", {"allow", "foo"}, true, false, "\"foo\" is not an IP address or network\n"},
      {"the bridge from a shell", {"-port", takenPort, "-no-notify"}, true, false,
       "\nIt may already be running in another window.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args{"-dir", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Terminal t(args, c.shell);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitFor(c.message, 60s)) << t.err();
    if (c.waits) {
      ASSERT_TRUE(t.WaitFor(c.message + kPressEnter, 10s)) << t.err();
      EXPECT_EQ(t.Wait(700ms), std::nullopt) << "ended without Enter: " << t.err();
      t.PressEnter();
    }
    EXPECT_EQ(t.Wait(30s), 1) << t.err();
    if (!c.waits) {
      EXPECT_EQ(t.err().find("Press Enter"), std::string::npos) << t.err();
    }
  }
  // Input that is no terminal (a script's pipe) never waits either.
  TempDir dir;
  Process p({testsupport::BinaryPath("corvane-voza"), "-dir", dir.path(), "allow", "foo"});
  EXPECT_EQ(p.Wait(30s), 1) << "waited with its input open";
  EXPECT_EQ(p.Stderr(), "\"foo\" is not an IP address or network\n");
}

// ---- unpair ----

TEST(CliTest, UnpairForgetsSites) {
  const std::string hash(64, 'a');
  const std::string seeded = nlohmann::json{
      {"http://localhost:5173", {{"hash", hash}, {"created", "2025-01-02T03:04:05Z"}}},
      {"https://localhost:5173", {{"hash", hash}, {"created", "2025-01-02T03:04:05Z"}}},
      {"http://localhost:3000", {{"hash", hash}, {"created", "2025-01-02T03:04:05Z"}}},
      {"https://app.corvane.com", {{"hash", hash}, {"created", "2025-01-02T03:04:05Z"}}},
  }.dump(2);
  const std::string done = "Done. Browsers will ask for a new pairing code. Restart Corvane Voza if it is running.\n";
  const std::vector<std::string> all = {"http://localhost:3000", "http://localhost:5173", "https://app.corvane.com",
                                        "https://localhost:5173"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"one origin", {"unpair", "http://localhost:5173"}, 0, done, "",
       {"http://localhost:3000", "https://app.corvane.com", "https://localhost:5173"}},
      {"all sites", {"unpair"}, 0, done, "", {}},
      {"site as the console shows it: every scheme", {"unpair", "localhost:5173"}, 0,
       "Forgot http://localhost:5173\nForgot https://localhost:5173\n" + done, "",
       {"http://localhost:3000", "https://app.corvane.com"}},
      {"site letter case ignored", {"unpair", "App.Corvane.COM"}, 0, "Forgot https://app.corvane.com\n" + done, "",
       {"http://localhost:3000", "http://localhost:5173", "https://localhost:5173"}},
      {"further arguments ignored", {"unpair", "https://app.corvane.com", "x"}, 0, done, "",
       {"http://localhost:3000", "http://localhost:5173", "https://localhost:5173"}},
      {"host without the port matches nothing", {"unpair", "localhost"}, 1, "",
       "no paired site matches localhost\n", all},
      {"origin not paired", {"unpair", "http://localhost:8080"}, 1, "",
       "no paired site matches http://localhost:8080\n", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.file("pairings.json"), seeded);
    Outcome o = runIn(dir, c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    auto stored = nlohmann::json::parse(ReadFile(dir.file("pairings.json")), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << ReadFile(dir.file("pairings.json"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.left);
  }
}

TEST(CliTest, UnpairThatCannotSaveSaysSo) {
  TempDir dir;
  const std::string seeded = R"({"http://localhost:5173": {"hash": ")" + std::string(64, 'a') +
                             R"(", "created": "2025-01-02T03:04:05Z"}})";
  WriteFile(dir.file("pairings.json"), seeded);
  // The temporary file the store writes first cannot be created: a folder is in its place.
  ASSERT_EQ(::mkdir(dir.file("pairings.json.tmp").c_str(), 0700), 0);
  Outcome o = runIn(dir, {"unpair"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The console is told where: the whole reason, with the path.
  EXPECT_EQ(o.err, "cannot save: open " + dir.file("pairings.json.tmp") + ": " + folderInTheWay() + "\n");
  EXPECT_EQ(ReadFile(dir.file("pairings.json")), seeded);
}

// ---- the running bridge ----

// One bridge started on a fresh port with -dir, until it has logged its running line.
struct Bridge {
  Bridge(const std::string& dir, std::vector<std::string> extra = {}, Process::Options opts = {})
      : port(testsupport::FreePort()) {
    std::vector<std::string> argv{testsupport::BinaryPath("corvane-voza"), "-dir", dir, "-port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv, opts);
    running = proc->WaitStdout("Press Ctrl+C to stop.\n", 60s);
  }
  int port;
  std::unique_ptr<Process> proc;
  bool running = false;
};

// A plain HTTP/1.1 exchange on 127.0.0.1; the whole answer, or "" on failure.
std::string httpGet(int port, const std::string& path) {
  return testsupport::HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                             "\r\nConnection: close\r\n\r\n");
}

TEST(BridgeTest, RunsServesAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir tmp;
    const std::string dir = tmp.path() + "/new/CorvaneVoza";  // created with its parent
    Bridge b(dir);
    ASSERT_TRUE(b.running) << b.proc->Stdout() << b.proc->Stderr();

    const std::string running = "Corvane Voza 1.1.0 is running on 127.0.0.1:" + std::to_string(b.port) +
                                " (this computer only). Settings: " + dir + "\n";
    std::string out = b.proc->Stdout();
    EXPECT_TRUE(stamped(out)) << out;
    EXPECT_NE(out.find(running), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(running +
                              "Leave this window open while you use Connect PLC > Network in Corvane. Press Ctrl+C "
                              "to stop.\n"))
        << out;

    std::string log = ReadFile(dir + "/voza.log");
    EXPECT_TRUE(stamped(log)) << log;
    EXPECT_TRUE(log.ends_with(running)) << log;
    EXPECT_EQ(log.find("Leave this window open"), std::string::npos);
    if (ModesToCheck()) {
      EXPECT_EQ(modeOf(dir), 0700);
      EXPECT_EQ(modeOf(tmp.path() + "/new"), 0700);
      EXPECT_EQ(modeOf(dir + "/voza.log"), 0600);
    }

    std::string answer = httpGet(b.port, "/");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("\r\n\r\nCorvane Voza 1.1.0 is running. Open Corvane in your browser and choose Connect "
                          "PLC > Network.\n"),
              std::string::npos)
        << answer;

    b.proc->Signal(sig);
    EXPECT_EQ(b.proc->Wait(30s), 0);
    log = ReadFile(dir + "/voza.log");
    EXPECT_TRUE(log.ends_with(" stopping\n") && stamped(lastLine(log)) && lastLine(log).size() == 28) << log;
    EXPECT_EQ(log.find("stopped"), std::string::npos) << log;
  }
}

TEST(BridgeTest, PortFromFlagOrSettings) {
  // The Bridge helper passes -port; these start the program themselves.
  struct Case {
    std::string name;
    bool inFile, onFlag;
  };
  for (const Case& c : std::vector<Case>{{"config.json", true, false}, {"-port over config.json", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int port = testsupport::FreePort();
    WriteFile(dir.file("config.json"), R"({"port": )" + std::to_string(c.onFlag ? 1 : port) + "}");
    std::vector<std::string> argv{testsupport::BinaryPath("corvane-voza"), "-dir", dir.path(), "-no-notify"};
    if (c.onFlag) argv.insert(argv.end(), {"-port", std::to_string(port)});
    Process p(argv);
    EXPECT_TRUE(p.WaitStdout("is running on 127.0.0.1:" + std::to_string(port) + " ", 60s)) << p.Stdout() << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0);
  }
}

TEST(BridgeTest, LogRotatedOnlyWhenOverFiveMiB) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (const Case& c : std::vector<Case>{{5242880, false}, {5242881, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string old(c.size, 'x');
    WriteFile(dir.file("voza.log"), old);
    WriteFile(dir.file("voza.log.old"), "an older generation\n");
    {
      Bridge b(dir.path());
      ASSERT_TRUE(b.running) << b.proc->Stderr();
      b.proc->Signal(SIGTERM);
      EXPECT_EQ(b.proc->Wait(30s), 0);
    }
    std::string log = ReadFile(dir.file("voza.log"));
    if (c.rotated) {
      EXPECT_EQ(ReadFile(dir.file("voza.log.old")), old);
      EXPECT_TRUE(log.starts_with("20")) << "a fresh log begins with a time stamp";
    } else {
      EXPECT_EQ(ReadFile(dir.file("voza.log.old")), "an older generation\n");
      EXPECT_TRUE(log.starts_with(old));
      EXPECT_GT(log.size(), old.size());
    }
    EXPECT_NE(log.find(" is running on 127.0.0.1:"), std::string::npos);
  }
}

// A settings folder that cannot be one stops the start with the reason, on every platform,
// rather than a bridge that fails at the first pairing.
TEST(BridgeTest, SettingsFolderThatCannotBeOneStopsTheStart) {
  TempDir tmp;
  WriteFile(tmp.file("plain"), "a file, not a folder");
  // The system's words for a file where a folder should be (Wine's; Windows itself says "the
  // directory name is invalid").
  const std::string notAFolder = testsupport::UnderWine() ? "directory name invalid" : "not a directory";
  struct Case {
    std::string name;
    std::string dir;
    std::vector<std::string> command;
    std::string err;  // a prefix when it ends in "*"
  };
  const std::string plain = tmp.file("plain");
  const std::vector<Case> cases = {
      {"a file", plain, {}, "cannot read " + plain + "/config.json: open " + plain + "/config.json: " + notAFolder + "\n"},
      {"a file, with a command", plain, {"allow", "203.0.113.7"},
       "cannot read " + plain + "/config.json: open " + plain + "/config.json: " + notAFolder + "\n"},
      {"inside a file", plain + "/sub", {},
       "cannot read " + plain + "/sub/config.json: open " + plain + "/sub/config.json: " + notAFolder + "\n"},
      // Nothing there to read, and no folder can be made there.
      {"where no folder can be made", "/proc/cv-no-settings", {},
       "Corvane Voza cannot use /proc/cv-no-settings as its settings folder: mkdir /proc/cv-no-settings: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-dir", c.dir, "-port", std::to_string(testsupport::FreePort()), "-no-notify"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Outcome o = runCommand(args);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(o.out.find("is running"), std::string::npos) << o.out;
    if (c.err.ends_with("*")) {
      const std::string head = c.err.substr(0, c.err.size() - 1);
      EXPECT_TRUE(o.err.starts_with(head) && o.err.size() > head.size() + 1 && o.err.ends_with("\n")) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  EXPECT_EQ(ReadFile(plain), "a file, not a folder");
}

// Entries of config.json that the bridge passes over are named in the log at start-up, each
// with the reason, so that a mistyped address or origin does not go unnoticed.
TEST(BridgeTest, IgnoredSettingsAreLogged) {
  TempDir dir;
  WriteFile(dir.file("config.json"), R"({
  "allow": ["bogus", "203.0.113.7", " 10.0.0.1", "198.51.100.0/24"],
  "origins": ["not a url", "https://plc.example", "https://plc.example/app", "http://intranet.test:8080/"]
})");
  Bridge b(dir.path(), {"-no-notify"});
  ASSERT_TRUE(b.running) << b.proc->Stdout() << b.proc->Stderr();
  const std::string notAddress = " in allow is ignored: not an IP address or network, such as 203.0.113.7 or 203.0.113.0/28\n";
  const std::string form = "scheme, \"://\", host and an optional port, such as https://plc.example\n";
  const std::vector<std::string> lines = {
      "config.json: \"bogus\"" + notAddress,
      "config.json: \" 10.0.0.1\"" + notAddress,
      "config.json: \"not a url\" in origins is ignored: not an origin: " + form,
      "config.json: \"https://plc.example/app\" in origins is ignored: an origin has no path: only " + form,
  };
  const std::string log = ReadFile(dir.file("voza.log"));
  const std::string out = b.proc->Stdout();
  const size_t runningAt = log.find(" is running on 127.0.0.1:");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(at, runningAt) << "before the running line";
    // A line of its own, after the time stamp.
    ASSERT_GE(at, 20u);
    const size_t start = at - 20;
    EXPECT_TRUE(start == 0 || log[start - 1] == '\n') << log;
    EXPECT_TRUE(stamped(log.substr(start))) << log;
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  EXPECT_EQ(log.find("203.0.113.7\" in"), std::string::npos) << log;
  EXPECT_EQ(log.find("198.51.100.0/24\" in"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"https://plc.example\" in"), std::string::npos) << log;
  EXPECT_EQ(log.find("intranet.test"), std::string::npos) << log;
  b.proc->Signal(SIGTERM);
  EXPECT_EQ(b.proc->Wait(30s), 0);
}

TEST(BridgeTest, LogFileThatCannotBeOpenedLeavesConsoleOnly) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("voza.log"));  // not a file
  Bridge b(dir.path());
  ASSERT_TRUE(b.running) << b.proc->Stderr();
  EXPECT_NE(b.proc->Stdout().find(" is running on 127.0.0.1:"), std::string::npos);
  b.proc->Signal(SIGTERM);
  EXPECT_EQ(b.proc->Wait(30s), 0);
  EXPECT_TRUE(b.proc->WaitStdout(" stopping\n", 10s));
}

TEST(BridgeTest, SecondCopyOnSamePortFails) {
  TempDir first, second;
  Bridge b(first.path());
  ASSERT_TRUE(b.running) << b.proc->Stderr();

  // Started from a script: it says why and ends (waiting for Enter is for a window of its own).
  Process copy({testsupport::BinaryPath("corvane-voza"), "-dir", second.path(), "-port", std::to_string(b.port)});
  EXPECT_EQ(copy.Wait(60s), 1);
  const std::string head = "Corvane Voza could not start on 127.0.0.1:" + std::to_string(b.port) + ": ";
  const std::string err = copy.Stderr();
  EXPECT_TRUE(err.starts_with(head)) << err;
  EXPECT_TRUE(err.ends_with("\nIt may already be running in another window.\n")) << err;
  EXPECT_EQ(ReadFile(second.file("voza.log")).find("could not start"), std::string::npos);
  EXPECT_EQ(copy.Stdout().find("could not start"), std::string::npos);

  // The first copy is undisturbed.
  EXPECT_TRUE(httpGet(b.port, "/").starts_with("HTTP/1.1 200"));
  b.proc->Signal(SIGTERM);
  EXPECT_EQ(b.proc->Wait(30s), 0);
}

// A browser asking for a pairing code: the box in the console, never the code in the log, and
// the desktop notice unless -no-notify. The notice goes to a stand-in notification library.
TEST(BridgeTest, PairingCodeShownInConsoleAndNotice) {
  const std::string fakeLib = testsupport::BinaryPath("cmd/corvane-voza/fake");
  ASSERT_TRUE(std::filesystem::exists(fakeLib + "/libnotify.so.4")) << "build the cv_fake_libnotify target";
  for (bool noNotify : {false, true}) {
    SCOPED_TRACE(noNotify ? "-no-notify" : "with notice");
    TempDir dir;
    const std::string notices = dir.file("notices");
    Process::Options opts{.env = {{"LD_LIBRARY_PATH", fakeLib},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                  {"CV_FAKE_NOTIFY_OUT", notices}}};
    Bridge b(dir.path(), noNotify ? std::vector<std::string>{"-no-notify"} : std::vector<std::string>{}, opts);
    ASSERT_TRUE(b.running) << b.proc->Stderr();

    auto ws = testsupport::WsClient::Connect("127.0.0.1", b.port, "/ws", {{"Origin", "http://localhost:5173"}});
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_TRUE((*ws)->SendText(R"({"id":1,"op":"pair_begin"})"));
    auto reply = (*ws)->ReadText(std::chrono::seconds(20));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_NE(reply->find(R"("shown":true)"), std::string::npos) << *reply;

    const std::string tail = "  Type it in Corvane (localhost:5173). It expires in 5 minutes.\n\n";
    ASSERT_TRUE(b.proc->WaitStdout(tail, 20s)) << b.proc->Stdout();
    const std::string out = b.proc->Stdout();
    const std::string label = "  |  Corvane Voza pairing code:  ";
    size_t at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string shown = out.substr(at + label.size(), 7);  // "123 456"
    const std::string code = shown.substr(0, 3) + shown.substr(4);
    EXPECT_EQ(std::count_if(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }), 6) << shown;
    const std::string rule = "  +------------------------------------------+\n";
    EXPECT_NE(out.find("\n" + rule + label + shown + "     |\n" + rule + tail), std::string::npos) << out;
    const std::string log = ReadFile(dir.file("voza.log"));
    EXPECT_EQ(log.find(code), std::string::npos) << "the code never goes to the log";
    EXPECT_EQ(log.find(shown), std::string::npos);

    const std::string notice = "Corvane Voza|Pairing code: " + shown + "\nType it in Corvane (localhost:5173). It expires in 5 minutes.|shown\n";
    if (noNotify) {
      std::this_thread::sleep_for(1s);  // a notice would be on its way by now
      EXPECT_FALSE(std::filesystem::exists(notices)) << ReadFile(notices);
    } else if (!testsupport::UnderWine()) {  // the Windows notice is a message box: not readable here
      for (int i = 0; i < 2000 && ReadFile(notices) != notice; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(ReadFile(notices), notice);
    }
    b.proc->Signal(SIGTERM);
    EXPECT_EQ(b.proc->Wait(30s), 0);
  }
}

// A device that accepts connections and never answers; counts the connections it took.
class SilentDevice {
 public:
  SilentDevice() {
    auto l = net::Listener::Listen("127.0.0.1:0");
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    ln_ = std::move(*l);
    th_ = std::thread([this] {
      while (auto c = ln_->Accept()) {
        std::scoped_lock lock(mu_);
        conns_.push_back(std::move(*c));
        accepted_++;
      }
    });
  }
  ~SilentDevice() {
    if (ln_) ln_->Close();
    if (th_.joinable()) th_.join();
  }
  int port() const { return ln_ ? ln_->Port() : 0; }
  int accepted() const { return accepted_.load(); }

 private:
  std::unique_ptr<net::Listener> ln_;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::unique_ptr<net::Conn>> conns_;  // guarded by mu_
  std::atomic<int> accepted_{0};
};

// Stopping does not wait for an exchange with a device that does not answer (here one that
// could take a minute: 10 s for each of 6 attempts). The first request ends the process with
// status 0 within about a second whatever still blocks; a second one ends it at once.
TEST(BridgeTest, StopsAtOnceWhileAnExchangeWaitsForASilentDevice) {
  const std::string origin = "http://localhost:5173";
  const std::string token(64, 'c');
  struct Case {
    std::string name;
    std::vector<int> signals;  // each sent once the bridge has taken the one before
    std::chrono::milliseconds within;  // from the last signal to the end
  };
  const std::vector<Case> cases = {
      {"SIGTERM", {SIGTERM}, 2000ms},
      {"SIGINT", {SIGINT}, 2000ms},
      {"second SIGINT", {SIGINT, SIGINT}, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::SeedPairing(dir.path(), origin, token);
    SilentDevice device;
    Bridge b(dir.path(), {"-no-notify"});
    ASSERT_TRUE(b.running) << b.proc->Stderr();

    auto ws = testsupport::WsClient::Connect("127.0.0.1", b.port, "/ws", {{"Origin", origin}});
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_TRUE((*ws)->SendText(R"({"id":1,"op":"auth","token":")" + token + "\"}"));
    auto authed = (*ws)->ReadText(10s);
    ASSERT_TRUE(authed && authed->find(R"("ok":true)") != std::string::npos) << (authed ? *authed : "no reply");
    ASSERT_TRUE((*ws)->SendText(R"({"id":2,"op":"mb","host":"127.0.0.1","port":)" + std::to_string(device.port()) +
                                R"(,"unit":1,"fn":3,"addr":0,"count":1,"timeout":10000,"retries":5})"));
    for (int i = 0; i < 1000 && device.accepted() == 0; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(device.accepted(), 1) << "the exchange did not reach the device";
    std::this_thread::sleep_for(200ms);  // the request is written and its answer awaited

    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < c.signals.size(); i++) {
      if (i > 0) ASSERT_TRUE(b.proc->WaitStdout(" stopping\n", 10s)) << b.proc->Stdout();
      t0 = std::chrono::steady_clock::now();
      b.proc->Signal(c.signals[i]);
    }
    std::optional<int> status = b.proc->Wait(30s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, c.within) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(b.proc->Stdout().find(" stopping\n"), std::string::npos) << b.proc->Stdout();
  }
}

}  // namespace

// config.json: reading it with the session protocol's JSON rules, and writing it byte for byte
// in the one layout the allow and disallow commands produce.

#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "server/json/json.h"
#include "server/access/security.h"
#include "server/server.h"

namespace server {

namespace {

void appendList(std::string& out, const char* key, const std::vector<std::string>& items) {
  out += "  \"";
  out += key;
  out += "\": [\n";
  for (size_t i = 0; i < items.size(); i++) {
    out += "    ";
    out += json::Quote(items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

// What is wrong with the file, in words about the settings file (the decoder's own texts
// speak of JSON text in general, and of "the message" when it is no object). A value of the
// wrong type already names its setting ("\"port\" must be a whole number").
base::Error settingsError(const base::Error& e, std::string_view content) {
  if (e.Is(json::ErrSyntax)) {
    std::string why = e.message();
    if (why.starts_with("invalid JSON: ")) why.erase(0, 14);
    return base::Error::Wrap("the settings file is not valid JSON: " + why, e);
  }
  size_t i = content.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || content[i] != '{') {
    return base::Error::Wrap("the settings file must be one JSON object, such as {\"port\": 8547}", e);
  }
  return e;
}

}  // namespace

base::Result<Config> LoadConfig(const std::string& dir) {
  const std::string path = base::JoinPath(dir, "config.json");
  auto content = base::ReadWholeFile(path);
  if (!content) return std::unexpected(content.error());
  if (!*content) return Config{};  // no file: every setting at its default
  Config cfg;
  auto r = json::Decode(**content, {json::Int("port", &cfg.Port), json::TextList("allow", &cfg.Allow),
                                    json::TextList("origins", &cfg.Origins),
                                    json::Int("connections", &cfg.Connections)});
  if (!r) return std::unexpected(settingsError(r.error(), **content));
  return cfg;
}

std::vector<std::string> IgnoredSettings(const Config& cfg) {
  std::vector<std::string> out;
  auto note = [&out](const std::string& entry, const char* key, const std::optional<std::string>& why) {
    if (why) out.push_back("config.json: " + base::Quote(entry) + " in " + key + " is ignored: " + *why);
  };
  for (const std::string& a : cfg.Allow) note(a, "allow", allowEntryProblem(a));
  for (const std::string& o : cfg.Origins) note(o, "origins", originEntryProblem(o));
  if (cfg.Connections < 0 || cfg.Connections > kMaxHTTPConns) {
    out.push_back(fmt::format("config.json: connections {} is ignored: use a number from 1 to {}; {} are allowed",
                              cfg.Connections, kMaxHTTPConns, kDefaultHTTPConns));
  }
  return out;
}

int64_t HTTPConnLimit(const Config& cfg) {
  if (cfg.Connections < 1 || cfg.Connections > kMaxHTTPConns) return kDefaultHTTPConns;
  return cfg.Connections;
}

base::Result<> SaveConfig(const std::string& dir, int64_t port, const std::vector<std::string>& allow,
                          const std::vector<std::string>& origins) {
  return SaveConfig(dir, Config{port, allow, origins, 0});
}

base::Result<> SaveConfig(const std::string& dir, const Config& cfg) {
  const int64_t port = cfg.Port;
  const std::vector<std::string>& allow = cfg.Allow;
  const std::vector<std::string>& origins = cfg.Origins;
  if (auto r = base::MakeDirs(dir); !r) return r;

  std::string out = "{";
  bool any = false;
  auto sep = [&] {
    out += any ? ",\n" : "\n";
    any = true;
  };
  if (port != 0) {
    sep();
    out += "  \"port\": " + std::to_string(port);
  }
  if (!allow.empty()) {
    sep();
    appendList(out, "allow", allow);
  }
  if (!origins.empty()) {
    sep();
    appendList(out, "origins", origins);
  }
  if (cfg.Connections != 0) {
    sep();
    out += "  \"connections\": " + std::to_string(cfg.Connections);
  }
  out += any ? "\n}" : "}";

  // Through a temporary file renamed over the old one: a command killed half-way, or a full
  // disk, leaves the previous settings in place rather than a cut file that stops every start.
  return base::ReplaceWholeFile(base::JoinPath(dir, "config.json"), out);
}

}  // namespace server

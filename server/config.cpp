// config.json: reading it with the session protocol's JSON rules, and writing it byte for byte
// in the one layout the allow and disallow commands produce.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/json.h"
#include "server/server.h"

namespace server {

namespace {

std::string configPath(const std::string& dir) { return (std::filesystem::path(dir) / "config.json").string(); }

base::Error sysError(const std::string& op, const std::string& path, int code) {
  std::string text = std::strerror(code);
  // Lowers a leading capital so the system's text reads on after the path: "No such file or
  // directory" becomes "open /x/config.json: no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::Error(op + " " + path + ": " + text);
}

// Creates `dir` and its missing parents, each 0700.
base::Result<> mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  // Walks from the root down, since mkdir makes one level at a time: for /a/b, `cur` is /, then
  // /a, then /a/b.
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty()) continue;
    struct stat st{};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(sysError("mkdir", cur.string(), ENOTDIR));
      continue;
    }
    // Another process may create the directory between the stat and this call, so EEXIST counts as
    // success.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir", cur.string(), errno));
  }
  return {};
}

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

}  // namespace

base::Result<Config> LoadConfig(const std::string& dir) {
  std::string path = configPath(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means default settings, not a failure; other open errors are reported.
    if (errno == ENOENT) return Config{};
    return std::unexpected(sysError("open", path, errno));
  }
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, code));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Config cfg;
  auto r = json::Decode(content, {json::Int("port", &cfg.Port), json::TextList("allow", &cfg.Allow),
                                  json::TextList("origins", &cfg.Origins)});
  if (!r) return std::unexpected(r.error());
  return cfg;
}

base::Result<> SaveConfig(const std::string& dir, int64_t port, const std::vector<std::string>& allow,
                          const std::vector<std::string>& origins) {
  if (auto r = mkdirAll(dir); !r) return r;

  std::string out = "{";
  // `any` records whether a member has been written. sep() ends the previous one with a comma only
  // then, so there is no trailing comma. With port 502 alone the text is "{", "  \"port\": 502"
  // and "}" on three lines; with nothing set it is "{}" on one.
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
  out += any ? "\n}" : "}";

  std::string path = configPath(dir);
  // The 0600 mode applies only when this call creates the file; an existing file keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  size_t off = 0;
  // write may accept fewer bytes than asked, so `off` moves on by what was taken and the rest is
  // sent again.
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return std::unexpected(sysError("write", path, code));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(sysError("close", path, errno));
  return {};
}

}  // namespace server

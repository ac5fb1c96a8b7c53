/*
 * Carries out the file operations with POSIX system calls. sysError turns an errno code into an
 * Error holding both the readable message and the FileError detail, and the Result takes it to the
 * caller. WriteWholeFile and ReplaceWholeFile share the writeAll loop, while AppendFile::Write has
 * its own because it drops failures. Descriptors are opened with O_CLOEXEC so that a program
 * executed from this process does not inherit them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/os.h"

namespace base {

namespace {

Error sysError(std::string_view op, const std::string& path, int code) {
  std::string reason = ErrnoText(code);
  std::string text = std::string(op) + " " + path + ": " + reason;
  return Error::WithDetail(std::move(text), FileError{std::string(op), path, std::move(reason)});
}

// write may accept fewer bytes than offered, so the loop drops the accepted part and offers the
// rest. Empty data succeeds without a call.
Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      return Err(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string ParentDir(std::string_view path) {
  size_t at = path.rfind('/');
  if (at == std::string_view::npos) return std::string();
  // For "/x" the separator is at 0 and is itself kept, giving "/"; "/a/b" gives "/a".
  return std::string(path.substr(0, at == 0 ? 1 : at));
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is not a configuration folder and is passed over.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return JoinPath(home, ".config");
  return std::string();
}

Result<> MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  // Each prefix that ends before a "/" (and the whole path), shortest first.
  for (size_t end = 1; end <= dir.size(); end++) {
    // For "/a/b" the parts handled are "/a" (end 2) and "/a/b" (end 4).
    if (end < dir.size() && dir[end] != '/') continue;
    if (dir[end - 1] == '/') continue;  // "//" or the root itself
    const std::string part = dir.substr(0, end);
    struct stat st{};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Err(sysError("mkdir", part, ENOTDIR));
      continue;
    }
    // EEXIST is accepted because another thread or process may create the folder between the stat
    // and this call.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Err(sysError("mkdir", part, errno));
  }
  return {};
}

Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(sysError("open", path, errno));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int code = errno;
      ::close(fd);
      return Err(sysError("read", path, code));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

Result<> WriteWholeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(sysError("open", path, errno));
  Result<> r = writeAll(fd, data, path);
  // close can report a write failure that came late, but an earlier error is kept as the real
  // cause.
  if (::close(fd) != 0 && r) r = Err(sysError("close", path, errno));
  return r;
}

Result<> ReplaceWholeFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(sysError("open", tmp, errno));
  // A stale temporary file may carry wider permissions; the new file is the owner's alone.
  Result<> r;
  if (::fchmod(fd, 0600) != 0) r = Err(sysError("chmod", tmp, errno));
  if (r) r = writeAll(fd, data, tmp);
  // On the disk before it replaces the old file, so a crash never leaves a truncated one.
  if (r && ::fsync(fd) != 0) r = Err(sysError("sync", tmp, errno));
  if (::close(fd) != 0 && r) r = Err(sysError("close", tmp, errno));
  // The temporary file lies in the same folder as the target, which lets rename swap it in as one
  // step.
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = Err(sysError("rename " + tmp, path, errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st{};
  // Only regular files have a size here; a folder or a device gives nullopt.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Result<> RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(sysError("rename " + from, to, errno));
  return {};
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err(sysError("open", path, errno));
  // The constructor is private, so std::make_unique cannot reach it. From here on the object owns
  // the descriptor and its destructor closes it.
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile() { ::close(static_cast<int>(handle_)); }

void AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace base

// The few file operations the settings folder needs, the same on every platform: paths are
// UTF-8 texts; files and folders that we create are the owner's alone where the platform has
// permissions (folders 0700, files 0600 on POSIX; on Windows they inherit the user's own
// folder's access rules). Failures read "OP PATH: reason", the reason in lower case.
// Any thread may call these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The detail every error of these functions carries, found with Error::As<FileError>(): what
// was being done, to which path, and the system's reason alone ("read-only file system").
struct FileError {
  std::string op;
  std::string path;
  std::string reason;
};

// `name` inside `dir`: "/" between them on POSIX; on Windows "\" unless `dir` is written with
// "/" only (a path given as /tmp/x keeps its style). An empty `dir` gives `name` alone.
std::string JoinPath(std::string_view dir, std::string_view name);

// The folder part of `path`: everything before its last separator ("" when it has none; "/"
// for a file in the root).
std::string ParentDir(std::string_view path);

// The per-user folder for settings of the platform: on POSIX $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config; on Windows %APPDATA%. Empty when the platform cannot name
// one.
std::string UserConfigDir();

// Creates `dir` and its missing parents, owner-only. Existing folders are left as they are;
// a file in the way is an error.
Result<> MakeDirs(const std::string& dir);

// The whole content of a file; nullopt, and no error, when it does not exist.
Result<std::optional<std::string>> ReadWholeFile(const std::string& path);

// Writes `data` to the file itself: created owner-only when missing, else truncated first.
Result<> WriteWholeFile(const std::string& path, std::string_view data);

// Replaces the file so that no reader ever sees it half-written: `data` goes to path + ".tmp"
// (owner-only), is flushed to the disk, and the temporary file is renamed over `path`. On
// failure the temporary file is removed and `path` is as it was.
Result<> ReplaceWholeFile(const std::string& path, std::string_view data);

// The size of a file, nullopt when it cannot be looked at.
std::optional<uint64_t> FileSize(const std::string& path);

// Renames `from` to `to`, replacing a file already there.
Result<> RenameReplacing(const std::string& from, const std::string& to);

// A file open for appending, created owner-only when missing. Each Write appends its bytes at
// the end of the file as it is then. Writes from several threads must be serialised by the
// caller (the logger does).
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes all of `data`; gives up silently when the file refuses (a full disk).
  void Write(std::string_view data);

 private:
  explicit AppendFile(intptr_t handle) : handle_(handle) {}
  const intptr_t handle_;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace base

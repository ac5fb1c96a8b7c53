// Files on Windows through the wide-character API, so that any folder name (UTF-8 in our
// texts) works. Permissions: files and folders inherit the access rules of the folder they are
// made in; the settings folder lies in the user's own profile, which only the user may open.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "base/files.h"
#include "base/os.h"

namespace base {

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

Error sysError(std::string_view op, const std::string& path, DWORD code) {
  std::string reason = SystemErrorText(static_cast<int>(code));
  std::string text = std::string(op) + " " + path + ": " + reason;
  return Error::WithDetail(std::move(text), FileError{std::string(op), path, std::move(reason)});
}

bool notFound(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// Whether the nearest part of `path` that exists is a file rather than a folder, so that the
// path can never be made (Windows reports that as a path not found, like a missing folder).
bool fileInTheWay(const std::string& path) {
  for (std::string p = ParentDir(path); !p.empty();) {
    DWORD attrs = GetFileAttributesW(wide(p).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return !(attrs & FILE_ATTRIBUTE_DIRECTORY);
    std::string up = ParentDir(p);
    if (up == p) break;
    p = std::move(up);
  }
  return false;
}

Result<> writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(data.size() > (1u << 30) ? (1u << 30) : data.size());
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return Err(sysError("write", path, GetLastError()));
    if (n == 0) return Err(sysError("write", path, ERROR_WRITE_FAULT));
    data.remove_prefix(n);
  }
  return {};
}

// Where the folder part of `dir` begins: after "C:\", "\\server\share\" or a leading "\".
size_t rootLength(const std::string& dir) {
  if (dir.size() >= 2 && dir[1] == ':') return dir.size() >= 3 && isSep(dir[2]) ? 3 : 2;
  if (dir.size() >= 2 && isSep(dir[0]) && isSep(dir[1])) {
    // \\server\share\ (or \\?\C:\): two names after the double separator belong to the root.
    size_t i = 2, names = 0;
    while (i < dir.size() && names < 2) {
      while (i < dir.size() && !isSep(dir[i])) i++;
      names++;
      if (i < dir.size()) i++;
    }
    return i;
  }
  if (!dir.empty() && isSep(dir[0])) return 1;
  return 0;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  const bool slashesOnly = out.find('/') != std::string::npos && out.find('\\') == std::string::npos;
  if (!isSep(out.back()) && !(out.size() == 2 && out[1] == ':')) out += slashesOnly ? '/' : '\\';
  out += name;
  return out;
}

std::string ParentDir(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  if (at == std::string_view::npos) return path.size() >= 2 && path[1] == ':' ? std::string(path.substr(0, 2)) : "";
  // The root keeps its separator: "C:\", "\".
  const std::string p(path);
  if (at + 1 <= rootLength(p)) return p.substr(0, at + 1);
  return p.substr(0, at);
}

std::string UserConfigDir() {
  const wchar_t* appData = _wgetenv(L"APPDATA");
  if (appData == nullptr || *appData == L'\0') return std::string();
  return narrow(appData);
}

Result<> MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  const size_t root = rootLength(dir);
  for (size_t end = root + 1; end <= dir.size(); end++) {
    if (end < dir.size() && !isSep(dir[end])) continue;
    if (isSep(dir[end - 1])) continue;
    const std::string part = dir.substr(0, end);
    const std::wstring w = wide(part);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Err(sysError("mkdir", part, ERROR_DIRECTORY));
      continue;
    }
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
      DWORD e = GetLastError();
      if (e != ERROR_ALREADY_EXISTS) return Err(sysError("mkdir", part, e));
    }
  }
  return {};
}

Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A missing file or folder is no error; a file where a folder should be is one.
    if (notFound(e) && fileInTheWay(path)) return Err(sysError("open", path, ERROR_DIRECTORY));
    if (notFound(e)) return std::optional<std::string>();
    return Err(sysError("open", path, e));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return Err(sysError("read", path, e));
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  CloseHandle(h);
  return std::optional<std::string>(std::move(content));
}

Result<> WriteWholeFile(const std::string& path, std::string_view data) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(sysError("open", path, GetLastError()));
  Result<> r = writeAll(h, data, path);
  if (!CloseHandle(h) && r) r = Err(sysError("close", path, GetLastError()));
  return r;
}

Result<> ReplaceWholeFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = wide(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(sysError("open", tmp, GetLastError()));
  Result<> r = writeAll(h, data, tmp);
  // On the disk before it replaces the old file, so a crash never leaves a truncated one.
  if (r && !FlushFileBuffers(h)) r = Err(sysError("sync", tmp, GetLastError()));
  if (!CloseHandle(h) && r) r = Err(sysError("close", tmp, GetLastError()));
  if (r && !MoveFileExW(wtmp.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    r = Err(sysError("rename " + tmp, path, GetLastError()));
  }
  if (!r) DeleteFileW(wtmp.c_str());
  return r;
}

std::optional<uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

Result<> RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Err(sysError("rename " + from, to, GetLastError()));
  }
  return {};
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  // Others may read the log and rotate it away while it is open.
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(sysError("open", path, GetLastError()));
  return std::unique_ptr<AppendFile>(new AppendFile(reinterpret_cast<intptr_t>(h)));
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void AppendFile::Write(std::string_view data) {
  (void)writeAll(reinterpret_cast<HANDLE>(handle_), data, std::string());
}

}  // namespace base

// Random bytes and SHA-256 through BCrypt (Windows' own cryptography, no library to ship).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"

namespace base {

namespace {

bool ok(NTSTATUS s) { return s >= 0; }

// The SHA-256 provider, opened once and kept for the life of the process (BCrypt providers
// may be shared by threads).
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return a;
  }();
  return h;
}

}  // namespace

Result<> SecureRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, size_t{1} << 20));
    NTSTATUS s = BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!ok(s)) {
      return Err(fmt::format("secure random source failed: status 0x{:08x}", static_cast<uint32_t>(s)));
    }
    done += n;
  }
  return {};
}

std::optional<Sha256Digest> Sha256(std::span<const uint8_t> data) {
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (alg == nullptr) return std::nullopt;
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!ok(BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0))) return std::nullopt;
  bool good = true;
  size_t done = 0;
  while (good && done < data.size()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - done, size_t{1} << 30));
    good = ok(BCryptHashData(h, const_cast<PUCHAR>(data.data() + done), n, 0));
    done += n;
  }
  Sha256Digest d{};
  if (good) good = ok(BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0));
  BCryptDestroyHash(h);
  if (!good) return std::nullopt;
  return d;
}

void SecureWipe(void* p, size_t n) {
  if (n != 0) SecureZeroMemory(p, n);
}

}  // namespace base

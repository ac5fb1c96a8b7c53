// Random bytes and SHA-256 through OpenSSL.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/crypto.h"

namespace base {

Result<> SecureRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int; our requests are a few bytes, but stay correct for any size.
  size_t done = 0;
  while (done < out.size()) {
    size_t n = std::min<size_t>(out.size() - done, size_t{1} << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      unsigned long e = ERR_get_error();
      char text[256] = "unknown error";
      if (e != 0) ERR_error_string_n(e, text, sizeof text);
      return Err(std::string("secure random source failed: ") + text);
    }
    done += n;
  }
  return {};
}

std::optional<Sha256Digest> Sha256(std::span<const uint8_t> data) {
  Sha256Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) {
    return std::nullopt;
  }
  return d;
}

void SecureWipe(void* p, size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace base

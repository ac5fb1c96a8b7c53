// IP addresses and networks with the exact text rules of the bridge's target policy.
// Values only: pure functions, safe from any thread.
//
// Standard text form: IPv4 as four decimal numbers 0..255 without leading zeros, separated by
// dots ("192.168.001.010" is NOT an address); IPv6 as RFC 4291 (including an embedded IPv4 in
// the last 32 bits), optionally followed by "%" and a non-empty zone name.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

class IP {
 public:
  IP() = default;  // the zero (invalid) address: neither IPv4 nor IPv6
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V4(uint32_t host_order);
  static IP V6(const std::array<uint8_t, 16>& bytes, std::string zone = "");

  // Parses the standard text form; nullopt for anything else.
  static std::optional<IP> Parse(std::string_view s);

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d)?
  bool is4in6() const;
  // IPv4 for a mapped address (its zone dropped), the address itself otherwise.
  IP Unmap() const;

  const std::string& zone() const { return zone_; }
  std::array<uint8_t, 16> bytes16() const;  // IPv4 as its mapped form
  uint32_t v4() const;                      // requires is4()

  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsMulticast() const;    // 224.0.0.0/4 or ff00::/8
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1

  // Output form: IPv4 dotted decimal; IPv6 per RFC 5952 (lower case, longest run of two or
  // more zero groups compressed, the first on a tie), then "%zone" when there is one.
  std::string String() const;

  // Equality compares family, all address bits and the zone. Ordering: IPv4 before IPv6,
  // then numerically, then by zone.
  friend bool operator==(const IP&, const IP&) = default;
  friend std::strong_ordering operator<=>(const IP& a, const IP& b);

 private:
  int family_ = 0;                  // 0 invalid, 4, 6
  std::array<uint8_t, 16> b_{};     // IPv4 in b_[12..15], the rest zero
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IP addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  // Parses "address/bits" in standard text form, no zone allowed; bits 0..32 or 0..128 in
  // decimal without sign or leading zeros. The address need not be the network's first:
  // "203.0.113.7/28" parses, and contains 203.0.113.0 .. 203.0.113.15.
  static std::optional<Prefix> Parse(std::string_view s);

  const IP& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid() && bits_ >= 0; }
  // The same network with the host bits cleared.
  Prefix Masked() const;
  // Whether the network contains `ip`. A network never contains an address of the other
  // family (no unmapping happens here) nor any address that carries a zone.
  bool Contains(const IP& ip) const;
  std::string String() const;  // "192.168.1.0/24"

 private:
  IP addr_;
  int bits_ = -1;
};

}  // namespace net

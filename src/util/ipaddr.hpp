// IP addresses and prefixes as fixed-size values: parsed from text without allocating, so that
// the check of every accepted connection costs no heap work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyl {

struct IPAddr {
  bool v4 = false;
  // IPv4: the first four bytes; IPv6: all sixteen, network order.
  std::array<std::uint8_t, 16> b{};

  // An IPv4 address as a host-order integer (v4 only).
  std::uint32_t V4() const {
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  }
  // The two halves of an IPv6 address as host-order integers (v6 only).
  std::uint64_t Hi() const;
  std::uint64_t Lo() const;
  int Bits() const { return v4 ? 32 : 128; }
  // The address with every bit past the first `bits` cleared.
  IPAddr Masked(int bits) const;
  // Dotted decimal, or the compressed lower-case IPv6 form.
  std::string String() const;

  bool operator==(const IPAddr&) const = default;
  auto operator<=>(const IPAddr&) const = default;
};

// One IPv4 or IPv6 address; an IPv6 zone ("%eth0") is accepted and dropped; an IPv4-mapped IPv6
// address comes back as IPv4, so both spellings of one peer are the same value.
std::optional<IPAddr> ParseIP(std::string_view text);

// A peer's address text: "host:port", "[v6]:port" or a bare address, trimmed of blanks.
std::optional<IPAddr> ParsePeer(std::string_view text);

struct IPPrefix {
  IPAddr addr;  // masked to its length
  int bits = 0;
  bool Contains(const IPAddr& a) const { return a.v4 == addr.v4 && a.Masked(bits) == addr; }
};

// "address/length" with a decimal length in range; bits past the length are ignored
// (10.1.2.3/8 is 10.0.0.0/8). An IPv4-mapped IPv6 prefix of at least 96 bits is its IPv4 form.
std::optional<IPPrefix> ParsePrefix(std::string_view text);

}  // namespace qyl

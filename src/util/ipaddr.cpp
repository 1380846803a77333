/*
 * Parses and formats IPv4 and IPv6 addresses, peer texts with a port, and prefixes. Addresses are
 * kept as bytes in network order, IPv4 in the first four with v4 set. IPv4-mapped IPv6 input is
 * turned into plain IPv4 on the way in, so both spellings of an address give the same result.
 */
#include "util/ipaddr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qyl {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Mapped addresses are ::ffff:0:0/96: ten zero bytes, two of 0xff, then the IPv4 address.
bool isMapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// Plain decimal without a sign or leading zeros: "0" and "24" pass, "08" does not. Three digits at
// most also keep n from overflowing.
std::optional<int> parseBits(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

// The first byte is the most significant, so numeric order follows address order. An IPv4 address
// lies in the upper 32 bits here.
std::uint64_t IPAddr::Hi() const {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

std::uint64_t IPAddr::Lo() const {
  std::uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = v << 8 | b[i];
  return v;
}

// A negative count is treated as 0, and one beyond the address length changes nothing.
IPAddr IPAddr::Masked(int bits) const {
  IPAddr m = *this;
  const int total = Bits();
  if (bits < 0) bits = 0;
  for (int i = 0; i < total / 8; ++i) {
    const int keep = bits - i * 8;
    if (keep >= 8) continue;
    // The byte where the prefix ends keeps its upper bits: with 20 bits, byte 2 keeps 4, so 47 &
    // 0xf0 leaves 32.
    m.b[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(m.b[i] & (0xff << (8 - keep)));
  }
  return m;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(v4 ? AF_INET : AF_INET6, b.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // inet_pton wants a terminated string; addresses are short, so a stack copy does.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  // A zone is accepted on IPv6 only and dropped: "fe80::1%eth0" becomes fe80::1, while an empty
  // zone fails.
  if (const auto pct = text.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == text.size() || text.find(':') == std::string_view::npos) return std::nullopt;
    text = text.substr(0, pct);
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buf, a.b.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.b.data()) != 1) return std::nullopt;
  if (isMapped(a.b)) {
    IPAddr m;
    m.v4 = true;
    std::memcpy(m.b.data(), a.b.data() + 12, 4);
    return m;
  }
  return a;
}

std::optional<IPAddr> ParsePeer(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string_view host = text;
  if (text.front() == '[') {
    // "[host]:port"; a bracketed host without a port is no host-and-port form.
    const auto close = text.find(']');
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':')
      host = text.substr(1, close - 1);
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
  }
  return ParseIP(host);
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addrText = text.substr(0, slash);
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  // Parsed as written first: a mapped prefix is measured in IPv6 bits.
  char buf[64];
  if (addrText.empty() || addrText.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, addrText.data(), addrText.size());
  buf[addrText.size()] = 0;
  IPAddr a;
  const bool six = addrText.find(':') != std::string_view::npos;
  if (::inet_pton(six ? AF_INET6 : AF_INET, buf, a.b.data()) != 1) return std::nullopt;
  a.v4 = !six;
  const auto bits = parseBits(text.substr(slash + 1), six ? 128 : 32);
  if (!bits) return std::nullopt;
  IPPrefix p;
  p.bits = *bits;
  if (six && isMapped(a.b) && *bits >= 96) {
    IPAddr m;
    m.v4 = true;
    std::memcpy(m.b.data(), a.b.data() + 12, 4);
    a = m;
    p.bits = *bits - 96;
  }
  p.addr = a.Masked(p.bits);
  return p;
}

}  // namespace qyl

// Helpers for building wire bytes by hand in the mqtt tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "mqtt/codec.hpp"

namespace qyl::mqtt::test {

using Wire = std::vector<std::uint8_t>;

// Builds bytes field by field, in the order they appear on the wire.
struct W {
  Wire v;
  W& b(std::initializer_list<int> bytes) {
    for (int x : bytes) v.push_back(std::uint8_t(x));
    return *this;
  }
  W& u16(std::uint16_t x) { return b({x >> 8, x & 0xFF}); }
  W& raw(std::string_view s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  W& str(std::string_view s) { return u16(std::uint16_t(s.size())).raw(s); }
  // A complete packet: fixed-header byte, remaining length, this body.
  Wire frame(std::uint8_t first) const {
    Wire out{first};
    appendVarint(std::uint32_t(v.size()), out);
    out.insert(out.end(), v.begin(), v.end());
    return out;
  }
  operator Wire() const { return v; }
};

inline ReadResult readOne(const Wire& w, std::uint8_t level, std::uint32_t max = 0) {
  MemoryStream s(w);
  return ReadPacket(s, level, max);
}

inline Bytes bytesOf(std::string_view s) { return Bytes::Copy(s); }

}  // namespace qyl::mqtt::test

// The client side of the wire format, as far as the tests need it: masked frames.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ws/frame.hpp"

namespace qyl::ws {

inline std::vector<std::uint8_t> ClientFrame(Opcode op, std::string_view payload, bool fin = true) {
  std::vector<std::uint8_t> out(14);
  std::size_t h = EncodeHeader(op, payload.size(), out.data());
  if (!fin) out[0] &= 0x7F;
  out[1] |= 0x80;
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  out.resize(h);
  out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i & 3]);
  return out;
}

}  // namespace qyl::ws

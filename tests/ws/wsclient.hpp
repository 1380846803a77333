// The client side of the wire format, as far as the tests need it: masked frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ws/frame.hpp"

namespace qyl::ws {

inline std::vector<std::uint8_t> ClientFrame(Opcode op, std::string_view payload, bool fin = true) {
  static constexpr std::array<std::uint8_t, 4> kKey = {0x37, 0xFA, 0x21, 0x3D};
  std::vector<std::uint8_t> out(14);
  out.resize(EncodeClientHeader(op, payload.size(), kKey, out.data()));
  if (!fin) out[0] &= 0x7F;
  const std::size_t h = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  MaskPayload(std::span<std::uint8_t>(out).subspan(h), kKey);
  return out;
}

}  // namespace qyl::ws

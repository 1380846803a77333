/*
 * Builds Bytes values by copying, by taking over a vector, or by allocating a buffer for the
 * caller to fill; empty input gives a default Bytes with no allocation.
 */
#include "mqtt/types.hpp"

namespace qyl::mqtt {

Bytes Bytes::Copy(std::span<const std::uint8_t> src) {
  Bytes b;
  if (src.empty()) return b;
  std::span<std::uint8_t> w;
  b = Allocate(src.size(), w);
  std::memcpy(w.data(), src.data(), src.size());
  return b;
}

Bytes Bytes::Adopt(std::vector<std::uint8_t>&& v) {
  Bytes b;
  if (v.empty()) return b;
  // The vector moves to the heap first, and the pointer is taken from its new home, which `owner_`
  // keeps alive.
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(v));
  b.data_ = owner->data();
  b.size_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

Bytes Bytes::Allocate(std::size_t n, std::span<std::uint8_t>& writable) {
  Bytes b;
  if (n == 0) {
    writable = {};
    return b;
  }
  // One allocation for buffer and count; left uninitialised since the caller fills it.
  std::shared_ptr<std::uint8_t[]> owner = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  writable = std::span<std::uint8_t>(owner.get(), n);
  b.data_ = owner.get();
  b.size_ = n;
  b.owner_ = std::move(owner);
  return b;
}

}  // namespace qyl::mqtt

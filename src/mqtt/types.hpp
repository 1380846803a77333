// Basic wire types: protocol levels and the shared, immutable byte slice that carries payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qyl::mqtt {

// Protocol levels as they appear in CONNECT: MQTT 3.1.1 and MQTT 5.0.
constexpr std::uint8_t Level311 = 4;
constexpr std::uint8_t Level5 = 5;

// An immutable, reference-counted byte slice. Copies share the buffer, so one payload read
// from the wire can go to every recipient without being copied again. A slice keeps its whole
// buffer alive.
class Bytes {
 public:
  Bytes() = default;

  // A new buffer holding a copy of `src`.
  static Bytes Copy(std::span<const std::uint8_t> src);
  static Bytes Copy(std::string_view src) {
    return Copy(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(src.data()), src.size()));
  }
  // Takes over a vector without copying its contents.
  static Bytes Adopt(std::vector<std::uint8_t>&& v);
  // A new uninitialised buffer of `n` bytes; `writable` is set to it. The caller fills it
  // before sharing the result.
  static Bytes Allocate(std::size_t n, std::span<std::uint8_t>& writable);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // A sub-slice sharing this buffer. `off + len` must not exceed size().
  Bytes Slice(std::size_t off, std::size_t len) const {
    Bytes b;
    if (len == 0) return b;
    b.owner_ = owner_;
    b.data_ = data_ + off;
    b.size_ = len;
    return b;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || a.data_ == b.data_ || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qyl::mqtt

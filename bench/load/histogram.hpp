// A log-linear latency histogram: exact below 128 ns, then 64 buckets per power of two (error
// under 1.6%), so recording is a few instructions and merging is a plain sum.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace qyl::bench {

class Histogram {
 public:
  static constexpr int kSubBits = 6;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = 2 * kSub + (64 - kSubBits - 1) * kSub;

  static int Index(std::uint64_t v) {
    if (v < 2 * kSub) return int(v);
    const int msb = 63 - std::countl_zero(v);
    const int shift = msb - kSubBits;
    return 2 * kSub + (shift - 1) * kSub + int((v >> shift) - kSub);
  }
  // The lowest value that falls into bucket `i`, and the width of the bucket.
  static std::uint64_t Lower(int i) {
    if (i < 2 * kSub) return std::uint64_t(i);
    const int shift = (i - 2 * kSub) / kSub + 1;
    return std::uint64_t((i - 2 * kSub) % kSub + kSub) << shift;
  }
  static std::uint64_t Width(int i) {
    if (i < 2 * kSub) return 1;
    return std::uint64_t(1) << ((i - 2 * kSub) / kSub + 1);
  }

  void Record(std::uint64_t v) {
    ++counts_[Index(v)];
    ++total_;
    if (v > max_) max_ = v;
  }
  void Merge(const Histogram& o) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    if (o.max_ > max_) max_ = o.max_;
  }
  std::uint64_t Total() const { return total_; }
  std::uint64_t Max() const { return max_; }

  // The value below which a fraction q of the samples lie (bucket midpoint); 0 when empty.
  std::uint64_t Quantile(double q) const {
    if (total_ == 0) return 0;
    std::uint64_t want = std::uint64_t(q * double(total_) + 0.999999);
    if (want == 0) want = 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= want) {
        const std::uint64_t mid = Lower(i) + Width(i) / 2;
        return mid < max_ ? mid : max_;
      }
    }
    return max_;
  }

 private:
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace qyl::bench

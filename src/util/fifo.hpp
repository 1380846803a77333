// A first-in first-out sequence that costs nothing while empty: std::deque allocates a map and a
// node even when empty, which is most of an idle session's memory. Elements live in a vector
// from index head_ on; the slots before head_ are spare room for push_front (default values,
// holding nothing). The storage is released whenever the sequence becomes empty, and shrinks
// when it is mostly unused, so a drained queue holds no buffer.
//
// T must be default-constructible and movable. Iterators, pointers and references are
// invalidated by every change except assigning to an element through them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace qyl {

template <typename T>
class Fifo {
  using Storage = std::vector<T>;

 public:
  using value_type = T;
  using size_type = std::size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  Fifo() = default;
  Fifo(const Fifo& o) : v_(o.begin(), o.end()) {}
  Fifo(Fifo&& o) noexcept { swap(o); }
  Fifo& operator=(const Fifo& o) {
    if (this != &o) Fifo(o).swap(*this);
    return *this;
  }
  Fifo& operator=(Fifo&& o) noexcept {
    Fifo(std::move(o)).swap(*this);
    return *this;
  }
  ~Fifo() = default;

  void swap(Fifo& o) noexcept {
    v_.swap(o.v_);
    std::swap(head_, o.head_);
  }

  size_type size() const { return v_.size() - head_; }
  bool empty() const { return v_.size() == head_; }
  // Elements the current buffer holds, spare room included (0 while empty).
  size_type capacity() const { return v_.capacity(); }

  iterator begin() { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return v_.end(); }

  // Undefined on an empty Fifo.
  T& front() { return v_[head_]; }
  const T& front() const { return v_[head_]; }

  // By value, so that pushing one of the Fifo's own elements survives a reallocation.
  void push_back(T x) {
    if (v_.size() == v_.capacity()) relocate(0, std::max(kMinCapacity, 2 * size()));
    v_.push_back(std::move(x));
  }

  void push_front(T x) {
    if (head_ == 0) {
      // Leave room in front proportional to the size, so that a run of push_front costs
      // amortised O(1) as well.
      const size_type n = size();
      const size_type gap = n / 2 + 1;
      relocate(gap, std::max(kMinCapacity, gap + 2 * n));
    }
    v_[--head_] = std::move(x);
  }

  // Undefined on an empty Fifo.
  void pop_front() {
    v_[head_] = T{};
    ++head_;
    shrinkAfterRemove();
  }

  // Removes one element; returns the position of the element that followed it. The shorter
  // side is moved, so erasing near the front is as cheap as pop_front.
  iterator erase(const_iterator pos) {
    const auto i = static_cast<size_type>(pos - cbegin());
    if (i < size() / 2) {
      const auto first = begin();
      std::move_backward(first, first + static_cast<std::ptrdiff_t>(i), first + static_cast<std::ptrdiff_t>(i + 1));
      v_[head_] = T{};
      ++head_;
    } else {
      v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(head_ + i));
    }
    shrinkAfterRemove();
    return begin() + static_cast<std::ptrdiff_t>(i);
  }

  // Removes every element for which pred is true, keeping the order of the rest; returns how
  // many were removed.
  template <typename Pred>
  size_type erase_if(Pred pred) {
    const auto last = std::remove_if(begin(), end(), pred);
    const auto removed = static_cast<size_type>(end() - last);
    if (removed == 0) return 0;
    v_.erase(last, v_.end());
    shrinkAfterRemove();
    return removed;
  }

  template <typename It>
  void assign(It first, It last) {
    Storage n(first, last);
    v_.swap(n);
    head_ = 0;
    if (v_.empty()) release();
  }

  void clear() { release(); }

 private:
  // The first buffer holds at least this many elements (or about 64 bytes), so that a Fifo
  // that goes on being used does not reallocate for its first few elements.
  static constexpr size_type kMinCapacity = sizeof(T) >= 64 ? 1 : 64 / sizeof(T);

  const_iterator cbegin() const { return begin(); }

  void release() {
    Storage().swap(v_);
    head_ = 0;
  }

  // Moves the elements into a new buffer of `cap` slots, after `gap` spare ones.
  void relocate(size_type gap, size_type cap) {
    Storage n;
    n.reserve(cap);
    n.resize(gap);
    for (auto it = begin(); it != end(); ++it) n.push_back(std::move(*it));
    v_.swap(n);
    head_ = gap;
  }

  void shrinkAfterRemove() {
    if (empty()) {
      release();
    } else if (v_.capacity() > kMinCapacity && 4 * size() <= v_.capacity()) {
      // Halving keeps room for growth, so alternating pushes and pops near the threshold do
      // not reallocate each time.
      relocate(0, std::max(kMinCapacity, 2 * size()));
    }
  }

  Storage v_;
  size_type head_ = 0;
};

}  // namespace qyl

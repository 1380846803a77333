// An ordered list of topic filters indexed by their first level, so that finding the first
// filter that matches a topic looks only at the filters that could: those whose first level is
// the topic's, and those that start with a wildcard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mqtt/topic.hpp"

namespace qyl::mqtt {

class FilterIndex {
 public:
  FilterIndex() = default;
  // `filters[i]` is filter number i; numbers keep the list's order.
  explicit FilterIndex(const std::vector<std::string>& filters);

  // The number of the first filter, in list order, that equals or matches `topic` and for which
  // `accept(number)` is true; -1 when there is none.
  template <class Accept>
  std::int64_t First(std::string_view topic, Accept&& accept) const {
    const std::vector<std::uint32_t>* exact = nullptr;
    if (!byFirst_.empty()) {
      auto it = byFirst_.find(firstLevel(topic));
      if (it != byFirst_.end()) exact = &it->second;
    }
    std::size_t i = 0, j = 0;
    const std::size_t ni = exact ? exact->size() : 0, nj = wild_.size();
    while (i < ni || j < nj) {
      std::uint32_t n;
      if (j == nj || (i < ni && (*exact)[i] < wild_[j]))
        n = (*exact)[i++];
      else
        n = wild_[j++];
      if ((filters_[n] == topic || TopicMatch(filters_[n], topic)) && accept(n)) return n;
    }
    return -1;
  }
  std::int64_t First(std::string_view topic) const {
    return First(topic, [](std::uint32_t) { return true; });
  }

 private:
  static std::string_view firstLevel(std::string_view s) { return s.substr(0, s.find('/')); }
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> filters_;
  std::vector<std::uint32_t> wild_;  // filters starting with "+" or "#", ascending
  std::unordered_map<std::string, std::vector<std::uint32_t>, hash, std::equal_to<>> byFirst_;
};

}  // namespace qyl::mqtt

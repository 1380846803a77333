#include "mqtt/filterindex.hpp"

namespace qyl::mqtt {

FilterIndex::FilterIndex(const std::vector<std::string>& filters) : filters_(filters) {
  for (std::uint32_t n = 0; n < filters_.size(); ++n) {
    // Matching ignores a shared-subscription prefix of the filter; so does the index.
    const std::string_view first = firstLevel(ParseShared(filters_[n]).filter);
    if (first == "+" || first == "#")
      wild_.push_back(n);
    else
      byFirst_[std::string(first)].push_back(n);
  }
}

}  // namespace qyl::mqtt

/*
 * Pins the rules for MQTT topics with tables of input and expected answer: which names and filters
 * are valid, how a shared subscription is split, and which filters match which topics. Splitting
 * and validating are separate steps, so ParseShared accepts text that ValidTopicFilter refuses. A
 * last test covers the names of reason codes.
 */
#include "mqtt/topic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qyl::mqtt {
namespace {

TEST(Topic, ValidTopicName) {
  const struct {
    // A std::string and not a C string, so that a case can hold a NUL byte or 65,536 characters.
    std::string name;
    bool ok;
  } cases[] = {
      {"a/b", true},
      {"", false},
      {"a/+", false},
      {"a/#", false},
      {"a+b", false},
      {"$SYS/x", true},
      {"/", true},
      {"a//b", true},
      {std::string(65'535, 'x'), true},
      {std::string(65'536, 'x'), false},
      {std::string("a\0b", 3), false},
      {"caf\xC3\xA9", true},
      {"\xC3", false},
  };
  // The name is cut to 20 characters so that a failure on the longest cases stays readable.
  for (const auto& c : cases) EXPECT_EQ(ValidTopicName(c.name), c.ok) << c.name.substr(0, 20);
}

// A wildcard must fill its whole level, and # must be the last one. A $share prefix needs a
// non-empty group without wildcards and then a filter that is valid itself. Only the exact level
// $share counts: $sharex/g is an ordinary filter.
TEST(Topic, ValidTopicFilter) {
  const struct {
    std::string filter;
    bool ok;
  } cases[] = {
      {"#", true},
      {"a/#", true},
      {"a/#/b", false},
      {"a/b#", false},
      {"#/", false},
      {"+/+/x", true},
      {"+", true},
      {"a+/b", false},
      {"a/+b", false},
      {"/", true},
      {"", false},
      {"$SYS/#", true},
      {"$share/g/a/#", true},
      {"$share/g/#", true},
      {"$share/g", false},
      {"$share/g/", false},
      {"$share//a", false},
      {"$share/g+/a", false},
      {"$share/g#/a", false},
      {"$share/g/a/#/b", false},
      {"$share/g/$share/h/a", true},
      {"$share/g/$share/h", false},
      {"$sharex/g", true},
      {std::string(65'535, 'x'), true},
      {std::string(65'536, 'x'), false},
      {std::string("a/\0", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTopicFilter(c.filter), c.ok) << c.filter.substr(0, 20);
}

// Only splits, without judging: $share/grp comes back as shared with an empty filter, and
// $share//a with an empty group. A caller that needs a usable filter has to validate as well.
TEST(Topic, ParseShared) {
  const struct {
    const char* in;
    bool shared;
    const char* group;
    const char* filter;
  } cases[] = {
      {"$share/grp/s/t", true, "grp", "s/t"},
      {"$share/grp", true, "grp", ""},
      {"$share//a", true, "", "a"},
      {"$share/", true, "", ""},
      {"a/b", false, "", "a/b"},
      {"$shared/g/a", false, "", "$shared/g/a"},
  };
  for (const auto& c : cases) {
    const SharedFilter s = ParseShared(c.in);
    EXPECT_EQ(s.shared, c.shared) << c.in;
    EXPECT_EQ(s.group, c.group) << c.in;
    EXPECT_EQ(s.filter, c.filter) << c.in;
  }
}

// Levels are what lies between slashes and may be empty, so "/" has two: +/+ matches it and + does
// not. A trailing /# also matches the parent level, so a/# takes "a", but a/+/# needs at least
// a/b. A leading wildcard does not match a topic that starts with $, and this holds after a
// $share/g/ prefix is removed too.
TEST(Topic, TopicMatch) {
  const struct {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/+", "a/b", true},
      {"a/+", "a/", true},
      {"a/+", "a", false},
      {"a/+", "a/b/c", false},
      {"a/#", "a", true},
      {"a/#", "a/b", true},
      {"a/#", "a/b/c", true},
      {"a/#", "b", false},
      {"a/#", "ab", false},
      {"#", "a/b", true},
      {"#", "/", true},
      {"#", "$SYS/broker/uptime", false},
      {"$SYS/#", "$SYS/broker/uptime", true},
      {"+/monitor", "$SYS/monitor", false},
      {"+/monitor", "x/monitor", true},
      {"$share/g/a/+", "a/b", true},
      {"$share/g/#", "$SYS/x", false},
      {"a/b", "a/b", true},
      {"a/b", "a/B", false},
      {"a/b", "a/b/", false},
      {"a/b/", "a/b", false},
      {"a//b", "a//b", true},
      {"+/+", "/", true},
      {"+", "/", false},
      {"/+", "/x", true},
      {"+/b/+/d", "a/b/c/d", true},
      {"+/b/+/d", "a/x/c/d", false},
      {"a/+/#", "a/b", true},
      {"a/+/#", "a", false},
      {"sport/tennis/#", "sport/tennis/player1/ranking", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatch(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
}

TEST(Topic, ReasonNames) {
  EXPECT_EQ(ReasonName(0x00), "Success");
  // Codes in a gap (0x03) or past the last named one (0xA3) give "Unknown" and not an empty name.
  EXPECT_EQ(ReasonName(0x03), "Unknown");
  EXPECT_EQ(ReasonName(0x04), "Disconnect with Will Message");
  EXPECT_EQ(ReasonName(0x87), "Not authorized");
  EXPECT_EQ(ReasonName(0x8B), "Server shutting down");
  EXPECT_EQ(ReasonName(0x95), "Packet too large");
  EXPECT_EQ(ReasonName(0xA2), "Wildcard subscriptions not supported");
  EXPECT_EQ(ReasonName(0xA3), "Unknown");
  EXPECT_EQ(ReasonName(0xFF), "Unknown");
}

}  // namespace
}  // namespace qyl::mqtt

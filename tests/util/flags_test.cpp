/*
 * Feeds argument lists to a fresh FlagSet, bound to the fields of a fresh Parsed, and checks the
 * outcome, the values written there and the error text.
 */
#include "util/flags.hpp"

#include <gtest/gtest.h>

namespace {

struct Parsed {
  qyl::FlagSet::Outcome outcome;
  std::string config, data;
  bool version;
  std::string message;
};

Parsed parse(std::vector<std::string> args) {
  qyl::FlagSet fs("prog");
  Parsed p{};
  // Set before Parse, so it stands as the default when -config is absent.
  p.config = "config.json";
  fs.String("config", &p.config, "path");
  fs.String("data", &p.data, "data");
  fs.Bool("version", &p.version, "version");
  p.outcome = fs.Parse(args);
  p.message = fs.Message();
  return p;
}

TEST(FlagSet, Syntax) {
  using O = qyl::FlagSet::Outcome;
  // Parsing stops at the first plain argument: after extra, "-config ignored" leaves config.json
  // in place.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string config, data;
    bool version;
  } cases[] = {
      {{}, O::Ok, "config.json", "", false},
      {{"-config", "a.json"}, O::Ok, "a.json", "", false},
      {{"-config=b.json", "--data=d"}, O::Ok, "b.json", "d", false},
      {{"-version"}, O::Ok, "config.json", "", true},
      {{"-version=false"}, O::Ok, "config.json", "", false},
      {{"-data", "x", "extra", "-config", "ignored"}, O::Ok, "config.json", "x", false},
      {{"-bogus"}, O::Error, "", "", false},
      {{"-config"}, O::Error, "", "", false},
      {{"-version=maybe"}, O::Error, "", "", false},
      {{"-h"}, O::Help, "", "", false},
      {{"-help"}, O::Help, "", "", false},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_EQ(p.outcome, c.outcome) << testing::PrintToString(c.args);
    // After Error or Help the values are not compared; the empty strings in those rows are
    // fillers.
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.version, c.version);
  }
  EXPECT_EQ(parse({"-bogus"}).message, "flag provided but not defined: -bogus");
}

}  // namespace

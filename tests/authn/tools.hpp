// Runs the outside tools the authentication tests use to make keys, certificates and tokens
// independently of the code under test.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyl::authn::testing {

// Runs a shell command; its exit status (0 on success).
inline int run(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tokens minted by python3-jwt, one per entry (see mint_jwt.py); empty when minting failed.
inline std::vector<std::string> mint(const std::string& dir, const nlohmann::json& entries) {
  const std::string in = dir + "/mint-in.json", out = dir + "/mint-out.txt";
  std::ofstream(in) << entries.dump();
  if (run("/usr/bin/python3 " QYL_TESTS_DIR "/authn/mint_jwt.py < '" + in + "' > '" + out + "'") != 0) return {};
  std::vector<std::string> tokens;
  std::istringstream lines(slurp(out));
  for (std::string line; std::getline(lines, line);) tokens.push_back(line);
  if (tokens.size() != entries.size()) return {};
  return tokens;
}

}  // namespace qyl::authn::testing

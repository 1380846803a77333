// Command-line flags in the usual single-dash syntax: -name, -name=value, -name value;
// a double dash works as well. Parsing stops at the first non-flag argument or at "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qyl {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Binds a flag to `target`, which holds its default.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  enum class Outcome { Ok, Help, Error };
  // Parses `args` (without the program name). On Error, Message() says why.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& Message() const { return message_; }
  const std::vector<std::string>& Rest() const { return rest_; }
  // "Usage of <program>:" then each flag, its type, help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string defValue;
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string message_;
};

}  // namespace qyl

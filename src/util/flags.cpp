/*
 * Keeps a list of named flags bound to the caller's variables and fills those variables from the
 * arguments. Flags are registered first, then Parse writes straight through the stored pointers,
 * so the targets must outlive it. What follows the flags is kept for Rest, and Usage prints the
 * list.
 */
#include "util/flags.hpp"

#include <algorithm>

namespace qyl {

void FlagSet::String(std::string name, std::string* target, std::string help) {
  // The default is copied as text now, so Usage still shows it after Parse has overwritten the
  // target.
  flags_.push_back(Flag{std::move(name), std::move(help), target, nullptr, *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), nullptr, target, *target ? "true" : "false"});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Targets are set as the arguments are read: a repeated flag keeps its last value, and an error
// leaves earlier flags applied and the rest list untouched.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // An empty argument or a lone "-" ends the flags too and stays in the rest, unlike "--", which
    // is skipped.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      message_ = "bad flag syntax: " + std::string(a);
      return Outcome::Error;
    }
    std::string_view name = body;
    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits, so "-a=b=c" gives the value "b=c".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Looked up only after find fails, so a program may define its own "h" or "help".
      if (name == "h" || name == "help") return Outcome::Help;
      message_ = "flag provided but not defined: -" + std::string(name);
      return Outcome::Error;
    }
    // A boolean never takes the next argument: in "-v false" the flag becomes true and "false"
    // ends the flags.
    if (f->boolean) {
      if (!hasValue) {
        *f->boolean = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                 value == "True") {
        *f->boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *f->boolean = false;
      } else {
        message_ = "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                   ": parse error";
        return Outcome::Error;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message_ = "flag needs an argument: -" + std::string(name);
        return Outcome::Error;
      }
      // Taken as it stands, even when it begins with a dash.
      value = args[++i];
    }
    *f->str = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->str) out += " string";
    out += "\n    \t" + f->help;
    if (f->str && !f->defValue.empty()) out += " (default \"" + f->defValue + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace qyl

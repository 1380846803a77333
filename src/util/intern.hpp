// One shared copy of a name that many objects carry and few distinct values exist of (a
// listener's name), so that each holder keeps a reference instead of its own string.
#pragma once

#include <string>
#include <string_view>

namespace qyl {

// The same string object for equal texts; it lives until the process ends. Only for names from
// configuration: every distinct text stays for good.
const std::string& Intern(std::string_view text);

}  // namespace qyl

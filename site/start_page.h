// The start page chosen from the command line.
#pragma once

#include <string>
#include <vector>

namespace help {

// The only argument when there is exactly one (whatever it holds, an empty word included);
// the empty text when there are none or several.
std::string chooseStartPage(const std::vector<std::string>& arguments);

}  // namespace help

/*
 * Picks the text that main passes to serveHelp as start page.
 */
#include "site/start_page.h"

namespace help {

std::string chooseStartPage(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 ? arguments.front() : std::string();
}

}  // namespace help

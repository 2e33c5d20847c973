#include "site/site_tree.h"

#include <stdexcept>

namespace help {

// Placeholders until the site tree lands.
SiteTree buildSiteTree(const std::vector<ContentEntry>&) { throw std::runtime_error("todo"); }
LookupResult lookupInTree(const SiteTree&, const std::vector<Text>&) { return NotFound{}; }
LookupResult contentLookup(const std::vector<Text>&) { throw std::runtime_error("todo"); }

}  // namespace help

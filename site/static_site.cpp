#include "site/static_site.h"

#include <stdexcept>

namespace help {

// Placeholder until the static-site handler lands: every request fails.
SiteHandler makeHelpApplication() {
  return [](const Request&) -> Response { throw std::runtime_error("no site handler yet"); };
}

}  // namespace help

// The static-site handler over the embedded help site.
#pragma once

#include "common/http_types.h"

namespace help {

// The site handler the program serves; built once, reads nothing of the site until a request
// needs it.
SiteHandler makeHelpApplication();

}  // namespace help

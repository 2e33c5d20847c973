// The keep-alive path "/_ping".
#pragma once

#include "server/server_settings.h"

namespace help {

// True when the request's path is exactly the one segment "_ping".
bool isKeepAliveRequest(const Request& request);

// The application the server runs: keep-alive requests set the flag and get the empty 200
// answer; every other request goes to the site handler, whose answer is rewritten.
Application pingMiddleware(KeepAliveFlag& flag, SiteHandler siteHandler);

}  // namespace help

#include "server/keep_alive.h"

namespace help {

// Placeholders until the keep-alive path lands.
bool isKeepAliveRequest(const Request&) { return false; }
Application pingMiddleware(KeepAliveFlag&, SiteHandler siteHandler) { return siteHandler; }

}  // namespace help

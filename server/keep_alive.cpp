#include "server/keep_alive.h"

#include "server/html_rewrite.h"

namespace help {

bool isKeepAliveRequest(const Request& request) {
  return request.pathSegments == kPingPath;
}

Application pingMiddleware(KeepAliveFlag& flag, SiteHandler siteHandler) {
  return [&flag, siteHandler = std::move(siteHandler)](const Request& request) -> Response {
    if (isKeepAliveRequest(request)) {
      // Stored before any byte of the answer is written: it counts even if the answer is lost.
      flag.store(true);
      return kPingReply;
    }
    return rewriteResponse(siteHandler(request));
  };
}

}  // namespace help

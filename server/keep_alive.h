// The keep-alive path "/_ping".
#pragma once

#include <vector>

#include "server/server_settings.h"

namespace help {

// The path of keep-alive requests: the one segment "_ping".
inline const std::vector<Text> kPingPath{U"_ping"};

// The answer to every keep-alive request: 200 "OK", no headers, an empty body.
inline const ResponseBuilder kPingReply{Status{200, "OK"}, Headers{}, ByteBuilder{}};

// True when the request's path is exactly the one segment "_ping".
bool isKeepAliveRequest(const Request& request);

// The application the server runs: keep-alive requests set the flag and get the empty 200
// answer; every other request goes to the site handler, whose answer is rewritten.
Application pingMiddleware(KeepAliveFlag& flag, SiteHandler siteHandler);

}  // namespace help

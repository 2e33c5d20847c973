// Only requests addressed to this machine's viewer are served. The listener is on loopback
// alone, but a page of another site can make its own host name resolve to 127.0.0.1 (DNS
// rebinding); its requests then arrive here naming that host, and are refused.
#pragma once

#include <array>
#include <string_view>

#include "server/server_settings.h"

namespace help {

// The host names under which this machine's browser reaches the viewer, in lower case.
inline constexpr std::array<std::string_view, 3> kViewerHostNames{"127.0.0.1", "localhost",
                                                                  "[::1]"};

// True when the request names no host, or one of kViewerHostNames (without regard to case).
// The name is read from the first Host header's value, or, without one, from the host of an
// absolute target: a bracketed name up to its "]", any other up to its first ":". The port
// is not looked at.
bool isAddressedToViewer(const Request& request);

// Refuses every request that isAddressedToViewer rejects with the forbidden answer, before
// `application` sees it; passes every other one to `application` unchanged.
Application loopbackOnly(Application application);

}  // namespace help

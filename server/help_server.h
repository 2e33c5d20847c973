// Start-up of the local help server, the browser launch and the idle watchdog.
#pragma once

#include <chrono>
#include <string_view>

#include "server/server_settings.h"

namespace help {

inline constexpr std::chrono::seconds kIdleCheckInterval{120};
inline constexpr const char* kLaunchUrlFormat = "http://127.0.0.1:%d/%s";

// Serves the site handler on 127.0.0.1:4587, opens the browser on the start page and returns
// when no page has pinged for a whole watchdog period.
void serveHelp(std::string_view startPage, SiteHandler siteHandler);

// Opens "http://127.0.0.1:<port>/<path>" in the user's browser; the path is not encoded.
void launchBrowser(int port, const char* path);

// Sleeps `period`, then returns if the flag is clear, else clears it and sleeps again.
void idleWatchdog(KeepAliveFlag& flag, std::chrono::microseconds period = kIdleCheckInterval);

}  // namespace help

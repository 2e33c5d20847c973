// Start-up of the local help server, the browser launch and the idle watchdog.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "server/server_settings.h"

namespace help {

inline constexpr std::chrono::seconds kIdleCheckInterval{120};
inline constexpr const char* kLaunchUrlFormat = "http://127.0.0.1:%d/%s";
// Added to the path's length to size the URL buffer; "http://127.0.0.1:4587/" and the NUL
// take 23 of these bytes.
inline constexpr std::size_t kLaunchUrlSlack = 25;

// The application the server runs: requests addressed to another host are refused first, so
// they neither keep the viewer alive nor reach the site; the rest go to pingMiddleware.
Application helpApplication(KeepAliveFlag& flag, SiteHandler siteHandler);

// Serves the site handler on 127.0.0.1:4587, opens the browser on the start page and returns
// when no page has pinged for a whole watchdog period (`watchdogPeriod`; tests shorten it).
void serveHelp(std::string_view startPage, SiteHandler siteHandler,
               std::chrono::microseconds watchdogPeriod = kIdleCheckInterval);

// The URL buffer of the launch: path length + kLaunchUrlSlack bytes holding the NUL-terminated
// URL formatted with kLaunchUrlFormat. Empty when the buffer cannot be obtained.
std::vector<char> formatLaunchUrl(int port, const char* path);

// Opens "http://127.0.0.1:<port>/<path>" in the user's browser; the path is not encoded.
void launchBrowser(int port, const char* path);

// The watchdog's loop as a state machine, so that tests can step it and act between steps.
enum class WatchdogStep {
  sleep,  // sleep one period, then read
  read,   // read the flag: set goes on to the clear, clear ends the watch
  clear,  // write false, then sleep again
  end,    // no keep-alive request for a whole period
};

// The step after `step`. Touches the flag only in kRead (one load) and kClear (one store);
// sleeping is the caller's.
WatchdogStep nextWatchdogStep(WatchdogStep step, KeepAliveFlag& flag);

// Sleeps `period`, then returns if the flag is clear, else clears it and sleeps again.
void idleWatchdog(KeepAliveFlag& flag, std::chrono::microseconds period = kIdleCheckInterval);

}  // namespace help

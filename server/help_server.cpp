#include "server/help_server.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "common/report_error.h"
#include "platform/platform.h"
#include "server/host_guard.h"
#include "server/http_server.h"
#include "server/keep_alive.h"

namespace help {

Application helpApplication(KeepAliveFlag& flag, SiteHandler siteHandler) {
  return loopbackOnly(pingMiddleware(flag, std::move(siteHandler)));
}

void serveHelp(std::string_view startPage, SiteHandler siteHandler,
               std::chrono::microseconds watchdogPeriod) {
  // Shared with the server thread, which is abandoned, never joined: it keeps its own
  // reference, so the flag lives as long as any thread that can still set it.
  auto flag = std::make_shared<KeepAliveFlag>(true);
  std::thread([flag, siteHandler = std::move(siteHandler)] {
    try {
      runHttpServer(serverSettings(), helpApplication(*flag, siteHandler));
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }).detach();

  // std::string keeps the start page's bytes and appends the NUL the launch needs.
  const std::string path(startPage);
  launchBrowser(kServerPort, path.c_str());
  idleWatchdog(*flag, watchdogPeriod);
}

std::vector<char> formatLaunchUrl(int port, const char* path) {
  const std::size_t size = std::strlen(path) + kLaunchUrlSlack;
  std::vector<char> buffer;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return {};
  }
  std::snprintf(buffer.data(), buffer.size(), kLaunchUrlFormat, port, path);
  return buffer;
}

void launchBrowser(int port, const char* path) {
  const std::vector<char> url = formatLaunchUrl(port, path);
  if (url.empty()) return;
  platform::openUrl(url.data());
}

WatchdogStep nextWatchdogStep(WatchdogStep step, KeepAliveFlag& flag) {
  switch (step) {
    case WatchdogStep::sleep:
      return WatchdogStep::read;
    case WatchdogStep::read:
      return flag.load() ? WatchdogStep::clear : WatchdogStep::end;
    case WatchdogStep::clear:
      // A ping that landed since the read is overwritten here; the next check needs a later one.
      flag.store(false);
      return WatchdogStep::sleep;
    case WatchdogStep::end:
      break;
  }
  return WatchdogStep::end;
}

void idleWatchdog(KeepAliveFlag& flag, std::chrono::microseconds period) {
  for (WatchdogStep step = WatchdogStep::sleep; step != WatchdogStep::end;
       step = nextWatchdogStep(step, flag)) {
    if (step == WatchdogStep::sleep) std::this_thread::sleep_for(period);
  }
}

}  // namespace help

// A stand-in for the browser's launcher in tests: an `xdg-open` first on PATH for the life of
// the object, which records each of its starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace help::support {

struct LauncherStart {
  pid_t pid = 0;
  // Its limit of open descriptors.
  unsigned long long softLimit = 0;
  unsigned long long hardLimit = 0;
};

class LauncherStandIn {
 public:
  // `then`: shell lines the launcher runs after its record, such as "exec sleep 30" for one
  // that does not return. Makes this process the reaper of its orphaned descendants, so that
  // the launchers a launch orphans come back here to be reaped.
  explicit LauncherStandIn(const std::string& then = "");
  // Puts PATH back, ends the launchers still running and reaps those that came back here.
  ~LauncherStandIn();
  LauncherStandIn(const LauncherStandIn&) = delete;
  LauncherStandIn& operator=(const LauncherStandIn&) = delete;

  // The starts recorded once there is at least one, or when `timeout` has passed.
  std::vector<LauncherStart> starts(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  std::string folder_;
  std::string record_;
  std::string oldPath_;
  bool hadPath_ = false;
};

}  // namespace help::support

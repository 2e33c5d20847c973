/*
 * Ends connections that have gone idle, using a detached thread that sweeps a shared list of
 * timers once per period. A sweep turns active timers inactive, and a timer found still inactive
 * by a later sweep has its connection ended, so an untouched connection lasts through one sweep
 * and ends at the next. The mutex guards only the list; timer states are atomics that change
 * without it.
 */
#include "server/connection_timer.h"

#include <thread>

#include "common/report_error.h"

namespace help {

std::shared_ptr<TimeoutManager> TimeoutManager::start(std::chrono::microseconds period) {
  auto manager = std::make_shared<TimeoutManager>();
  std::thread([manager, period] {
    try {
      for (;;) {
        std::this_thread::sleep_for(period);
        manager->sweep();
      }
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }).detach();
  return manager;
}

std::shared_ptr<ConnectionTimer> TimeoutManager::registerConnection(
    std::function<void()> endConnection) {
  auto timer = std::make_shared<ConnectionTimer>();
  timer->endConnection = std::move(endConnection);
  std::lock_guard lock(listLock_);
  timers_.push_back(timer);
  return timer;
}

void TimeoutManager::sweep() {
  std::vector<std::shared_ptr<ConnectionTimer>> taken;
  {
    // Taking the whole list lets endConnection run without the lock, so registerConnection is not
    // held up; timers added meanwhile stay when the kept ones are put back.
    std::lock_guard lock(listLock_);
    taken.swap(timers_);
  }
  std::vector<std::shared_ptr<ConnectionTimer>> kept;
  for (auto& timer : taken) {
    // Only active changes (to inactive); otherwise `read` receives the state found, unchanged.
    TimerState read = TimerState::active;
    timer->state.compare_exchange_strong(read, TimerState::inactive);
    switch (read) {
      case TimerState::active:
      case TimerState::paused:
        kept.push_back(std::move(timer));
        break;
      // Not kept, even when endConnection throws, so it is called at most once per timer.
      case TimerState::inactive:
        try {
          timer->endConnection();
        } catch (...) {
          // A connection that cannot be ended is left to its own thread.
        }
        break;
      case TimerState::cancelled:
        break;
    }
  }
  std::lock_guard lock(listLock_);
  timers_.insert(timers_.end(), std::make_move_iterator(kept.begin()),
                 std::make_move_iterator(kept.end()));
}

}  // namespace help

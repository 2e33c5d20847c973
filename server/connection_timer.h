// Idle time-outs of connections: one timer per connection and the sweep that ends idle ones.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace help {

enum class TimerState : unsigned char { active, inactive, paused, cancelled };

// One per connection. The connection's thread stores into the state with single stores; the
// sweep replaces active by inactive in one indivisible step and ends the connection when it
// finds the timer still inactive at the next sweep.
struct ConnectionTimer {
  // Ends the connection: wakes its thread wherever it blocks. Runs on the sweep thread.
  std::function<void()> endConnection;
  std::atomic<TimerState> state{TimerState::active};
};

inline void touchTimer(ConnectionTimer& timer) {
  timer.state.store(TimerState::active);
}
inline void pauseTimer(ConnectionTimer& timer) {
  timer.state.store(TimerState::paused);
}
inline void cancelTimer(ConnectionTimer& timer) {
  timer.state.store(TimerState::cancelled);
}

// The timers of one listener and the thread that sweeps them once per period.
class TimeoutManager {
 public:
  // Starts the sweep thread; the first sweep comes one period from now. The thread is never
  // stopped: it keeps the shared list alive and outlives this handle.
  static std::shared_ptr<TimeoutManager> start(std::chrono::microseconds period);

  // A new timer in state active, already in the list.
  std::shared_ptr<ConnectionTimer> registerConnection(std::function<void()> endConnection);

  // One sweep over the list as it is now (the sweep thread calls this once per period).
  void sweep();

 private:
  std::mutex listLock_;  // held only to take, add to or put back the whole list
  std::vector<std::shared_ptr<ConnectionTimer>> timers_;
};

}  // namespace help

// Waiting, with a time limit, for something that other threads bring about.
#pragma once

#include <chrono>
#include <thread>

namespace help::support {

// Waits until `condition` holds or the time runs out; false when it ran out.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace help::support

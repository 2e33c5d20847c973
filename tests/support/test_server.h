// Serving an application in-process on a free loopback port, for tests that speak to the
// server over real sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "server/server_settings.h"

namespace help::support {

// Failures that the server's exception handler received, in arrival order.
class FailureLog {
 public:
  void record(std::exception_ptr failure);
  std::vector<std::exception_ptr> failures() const;
  std::size_t count() const;
  // Waits until at least `count` failures were recorded; false when the time ran out.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<std::exception_ptr> failures;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  friend class TestServer;
};

// The server's own listener and connection threads (openListener on port 0, then
// acceptConnections) serving `application` on `host` (any form of 127.0.0.1), with the idle
// time-out given.
// Destroying it stops accepting; connections already running go on to their end, so an
// application must not refer to anything that a test destroys before them.
class TestServer {
 public:
  explicit TestServer(Application application,
                      std::chrono::microseconds idleTimeout = kConnectionIdleTimeout,
                      const std::string& host = kServerHost);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  const FailureLog& failures() const { return failures_; }

 private:
  FailureLog failures_;
  platform::SocketHandle listener_;
  int port_ = 0;
  std::thread acceptor_;
};

// The text of a failure (its what(), or "unknown failure").
std::string failureText(const std::exception_ptr& failure);

}  // namespace help::support

/*
 * Runs the accept loop on its own thread and collects the failures that the server reports. The
 * listener is opened before the thread starts, so the port is known once the constructor returns.
 * Destruction shuts the listener down to end the loop and then joins the thread, which closes the
 * handle itself.
 */
#include "support/test_server.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "server/http_connections.h"

namespace help::support {

void FailureLog::record(std::exception_ptr failure) {
  {
    std::lock_guard guard(state_->lock);
    state_->failures.push_back(std::move(failure));
  }
  state_->changed.notify_all();
}

std::vector<std::exception_ptr> FailureLog::failures() const {
  std::lock_guard guard(state_->lock);
  // The copy is made under the lock, so the caller can go through it while more failures arrive.
  return state_->failures;
}

std::size_t FailureLog::count() const {
  std::lock_guard guard(state_->lock);
  return state_->failures.size();
}

bool FailureLog::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  // The predicate is tested before any waiting, so failures recorded before the call count too.
  return state_->changed.wait_for(guard, timeout, [&] { return state_->failures.size() >= count; });
}

TestServer::TestServer(Application application, std::chrono::microseconds idleTimeout,
                       const std::string& host)
    : listener_(openListener(0, host)), port_(platform::localPort(listener_)) {
  ServerSettings settings;
  settings.port = port_;
  // The log's state is shared: connection threads may report after this server is gone.
  settings.exceptionHandler = [state = failures_.state_](std::exception_ptr failure) {
    // A temporary log pointed at the shared state, so that record() does the locking and
    // notifying.
    FailureLog log;
    log.state_ = state;
    log.record(std::move(failure));
  };
  settings.connectionIdleTimeout = idleTimeout;
  acceptor_ = std::thread([settings, listener = listener_, application = std::move(application)] {
    try {
      acceptConnections(settings, listener, application);
    } catch (...) {
      // The accept failed: the destructor shut the listener down.
    }
    // Closed only after the loop has ended, so the handle cannot be reused while accept still
    // works on it.
    platform::closeSocket(listener);
  });
}

TestServer::~TestServer() {
  platform::shutdownSocket(listener_);
  acceptor_.join();
}

std::string failureText(const std::exception_ptr& failure) {
  try {
    // Rethrowing is how the exception behind the pointer is reached; `failure` must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace help::support

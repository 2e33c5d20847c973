#include "server/http_server.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/report_error.h"
#include "server/http_connections.h"
#include "server/http_request.h"
#include "server/http_response.h"

namespace help {

namespace {

// The listening socket, shared by the server thread and the listener thread. Whoever closes
// it empties the slot; closing an empty slot does nothing.
class ListenerSlot {
 public:
  void hold(platform::SocketHandle socket) {
    std::lock_guard guard(lock_);
    socket_ = socket;
  }
  void close() {
    std::lock_guard guard(lock_);
    if (socket_) platform::closeSocket(*socket_);
    socket_.reset();
  }

 private:
  std::mutex lock_;
  std::optional<platform::SocketHandle> socket_;
};

// A connection's socket. The sweep thread may shut it down to wake the connection's thread
// wherever it blocks; only that thread closes it, and after the close the sweep can no longer
// reach the number, which the system may already have handed to another connection.
class ConnectionSocket {
 public:
  explicit ConnectionSocket(platform::SocketHandle socket) : socket_(socket) {}
  platform::SocketHandle handle() const { return socket_; }
  void shutdown() {
    std::lock_guard guard(lock_);
    if (!closed_) platform::shutdownSocket(socket_);
  }
  void close() {
    std::lock_guard guard(lock_);
    if (!closed_) platform::closeSocket(socket_);
    closed_ = true;
  }

 private:
  std::mutex lock_;
  platform::SocketHandle socket_;
  bool closed_ = false;
};

// One pass per request until the answer says the connection closes; a failure ends it too.
void serveRequests(const ServerSettings& settings, const Application& application,
                   ConnectionTimer& timer, platform::SocketHandle socket,
                   const std::string& peerAddress) {
  // The bytes on the wire are the same; an answer that leaves in several sends no longer
  // waits for the peer's delayed acknowledgement. A system without these options serves the
  // connection all the same.
  platform::setNoDelay(socket);
  platform::limitUnsentBytes(socket);
  ConnectionInput input([socket, &timer](char* buffer, std::size_t capacity) {
    std::size_t received = platform::receiveSome(socket, buffer, capacity);
    touchTimer(timer);
    return received;
  });
  // Every part of a send that leaves counts as activity: a reader that keeps reading a long
  // answer is never taken for an idle one.
  ConnectionOutput output{[socket, &timer](std::span<const std::string_view> pieces) {
                            platform::sendAll(socket, pieces, [&timer] { touchTimer(timer); });
                          },
                          timer};
  for (;;) {
    ReceivedRequest received = readRequest(input, peerAddress, settings.port);
    pauseTimer(timer);  // the application's work never times out
    Response response = application(received.request);
    // Discarding the body may wait on the peer, so it counts as idle time like any receive.
    touchTimer(timer);
    discardBody(input, received.bodyLength);
    if (!writeResponse(output, received.request, response)) return;
  }
}

}  // namespace

platform::SocketHandle openListener(int port, const std::string& host) {
  std::vector<platform::SocketAddress> results =
      platform::resolveNumeric(host, std::to_string(port));
  if (results.empty()) throw std::runtime_error("getaddrinfo: no address for " + host);
  auto chosen = std::find_if(results.begin(), results.end(),
                             [](const platform::SocketAddress& result) { return result.ipv6; });
  if (chosen == results.end()) chosen = results.begin();
  platform::SocketHandle socket = platform::openSocket(*chosen);
  try {
    platform::setReuseAddress(socket);
    platform::bindSocket(socket, *chosen);
    platform::listenSocket(socket);
  } catch (...) {
    platform::closeSocket(socket);
    throw;
  }
  return socket;
}

std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous) {
  constexpr std::chrono::milliseconds first{5};
  constexpr std::chrono::milliseconds longest{1000};
  if (previous < first) return first;
  return std::min(previous * 2, longest);
}

namespace {

// What the connection threads share with the listener; nothing waits for them.
struct ConnectionShares {
  std::shared_ptr<const ServerSettings> settings;
  std::shared_ptr<const Application> application;
  std::shared_ptr<TimeoutManager> timeouts;
};

// Gives the accepted connection a thread of its own. When none can be started (the system is
// out of threads or memory), that connection ends unanswered and false is returned.
bool startConnectionThread(const ConnectionShares& shares, platform::AcceptedConnection accepted) {
  const platform::SocketHandle socket = accepted.socket;
  try {
    std::thread([shares, accepted = std::move(accepted)]() mutable {
      // Moving the address cannot fail: nothing on this thread runs outside the guards of
      // handleConnection.
      handleConnection(*shares.settings, *shares.application, *shares.timeouts, accepted.socket,
                       std::move(accepted.peerAddress));
    }).detach();
    return true;
  } catch (...) {
    platform::closeSocket(socket);
    return false;
  }
}

// How one turn of the accept loop ended.
enum class AcceptTurn : unsigned char {
  started,         // a connection was accepted and runs on its own thread
  connectionLost,  // that one connection was lost on the way: accept again at once
  resourcesShort,  // descriptors, memory or threads ran short: pause, then accept again
};

// Accepts one connection and starts its thread. Running out of memory anywhere here is a
// shortage like any other: by then whatever was accepted is closed.
AcceptTurn acceptOneConnection(const ConnectionShares& shares, platform::SocketHandle listener) {
  try {
    return startConnectionThread(shares, platform::acceptConnection(listener))
               ? AcceptTurn::started
               : AcceptTurn::resourcesShort;
  } catch (const platform::AcceptFailure& failure) {
    switch (failure.kind()) {
      case platform::AcceptFailureKind::connectionLost:
        return AcceptTurn::connectionLost;
      case platform::AcceptFailureKind::resourcesShort:
        return AcceptTurn::resourcesShort;
      case platform::AcceptFailureKind::fatal:
        break;
    }
    throw;
  } catch (const std::bad_alloc&) {
    return AcceptTurn::resourcesShort;
  }
}

}  // namespace

void acceptConnections(const ServerSettings& settings, platform::SocketHandle listener,
                       Application application) {
  // A failure here, before the first accept, ends the listener like any other.
  const ConnectionShares shares{std::make_shared<const ServerSettings>(settings),
                                std::make_shared<const Application>(std::move(application)),
                                TimeoutManager::start(settings.connectionIdleTimeout)};
  std::chrono::milliseconds pause{0};  // the last pause; zero after a connection was started
  for (;;) {
    switch (acceptOneConnection(shares, listener)) {
      case AcceptTurn::started:
        pause = {};
        break;
      case AcceptTurn::connectionLost:
        break;
      case AcceptTurn::resourcesShort:
        pause = nextAcceptPause(pause);
        std::this_thread::sleep_for(pause);
        break;
    }
  }
}

void handleConnection(const ServerSettings& settings, const Application& application,
                      TimeoutManager& timeouts, platform::SocketHandle socket,
                      std::string peerAddress) {
  // Setting the connection up is guarded like serving it: a failure there (out of memory)
  // closes this socket alone and never leaves the thread.
  std::shared_ptr<ConnectionSocket> connection;
  std::shared_ptr<ConnectionTimer> timer;
  std::exception_ptr failure;
  try {
    connection = std::make_shared<ConnectionSocket>(socket);
    timer = timeouts.registerConnection([connection] { connection->shutdown(); });
    serveRequests(settings, application, *timer, socket, peerAddress);
  } catch (...) {
    failure = std::current_exception();
  }
  if (connection) {
    connection->close();
  } else {
    platform::closeSocket(socket);
  }
  if (failure && settings.exceptionHandler) {
    try {
      settings.exceptionHandler(failure);
    } catch (...) {
      // The handler's own failure ends nothing more than this connection.
    }
  }
  if (timer) cancelTimer(*timer);
}

void runHttpServer(const ServerSettings& settings, Application application) {
  platform::startSocketLayer();
  auto slot = std::make_shared<ListenerSlot>();
  std::thread([settings, application, slot] {
    try {
      platform::SocketHandle listener = openListener(settings.port, settings.host);
      slot->hold(listener);
      acceptConnections(settings, listener, application);
    } catch (...) {
      slot->close();
      reportUncaughtError(std::current_exception());
    }
  }).detach();
  try {
    for (;;) std::this_thread::sleep_for(std::chrono::microseconds(2147483647));
  } catch (...) {
    slot->close();
    throw;
  }
}

}  // namespace help

// The listener and the connection threads of the HTTP server, for runHttpServer and for tests
// that serve an application in-process on a port of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "server/connection_timer.h"
#include "server/server_settings.h"

namespace help {

// A numeric TCP listener on host:port (port 0: any free port), address reuse set before
// binding, backlog SOMAXCONN. The socket is closed when setting it up fails.
platform::SocketHandle openListener(int port, const std::string& host);

// The pause before accepting again after an accept found the system short of resources:
// 5 ms after the first such failure (`previous` zero), doubling with each one in a row, at
// most 1 s.
std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous);

// Starts the time-out sweep (period settings.connectionIdleTimeout), then accepts for ever,
// one thread per connection. An accept failure that concerns only the connection being
// accepted is passed over; one that passes by itself is waited out with a growing pause
// (nextAcceptPause; a started connection resets it). Running out of memory while accepting,
// or a connection whose thread cannot be started, is such a shortage too: the connection, if
// one was accepted, is closed unanswered. Returns only by failing: any other accept failure,
// or a failure while starting the sweep.
[[noreturn]] void acceptConnections(const ServerSettings& settings, platform::SocketHandle listener,
                                    Application application);

// The work of one connection thread: requests and answers until the connection is to close,
// fails or times out. Every failure goes to settings.exceptionHandler; the socket is closed.
void handleConnection(const ServerSettings& settings, const Application& application,
                      TimeoutManager& timeouts, platform::SocketHandle socket,
                      std::string peerAddress);

}  // namespace help

// The HTTP server's settings and the values shared between the server and its start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "common/http_types.h"

namespace help {

inline constexpr int kServerPort = 4587;
inline constexpr const char* kServerHost = "127.0.0.1";
inline constexpr std::chrono::seconds kConnectionIdleTimeout{30};

// Set by keep-alive requests on connection threads; read and cleared by the idle watchdog.
// Every access is one indivisible load or store; nothing else is published through it.
using KeepAliveFlag = std::atomic<bool>;

// What the server runs for each request: the host check and the keep-alive check in front of
// the site handler.
using Application = std::function<Response(const Request&)>;

// Receives every failure raised while a connection is served.
using ExceptionHandler = std::function<void(std::exception_ptr)>;

struct ServerSettings {
  int port = kServerPort;
  std::string host = kServerHost;
  ExceptionHandler exceptionHandler;
  // A connection on which nothing was received or sent for one to two of these periods ends.
  std::chrono::microseconds connectionIdleTimeout = kConnectionIdleTimeout;
};

// The settings the program serves with: kServerPort, kServerHost, ignoreServerException and
// kConnectionIdleTimeout.
const ServerSettings& serverSettings();

// The server's exception handler: ignores every failure.
void ignoreServerException(std::exception_ptr failure);

}  // namespace help

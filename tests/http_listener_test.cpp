// The listener: numeric resolution, failures that close the socket, and runHttpServer
// serving in-process on a port of the test's choosing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "server/http_connections.h"
#include "server/http_server.h"
#include "server/keep_alive.h"
#include "support/raw_client.h"

namespace help {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago.
int freePort() {
  platform::SocketHandle probe = openListener(0, kServerHost);
  int port = platform::localPort(probe);
  platform::closeSocket(probe);
  return port;
}

TEST(OpenListener, PortZeroGetsAFreePortThatAcceptsConnections) {
  platform::SocketHandle listener = openListener(0, kServerHost);
  int port = platform::localPort(listener);
  EXPECT_GT(port, 0);
  support::RawClient client(port);  // connects (the backlog holds it)
  platform::closeSocket(listener);
}

TEST(OpenListener, FailuresCloseTheSocket) {
  platform::SocketHandle taken = openListener(0, kServerHost);
  int port = platform::localPort(taken);
  std::size_t descriptors = support::openDescriptorCount();
  EXPECT_THROW(openListener(port, kServerHost), std::runtime_error);  // bind: in use
  EXPECT_EQ(support::openDescriptorCount(), descriptors);
  // Only numeric hosts: no name is ever looked up.
  EXPECT_THROW(openListener(0, "localhost"), std::runtime_error);
  EXPECT_EQ(support::openDescriptorCount(), descriptors);
  platform::closeSocket(taken);
}

TEST(RunHttpServer, ServesOnTheSettingsPort) {
  static KeepAliveFlag flag{false};  // the server thread is never stopped: it outlives the test
  ServerSettings settings;
  settings.port = freePort();
  settings.exceptionHandler = [](std::exception_ptr) {};
  std::thread([settings] {
    try {
      runHttpServer(settings, pingMiddleware(flag, [](const Request&) -> Response {
                      throw std::runtime_error("no site");
                    }));
    } catch (...) {
    }
  }).detach();
  ASSERT_TRUE(support::waitUntilListening(settings.port));
  EXPECT_EQ(support::exchangeUntilClosed(settings.port,
                                         "GET /_ping HTTP/1.1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(flag.load());
}

TEST(RunHttpServer, ListenerFailureIsReportedOnItsOwnThread) {
  platform::SocketHandle taken = openListener(0, kServerHost);
  ServerSettings settings;
  settings.port = platform::localPort(taken);
  ::testing::internal::CaptureStderr();
  std::thread([settings] {
    try {
      runHttpServer(settings, [](const Request&) -> Response { return ResponseBuilder{}; });
    } catch (...) {
    }
  }).detach();
  std::this_thread::sleep_for(300ms);
  std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("bind"), std::string::npos) << shown;
  platform::closeSocket(taken);
}

}  // namespace
}  // namespace help

// Accept failures: which ones the listener passes over or waits out, the pause between tries,
// the descriptor limit raised at start, and a failure that still ends the listener.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "server/http_connections.h"
#include "support/descriptor_limit.h"

namespace help {
namespace {

using namespace std::chrono_literals;
using platform::AcceptFailureKind;

TEST(AcceptFailureKind, LinuxErrorsByWhatTheyMeanForTheListener) {
  struct Case {
    int error;
    AcceptFailureKind kind;
  };
  const Case cases[] = {
      // The peer reset or aborted the connection being accepted.
      {ECONNABORTED, AcceptFailureKind::connectionLost},
      {EPROTO, AcceptFailureKind::connectionLost},
      // Network errors pending on the new connection.
      {ENETDOWN, AcceptFailureKind::connectionLost},
      {ENOPROTOOPT, AcceptFailureKind::connectionLost},
      {EHOSTDOWN, AcceptFailureKind::connectionLost},
      {ENONET, AcceptFailureKind::connectionLost},
      {EHOSTUNREACH, AcceptFailureKind::connectionLost},
      {EOPNOTSUPP, AcceptFailureKind::connectionLost},
      {ENETUNREACH, AcceptFailureKind::connectionLost},
      // Shortages that pass, a firewall's refusal, a signal.
      {EMFILE, AcceptFailureKind::resourcesShort},
      {ENFILE, AcceptFailureKind::resourcesShort},
      {ENOBUFS, AcceptFailureKind::resourcesShort},
      {ENOMEM, AcceptFailureKind::resourcesShort},
      {EPERM, AcceptFailureKind::resourcesShort},
      {EINTR, AcceptFailureKind::resourcesShort},
      // The listener itself is broken.
      {EBADF, AcceptFailureKind::fatal},
      {EINVAL, AcceptFailureKind::fatal},
      {ENOTSOCK, AcceptFailureKind::fatal},
      {EFAULT, AcceptFailureKind::fatal},
      {0, AcceptFailureKind::fatal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::acceptFailureKind(c.error), c.kind) << "errno " << c.error;
  }
}

TEST(NextAcceptPause, StartsAt5MsAndDoublesUpToOneSecond) {
  std::vector<std::chrono::milliseconds> pauses;
  std::chrono::milliseconds pause{0};
  for (int i = 0; i < 11; ++i) pauses.push_back(pause = nextAcceptPause(pause));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms,
                                                            320ms, 640ms, 1000ms, 1000ms, 1000ms}));
}

TEST(StartSocketLayer, RaisesTheSoftDescriptorLimitToTheHardOne) {
  const rlim_t hard = support::lowerSoftDescriptorLimit(64);
  if (hard == 0) GTEST_SKIP() << "hard limit not above 64";
  platform::startSocketLayer();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);
}

TEST(AcceptConnections, AnyOtherFailureEndsTheListenerWithItsText) {
  platform::SocketHandle listener = openListener(0, kServerHost);
  std::string failure;
  std::thread acceptor([&] {
    try {
      acceptConnections(ServerSettings{}, listener,
                        [](const Request&) -> Response { return ResponseBuilder{}; });
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  platform::shutdownSocket(listener);  // the accept now fails with EINVAL
  acceptor.join();
  platform::closeSocket(listener);
  EXPECT_EQ(failure, "accept: Invalid argument");
}

}  // namespace
}  // namespace help

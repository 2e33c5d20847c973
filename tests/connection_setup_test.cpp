// Running out of memory while a connection is accepted and set up: each allocation is made to
// fail in turn (this program replaces operator new), and every time that connection alone is
// closed, nothing escapes, no descriptor is left open, and the listener goes on. This program
// also stands between the listener and the system's accept4, to mark where each turn of the
// accept loop begins and to make accept fail with EMFILE.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "server/connection_timer.h"
#include "server/http_connections.h"
#include "support/eventually.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

// One allocation to fail: the `left`-th from now (0: the next) on the thread armed.
struct AllocationFault {
  std::atomic<std::thread::id> thread;
  std::atomic<long> left{-1};  // negative: nothing to fail
  std::atomic<int> injected{0};

  void arm(long after) {
    thread.store(std::this_thread::get_id());
    left.store(after);
  }
  void disarm() { left.store(-1); }
  // True when this allocation is the one to fail.
  bool strikes() {
    if (left.load() < 0 || thread.load() != std::this_thread::get_id()) return false;
    if (left.fetch_sub(1) != 0) return false;
    injected.fetch_add(1);
    return true;
  }
};

AllocationFault fault;

}  // namespace

// The memory comes from malloc, so free is its match; g++ cannot see that across the replaced
// operators and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (fault.strikes()) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;

// What the listener meets in accept4, as a test plans it. Each call begins a turn of the
// accept loop: the planned turn's allocations are armed at its start and disarmed when the
// next turn begins. The first calls may fail with EMFILE, as when no descriptor number is free.
struct AcceptPlan {
  std::atomic<int> emfileLeft{0};
  std::atomic<int> turnsBeforeArmed{-1};  // negative: no turn to arm
  std::atomic<long> allocation{-1};       // the armed turn's allocation to fail
  std::atomic<bool> armed{false};
  std::atomic<Clock::time_point> armedTurnAccepted{};  // when its accept4 returned
  std::atomic<Clock::time_point> nextTurnBegan{};

  void set(int emfileFailures, int armedTurn, long failingAllocation) {
    emfileLeft = emfileFailures;
    allocation = failingAllocation;
    armedTurnAccepted.store(Clock::time_point{});
    nextTurnBegan.store(Clock::time_point{});
    turnsBeforeArmed = armedTurn;
  }
  void clear() {
    turnsBeforeArmed = -1;
    emfileLeft = 0;
    armed = false;
    fault.disarm();
  }
  void turnBegins() {
    if (armed.exchange(false)) {
      fault.disarm();
      nextTurnBegan = Clock::now();
    }
    int before = turnsBeforeArmed.load();
    if (before < 0) return;
    turnsBeforeArmed = before - 1;
    if (before == 0) {
      armed = true;
      fault.arm(allocation);
    }
  }
  // True when this call is to fail with EMFILE.
  bool takesEmfile() {
    if (emfileLeft.load() <= 0) return false;
    --emfileLeft;
    return true;
  }
  void accepted() {
    if (armed) armedTurnAccepted = Clock::now();
  }
  // From the armed turn's accept to the next turn.
  Clock::duration pauseAfterArmedTurn() const {
    return nextTurnBegan.load() - armedTurnAccepted.load();
  }
};

AcceptPlan acceptPlan;

using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);

}  // namespace

extern "C" int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
  static const auto system = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  acceptPlan.turnBegins();
  int result = -1;
  if (acceptPlan.takesEmfile()) {
    errno = EMFILE;
  } else {
    result = system(listener, address, length, flags);
  }
  int error = errno;
  acceptPlan.accepted();
  errno = error;
  return result;
}

namespace help {
namespace {

using namespace std::chrono_literals;
using support::eventually;
using support::RawClient;

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr long kMostAllocations = 400;  // far more than one connection makes

Response okAnswer(const Request&) {
  return ResponseBuilder{{200, "OK"}, {{"Content-Length", "2"}}, ByteBuilder(std::string("ok"))};
}

// Reads what arrives until the server closes, `stop` holds, or 5 s have passed.
template <class Stop>
std::string receiveUntilClosedOr(RawClient& client, Stop stop) {
  std::string received;
  auto deadline = Clock::now() + 5s;
  while (!client.closed() && !stop() && Clock::now() < deadline) {
    received += client.receive(kOk.size() + 1, 20ms);
  }
  return received;
}

TEST(ConnectionSetup, FailingAllocationInHandleConnectionClosesThatConnectionAlone) {
  platform::SocketHandle listener = openListener(0, kServerHost);
  int port = platform::localPort(listener);
  TimeoutManager timeouts;  // swept by no thread: only registration is used
  std::size_t descriptors = support::openDescriptorCount();
  long failedRuns = 0;
  for (long allocation = 0; allocation < kMostAllocations; ++allocation) {
    RawClient client(port);
    client.send(kRequest);
    platform::AcceptedConnection accepted = platform::acceptConnection(listener);
    int handled = 0;
    ServerSettings settings;
    settings.exceptionHandler = [&handled](std::exception_ptr) { ++handled; };
    int injectedBefore = fault.injected.load();
    bool escaped = false;
    fault.arm(allocation);
    try {
      handleConnection(settings, okAnswer, timeouts, accepted.socket, accepted.peerAddress);
    } catch (...) {
      escaped = true;
    }
    fault.disarm();
    bool injected = fault.injected.load() != injectedBefore;
    ASSERT_FALSE(escaped) << "allocation " << allocation;
    std::string received = client.receiveUntilClosed(2s);
    ASSERT_TRUE(client.closed()) << "allocation " << allocation << ": the socket stayed open";
    ASSERT_EQ(support::openDescriptorCount(), descriptors + 1) << "allocation " << allocation;
    if (!injected) {
      // Every allocation of a whole connection has now failed once.
      EXPECT_EQ(received, kOk);
      EXPECT_EQ(handled, 0);
      break;
    }
    EXPECT_TRUE(received == kOk || handled == 1) << "allocation " << allocation;
    if (received.empty()) ++failedRuns;
  }
  EXPECT_GT(failedRuns, 0);
  platform::closeSocket(listener);
}

TEST(ConnectionSetup, FailingAllocationWhileStartingAConnectionThreadKeepsTheListener) {
  std::size_t descriptors = support::openDescriptorCount();
  long setupFailures = 0;  // the listener's own start ran out of memory: it ends, as any failure
  long closedUnanswered = 0;
  for (long allocation = 0; allocation < kMostAllocations; ++allocation) {
    platform::SocketHandle listener = openListener(0, kServerHost);
    int port = platform::localPort(listener);
    std::atomic<bool> ended{false};
    std::atomic<bool> outOfMemory{false};
    int injectedBefore = fault.injected.load();
    std::thread acceptor([&, listener, allocation] {
      ServerSettings settings;
      settings.exceptionHandler = [](std::exception_ptr) {};
      fault.arm(allocation);
      try {
        acceptConnections(settings, listener, okAnswer);
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
      } catch (...) {
        // The test's shutdown of the listener.
      }
      ended = true;
    });
    std::string first;
    {
      RawClient client(port);
      client.send(kRequest);
      first = receiveUntilClosedOr(client, [&] { return ended.load(); });
    }
    fault.disarm();
    bool injected = fault.injected.load() != injectedBefore;
    bool listenerEnded = ended.load();
    std::string second;
    if (!listenerEnded) {
      RawClient client(port);
      client.send(kRequest);
      second = client.receiveUntilClosed(5s);
    }
    platform::shutdownSocket(listener);
    acceptor.join();
    platform::closeSocket(listener);
    if (listenerEnded) {
      // Only before its first accept: every later allocation belongs to a connection.
      EXPECT_TRUE(outOfMemory) << "allocation " << allocation;
      EXPECT_EQ(setupFailures, allocation) << "allocation " << allocation;
      ++setupFailures;
    } else {
      EXPECT_EQ(second, kOk) << "allocation " << allocation << ": the listener stopped serving";
      if (first.empty()) ++closedUnanswered;
    }
    EXPECT_TRUE(eventually([&] { return support::openDescriptorCount() == descriptors; }))
        << "allocation " << allocation << ": " << support::openDescriptorCount() << " descriptors, "
        << descriptors << " before";
    if (!injected) break;  // the first connection's start made fewer allocations than this
  }
  EXPECT_GT(closedUnanswered, 0);
}

// One turn of the accept loop whose allocations fail in turn.
struct AcceptTurn {
  const char* name;
  // The listener's address: its peers' addresses take the same form.
  const char* host;
  int emfileFailures;  // accept fails with EMFILE so many times before it accepts
  int armedTurn;       // the turn whose allocations fail, 0 for the first
  // The least pause before the next turn when an allocation of the armed one failed: the
  // shortage's pause, lengthened after each shortage in a row.
  std::chrono::milliseconds pause;
  bool accepts;  // the armed turn accepts a connection
};

void PrintTo(const AcceptTurn& turn, std::ostream* out) {
  *out << turn.name;
}

class FailingAllocationInATurnOfTheAcceptLoop : public ::testing::TestWithParam<AcceptTurn> {};

TEST_P(FailingAllocationInATurnOfTheAcceptLoop, IsAPassingShortage) {
  const AcceptTurn& turn = GetParam();
  std::size_t descriptors = support::openDescriptorCount();
  long allocation = 0;
  long closedUnanswered = 0;
  for (;; ++allocation) {
    ASSERT_LT(allocation, kMostAllocations);
    SCOPED_TRACE("allocation " + std::to_string(allocation));
    int injectedBefore = fault.injected.load();
    acceptPlan.set(turn.emfileFailures, turn.armedTurn, allocation);
    {
      support::TestServer server(okAnswer, kConnectionIdleTimeout, turn.host);
      RawClient first(server.port());
      first.send(kRequest);
      std::string answer = first.receiveUntilClosed(2s);
      ASSERT_TRUE(first.closed()) << "the connection was left open";
      if (answer.empty()) {
        ++closedUnanswered;
      } else {
        EXPECT_EQ(answer, kOk);
      }
      EXPECT_EQ(support::exchangeUntilClosed(server.port(), kRequest), kOk)
          << "the listener stopped serving";
    }
    bool injected = fault.injected.load() != injectedBefore;
    Clock::duration pause = acceptPlan.pauseAfterArmedTurn();
    acceptPlan.clear();
    EXPECT_TRUE(eventually([&] { return support::openDescriptorCount() == descriptors; }))
        << support::openDescriptorCount() << " descriptors, " << descriptors << " before";
    if (!injected) break;  // every allocation of the turn has failed once
    EXPECT_GE(pause, turn.pause);
  }
  EXPECT_GT(allocation, 0);
  EXPECT_EQ(closedUnanswered > 0, turn.accepts);
  RecordProperty("allocationsFailedInTurn", static_cast<int>(allocation));
}

INSTANTIATE_TEST_SUITE_P(
    AcceptLoop, FailingAllocationInATurnOfTheAcceptLoop,
    ::testing::Values(
        // Accepted from a listener on the IPv4-mapped IPv6 address: the peer's address,
        // "::ffff:127.0.0.1", is too long to be stored without an allocation.
        AcceptTurn{"acceptedConnection", "::ffff:127.0.0.1", 0, 0, 5ms, true},
        // Each failure builds its text; the second comes after a 5 ms pause, and its own
        // pause is twice that.
        AcceptTurn{"acceptFailingWithEmfile", kServerHost, 3, 1, 10ms, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace help

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/help_server.h"
#include "support/launcher_stand_in.h"

namespace help {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// xdg-open without a desktop runs the browser in the foreground and returns only when it quits.
constexpr const char* kLauncherThatStays = "exec sleep 30";

// Signal 0 delivers nothing and only asks whether the process exists; one that has exited but has
// not been reaped still counts.
bool running(pid_t pid) {
  return kill(pid, 0) == 0;
}

TEST(FormatLaunchUrl, PutsThePathIntoTheUrlUnchanged) {
  struct Case {
    std::string path;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"", "http://127.0.0.1:4587/"},
      {"docs/setup.html", "http://127.0.0.1:4587/docs/setup.html"},
      {"my page.html", "http://127.0.0.1:4587/my page.html"},
      {"index.html#install", "http://127.0.0.1:4587/index.html#install"},
      {"search.html?q=a b", "http://127.0.0.1:4587/search.html?q=a b"},
      {"#", "http://127.0.0.1:4587/#"},
      {"?", "http://127.0.0.1:4587/?"},
      {"/docs/setup.html", "http://127.0.0.1:4587//docs/setup.html"},
      {"%20.html", "http://127.0.0.1:4587/%20.html"},
      {"\xE9t\xE9.html", "http://127.0.0.1:4587/\xE9t\xE9.html"},
  };
  for (const Case& c : cases) {
    const std::vector<char> buffer = formatLaunchUrl(kServerPort, c.path.c_str());
    ASSERT_EQ(buffer.size(), c.path.size() + 25) << c.path;
    EXPECT_EQ(std::string(buffer.data()), c.url) << c.path;
  }
}

// The text takes 22 + 1000 = 1022 bytes, which leaves three of the 1025, the first of them the
// terminator.
TEST(FormatLaunchUrl, AThousandBytePageNeedsExactly1025Bytes) {
  const std::string page(1000, 'p');
  const std::vector<char> buffer = formatLaunchUrl(kServerPort, page.c_str());
  ASSERT_EQ(buffer.size(), 1025u);
  EXPECT_EQ(std::strlen(buffer.data()), 1022u);
  EXPECT_EQ(std::string(buffer.data()), "http://127.0.0.1:4587/" + page);
}

TEST(FormatLaunchUrl, WritesThePortInDecimal) {
  EXPECT_EQ(std::string(formatLaunchUrl(80, "a").data()), "http://127.0.0.1:80/a");
  EXPECT_EQ(std::string(formatLaunchUrl(65535, "").data()), "http://127.0.0.1:65535/");
}

// Runs the watchdog's steps from the start until `stopAt`, returning how many reads it made.
int readsUntil(WatchdogStep stopAt, WatchdogStep& step, KeepAliveFlag& flag) {
  int reads = 0;
  // Testing for the end step as well stops the loop when the watchdog finishes without reaching
  // `stopAt`.
  while (step != stopAt && step != WatchdogStep::end) {
    if (step == WatchdogStep::read) ++reads;
    step = nextWatchdogStep(step, flag);
  }
  return reads;
}

TEST(WatchdogSteps, EndAtTheSecondCheckWhenNothingPings) {
  KeepAliveFlag flag{true};
  WatchdogStep step = WatchdogStep::sleep;
  // The flag starts set, so the steps run sleep, read, clear, sleep, read, end: the first read
  // finds the initial value and the second finds it cleared.
  EXPECT_EQ(readsUntil(WatchdogStep::end, step, flag), 2);
  EXPECT_EQ(step, WatchdogStep::end);
  EXPECT_EQ(nextWatchdogStep(WatchdogStep::end, flag), WatchdogStep::end);
}

TEST(WatchdogSteps, APingWhileAsleepKeepsTheWatchGoing) {
  KeepAliveFlag flag{true};
  WatchdogStep step = WatchdogStep::sleep;
  for (int period = 0; period < 5; ++period) {
    step = nextWatchdogStep(step, flag);  // the sleep is over
    ASSERT_EQ(step, WatchdogStep::read);
    step = nextWatchdogStep(step, flag);
    ASSERT_EQ(step, WatchdogStep::clear);
    step = nextWatchdogStep(step, flag);
    ASSERT_EQ(step, WatchdogStep::sleep);
    EXPECT_FALSE(flag.load());
    // Set after the clear and before the next read, so the next round finds it set and goes on to
    // clear again instead of ending.
    flag.store(true);  // a keep-alive request during the next sleep
  }
}

TEST(WatchdogSteps, APingBetweenReadAndClearCountsForNothing) {
  KeepAliveFlag flag{true};
  WatchdogStep step = WatchdogStep::sleep;
  step = nextWatchdogStep(step, flag);
  step = nextWatchdogStep(step, flag);
  ASSERT_EQ(step, WatchdogStep::clear);  // read as set
  flag.store(true);                      // the request lands now
  step = nextWatchdogStep(step, flag);   // and the clear overwrites it
  EXPECT_FALSE(flag.load());
  // The lost ping buys no extra period: after the clear come one sleep and one read, which finds
  // the flag unset.
  EXPECT_EQ(readsUntil(WatchdogStep::end, step, flag), 1);
}

TEST(IdleWatchdog, ReturnsAfterTwoPeriodsWithoutPings) {
  const milliseconds period{200};
  KeepAliveFlag flag{true};
  const auto start = Clock::now();
  idleWatchdog(flag, period);
  const auto elapsed = Clock::now() - start;
  // With 200 ms periods, the check at 200 ms uses up the initial flag and the one at 400 ms ends
  // the watch, so the result must fall between 400 and 600 ms.
  EXPECT_GE(elapsed, 2 * period);
  EXPECT_LT(elapsed, 3 * period);  // not at the third check
}

TEST(IdleWatchdog, KeepsRunningWhilePingedMoreOftenThanThePeriod) {
  const milliseconds period{100};
  KeepAliveFlag flag{true};
  std::atomic<bool> pinging{true};
  std::thread pinger([&] {
    while (pinging.load()) {
      flag.store(true);
      // Five pings per period leave room for late wake-ups between a clear and the next read.
      std::this_thread::sleep_for(period / 5);
    }
  });
  auto watchdog = std::async(std::launch::async, [&] { idleWatchdog(flag, period); });
  const bool endedWhilePinged = watchdog.wait_for(10 * period) == std::future_status::ready;
  // The pings must stop before the test leaves this scope: destroying a joinable thread terminates
  // the program, and the future from std::async blocks in its destructor until the watchdog
  // returns.
  pinging.store(false);
  pinger.join();
  EXPECT_FALSE(endedWhilePinged);
  // Once the pings stop it ends within two periods (and some slack for a busy machine).
  EXPECT_EQ(watchdog.wait_for(2 * period + milliseconds(800)), std::future_status::ready);
}

TEST(LaunchBrowser, ReturnsWhileTheLauncherStillRuns) {
  support::LauncherStandIn launcher(kLauncherThatStays);
  const auto start = Clock::now();
  launchBrowser(kServerPort, "docs/setup.html");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  const std::vector<support::LauncherStart> starts = launcher.starts();
  ASSERT_EQ(starts.size(), 1u);
  // Shows that the quick return was not due to the launcher having already quit.
  EXPECT_TRUE(running(starts[0].pid));
}

// Moves this thread, and the threads it starts, into a network namespace of its own with its
// loopback up, so that port 4587 is this test's alone. False without the privilege.
bool enterOwnNetwork() {
  // Nothing here moves the thread back, so whatever runs later on it stays in the new namespace,
  // whose loopback starts out down.
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
  // Adds the up flag to those just read, so the others are kept; if the read failed, `up` is false
  // and nothing is written back.
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
  close(fd);
  return up;
}

TEST(ServeHelp, EndsTwoPeriodsAfterItsStartWhileTheLauncherStillRuns) {
  if (!enterOwnNetwork()) GTEST_SKIP() << "no network namespace of its own (needs root)";
  support::LauncherStandIn launcher(kLauncherThatStays);
  const milliseconds period{300};
  const auto start = Clock::now();
  // Blocks until the server ends. No request sets the keep-alive flag, so with 300 ms periods it
  // should return between 600 and 900 ms.
  serveHelp(
      "", [](const Request&) -> Response { return ResponseBuilder{}; }, period);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 2 * period);
  EXPECT_LT(elapsed, 3 * period);
  const std::vector<support::LauncherStart> starts = launcher.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(running(starts[0].pid));
}

}  // namespace
}  // namespace help

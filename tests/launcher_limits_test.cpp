// The descriptor limit the browser's launcher gets. Alone in its test program: the limit the
// process started with is read once per process, and this test has to set it first.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "platform/platform.h"
#include "support/descriptor_limit.h"
#include "support/launcher_stand_in.h"

namespace help {
namespace {

TEST(LauncherLimits, ALaunchAfterTheRaiseGetsTheLimitFromBeforeIt) {
  const rlim_t hard = support::lowerSoftDescriptorLimit(64);
  if (hard == 0) GTEST_SKIP() << "hard limit not above 64";
  platform::startSocketLayer();  // as the server thread does, here sure to come first

  support::LauncherStandIn launcher;
  platform::openUrl("http://127.0.0.1:4587/");
  const std::vector<support::LauncherStart> starts = launcher.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].softLimit, 64u);
  EXPECT_EQ(starts[0].hardLimit, hard);
  // This process keeps its raised limit.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);
}

}  // namespace
}  // namespace help

// The process's limit of open descriptors, set for tests of what raises it and what inherits it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace help::support {

// Sets the soft limit to `soft`, under the hard limit, which it returns; 0, changing nothing,
// when the hard limit is not above `soft`.
inline rlim_t lowerSoftDescriptorLimit(rlim_t soft) {
  rlimit limit{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= soft) return 0;
  limit.rlim_cur = soft;
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit.rlim_max;
}

}  // namespace help::support

/*
 * Checks the compute-once holder for the decoded site and the chain that decodes a content block.
 * Blocks are packed in memory, normally from a list of files and once from a hand-written archive,
 * and then go through decodeSiteBlock. Two tests release a group of threads together on one shared
 * OnceValue and count how often its function ran. The others compare repeated failures or damage a
 * good block and expect decoding to throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "site/decoded_site.h"
#include "tests/support/site_archives.h"
#include "tools/site_packer.h"

namespace help {
namespace {

// A whole block holding the given files, as the packer writes it.
std::string blockOf(const std::vector<packer::SiteFileBytes>& files) {
  return packer::contentBlockMagic() +
         packer::blockContent(packer::compressPayload(packer::encodeContentArchive(files)));
}

// A block whose archive is written by hand: an entry whose path is "/".
std::string blockWithRootEntry() {
  return packer::contentBlockMagic() +
         packer::blockContent(packer::compressPayload(test::archiveWithRootEntry()));
}

constexpr int kThreads = 16;

// Starts kThreads threads at the same moment; each calls `use` once.
template <typename Use>
void atOnce(Use use) {
  // The barrier holds each thread until all 16 have arrived, so the calls to `use` overlap instead
  // of trailing out in the order the threads were started.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      use();
    });
  }
  // The threads hold `start` and `use` by reference, so they must end before this function
  // returns.
  for (std::thread& thread : threads) thread.join();
}

TEST(DecodedSite, ManyFirstUsersShareOneComputation) {
  const std::string block = blockOf({{"index.html", "home"}, {"docs/a.txt", "a"}});
  std::atomic<int> runs = 0;
  OnceValue<SiteTree> site([&] {
    ++runs;
    // Slow enough that the other threads arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return decodeSiteBlock(block);
  });
  std::atomic<int> agreed = 0;
  std::atomic<const SiteTree*> seen = nullptr;
  atOnce([&] {
    const SiteTree& tree = site.get();
    const SiteTree* expected = nullptr;
    // One thread swaps null for the address of its tree. For the others the exchange fails and
    // loads the stored address into `expected`, so they count as agreeing only if they were given
    // the same object.
    if (seen.compare_exchange_strong(expected, &tree) || expected == &tree) ++agreed;
    const LookupResult file = lookupInTree(tree, {U"docs", U"a.txt"});
    EXPECT_TRUE(std::holds_alternative<SiteFile>(file));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(agreed, kThreads);
  site.get();
  EXPECT_EQ(runs, 1);
}

TEST(DecodedSite, FailureIsRememberedAndNeverRetried) {
  std::atomic<int> runs = 0;
  OnceValue<SiteTree> site([&] {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return decodeSiteBlock(blockWithRootEntry());
  });
  std::atomic<int> failures = 0;
  atOnce([&] {
    try {
      site.get();
    } catch (const std::runtime_error&) {
      ++failures;
    }
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(failures, kThreads);
  for (int i = 0; i < 3; ++i) EXPECT_THROW(site.get(), std::runtime_error);
  EXPECT_EQ(runs, 1);
}

TEST(DecodedSite, LaterUsersGetTheSameFailure) {
  OnceValue<int> value([]() -> int { throw std::runtime_error("the first outcome"); });
  std::exception_ptr first;
  std::exception_ptr second;
  try {
    value.get();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    value.get();
  } catch (...) {
    second = std::current_exception();
  }
  // Two exception_ptrs are equal when they refer to the same exception object, so a fresh throw
  // with the same message would not pass.
  EXPECT_EQ(first, second);
}

TEST(DecodedSite, EachStageOfTheChainCanFail) {
  const std::string good = blockOf({{"index.html", "home"}});
  EXPECT_FALSE(decodeSiteBlock(good).empty());

  std::string corrupted = good;
  // This edit and the next overwrite the same twenty bytes from offset 4, first with spaces and
  // then with zero digits. Each starts from its own copy of the good block, so one change cannot
  // hide the other.
  corrupted.replace(4, 20, std::string(20, ' '));
  EXPECT_THROW(decodeSiteBlock(corrupted), std::runtime_error);

  std::string emptyPayload = good;
  emptyPayload.replace(4, 20, std::string(20, '0'));
  EXPECT_THROW(decodeSiteBlock(emptyPayload), std::runtime_error);

  EXPECT_THROW(decodeSiteBlock(packContentBlock()), std::runtime_error);  // as built
  EXPECT_THROW(decodeSiteBlock(blockWithRootEntry()), std::runtime_error);
}

}  // namespace
}  // namespace help

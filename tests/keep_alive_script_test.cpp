/*
 * Checks the stage that inserts a script into a streamed body, after the first head tag or at the
 * end when there is none. A table gives input feeds and the exact output feeds, chunk boundaries
 * and empty chunks included; runInjector plays its rows into a recording sink, which in one test
 * stops after every possible number of feeds. A property test cuts random bodies into random
 * chunks and compares the joined output with expectedBody, a plain string insertion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "server/body_pipeline.h"
#include "server/keep_alive_script.h"
#include "support/recording_sink.h"

namespace help {
namespace {

using testing::chunkOf;
using testing::recordingSink;
using testing::SinkBehaviour;
using Feeds = std::vector<std::vector<std::string>>;

// Stands for kKeepAliveScript in the expected feeds below.
const std::string S = "<SCRIPT>";

std::vector<std::string> expand(std::vector<std::string> feed) {
  for (std::string& chunk : feed) {
    if (chunk == S) chunk = std::string(kKeepAliveScript);
  }
  return feed;
}

Feeds asStrings(const testing::SinkLog<Chunk>& log) {
  Feeds out;
  for (const auto& feed : log.feeds) {
    out.emplace_back();
    for (const Chunk& chunk : feed) out.back().emplace_back(chunk.bytes());
  }
  return out;
}

struct InjectorRun {
  Feeds out;
  std::vector<std::size_t> taken;  // per input feed
  // Read between the last feed and finish, so it tells whether feeding alone made the stage notice
  // a stop.
  bool doneBeforeEnd = false;
  bool done = false;
};

// Feeds the stage the given feeds (stopping once it is done), then the end of input.
InjectorRun runInjector(const Feeds& in, SinkBehaviour behaviour = {}) {
  auto downstream = recordingSink<Chunk>(behaviour);
  auto stage = injectKeepAliveScript();
  InjectorRun run;
  for (const auto& feed : in) {
    std::vector<Chunk> chunks;
    for (const std::string& bytes : feed) chunks.push_back(chunkOf(bytes));
    // Called for each input feed even after the stage is done, so taken keeps one entry per feed;
    // a done stage is expected to take 0 chunks.
    run.taken.push_back(stage->feed(chunks, *downstream.sink));
  }
  run.doneBeforeEnd = stage->done();
  stage->finish(*downstream.sink);
  run.done = stage->done();
  run.out = asStrings(*downstream.log);
  return run;
}

struct InjectorCase {
  const char* name;
  Feeds in;
  Feeds out;
  // Only for the cases where the downstream stops: after how many feeds, and how many chunks
  // of each input feed the stage took.
  std::optional<std::size_t> stopAfter = std::nullopt;
  std::vector<std::size_t> taken = {};
  bool doneBeforeEnd = true;
};

// Until the script is in, an expected feed starts with the bytes held back as a possible tag
// start, or "" when none are held. For "x<h" then "ead>" the stage first feeds "" and "x" and
// keeps "<h"; the next chunk completes the tag and gives "<h", "ead>", the script and an empty
// rest.
const std::vector<InjectorCase>& injectorCases() {
  // Before the tag, an empty chunk makes no output feed; after it, each chunk becomes a feed of
  // its own, empty or not. While still searching, the stage notices a stopped downstream only when
  // it next has something to feed: in the row taking 4 chunks, "<h" and "ea" are absorbed, "zz"
  // breaks the match and still counts as taken, and "more" is left.
  static const std::vector<InjectorCase> cases = {
      {"empty body", {}, {{"", S}}},
      {"no tag", {{"abc"}}, {{"", "abc"}, {"", S}}},
      {"tag inside the first chunk", {{"x<head>y"}}, {{"", "x", "<head>", S, "y"}}},
      {"chunk starting with the tag completes the pending tag",
       {{"<head>y"}},
       {{"", "<head>", S, "y"}}},
      {"tag split in two", {{"<he"}, {"ad>x"}}, {{"<he", "ad>", S, "x"}}},
      {"tag split in three", {{"<h"}, {"ea"}, {"d>"}}, {{"<hea", "d>", S, ""}}},
      {"held bytes at the end of a chunk", {{"x<h"}, {"ead>"}}, {{"", "x"}, {"<h", "ead>", S, ""}}},
      {"held bytes broken off by a whole tag",
       {{"<he"}, {"<head>x"}},
       {{"<he", "", "<head>", S, "x"}}},
      {"held bytes broken off", {{"<he"}, {"llo"}}, {{"<he", "llo"}, {"", S}}},
      {"held bytes broken off by a new start", {{"<h"}, {"<"}}, {{"<h", ""}, {"<", S}}},
      {"body ending in a partial tag", {{"ab<he"}}, {{"", "ab"}, {"<he", S}}},
      {"last chunk ending with the tag",
       {{"ab"}, {"cd<head>"}},
       {{"", "ab"}, {"", "cd", "<head>", S, ""}}},
      {"other spellings do not match",
       {{"<HEAD><Head>"}, {"<head lang=x>"}},
       {{"", "<HEAD><Head>"}, {"", "<head lang=x>"}, {"", S}}},
      {"a tag inside a comment counts", {{"<!--<head>-->"}}, {{"", "<!--", "<head>", S, "-->"}}},
      {"a second tag passes unchanged",
       {{"a<head>b<head>c"}, {"<head>"}},
       {{"", "a", "<head>", S, "b<head>c"}, {"<head>"}}},
      {"one feed of several chunks", {{"<h", "ead>", "rest"}}, {{"<h", "ead>", S, ""}, {"rest"}}},
      {"empty chunks and empty feeds",
       {{}, {""}, {"a"}, {}, {"", "<head>"}, {}, {""}, {"", "b"}},
       {{"", "a"}, {"", "<head>", S, ""}, {""}, {""}, {"b"}}},
      {"downstream done right after the script feed",
       {{"<head>", "a", "b"}, {"c"}},
       {{"", "<head>", S, ""}},
       1,
       {1, 0}},
      {"downstream done when a tag completes the pending one",
       {{"abc"}, {"<head>", "more"}},
       {{"", "abc"}},
       1,
       {1, 1}},
      {"downstream done when a chunk holding the tag arrives",
       {{"abc"}, {"x<head>y", "more"}},
       {{"", "abc"}},
       1,
       {1, 1}},
      {"downstream stops during a search feed, later chunks absorbed until one would feed",
       {{"abc", "<h", "ea", "zz", "more"}},
       {{"", "abc"}},
       1,
       {4}},
      {"downstream stopped before the end of input of a body without a tag",
       {{"abc"}},
       {{"", "abc"}},
       1,
       {1},
       false},
      {"downstream stops while passing through",
       {{"<head>"}, {"a", "b", "c"}},
       {{"", "<head>", S, ""}, {"a"}},
       2,
       {1, 1}},
      {"downstream not accepting from the start", {{"a<head>", "b"}}, {}, 0, {1}},
  };
  return cases;
}

TEST(KeepAliveScript, IsTheExactScript) {
  EXPECT_EQ(kKeepAliveScript.size(), 189u);
  EXPECT_EQ(kKeepAliveScript.substr(0, 8), "<script>");
  EXPECT_NE(kKeepAliveScript.find("x.open(\"GET\",\"/_ping\",false);"), std::string_view::npos);
  EXPECT_TRUE(kKeepAliveScript.ends_with("},60000)</script>"));
  EXPECT_EQ(kKeepAliveScript.find('\n'), std::string_view::npos);
  // The table spells the tag out, so its expected feeds hold only for this value.
  EXPECT_EQ(kHeadTag, "<head>");
}

TEST(KeepAliveScript, FindsTheLongestPartialTagAtTheEnd) {
  EXPECT_EQ(findPartialTagSuffix(""), 0u);
  EXPECT_EQ(findPartialTagSuffix("abc"), 0u);
  EXPECT_EQ(findPartialTagSuffix("ab<"), 1u);
  EXPECT_EQ(findPartialTagSuffix("<hea"), 4u);
  EXPECT_EQ(findPartialTagSuffix("x<head"), 5u);
  // A whole tag at the end counts too, with its full length.
  EXPECT_EQ(findPartialTagSuffix("x<head>"), 6u);
  // The first five bytes match but do not reach the end, so only the last "<" can start a tag.
  EXPECT_EQ(findPartialTagSuffix("<head<"), 1u);
  EXPECT_EQ(findPartialTagSuffix("<HEA"), 0u);
}

TEST(KeepAliveScriptInjector, FeedsAsTheTableSays) {
  for (const InjectorCase& c : injectorCases()) {
    SCOPED_TRACE(c.name);
    SinkBehaviour behaviour;
    behaviour.stopAfterFeeds = c.stopAfter;
    for (SinkState stopAs : {SinkState::done, SinkState::failed}) {
      behaviour.stopAs = stopAs;
      InjectorRun run = runInjector(c.in, behaviour);
      Feeds expected;
      for (const auto& feed : c.out) expected.push_back(expand(feed));
      EXPECT_EQ(run.out, expected);
      EXPECT_TRUE(run.done);
      if (c.stopAfter) {
        EXPECT_EQ(run.taken, c.taken);
        EXPECT_EQ(run.doneBeforeEnd, c.doneBeforeEnd);
      } else {
        for (std::size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(run.taken[i], c.in[i].size());
      }
      // Without a stop the stop state has no effect, so one pass is enough.
      if (!c.stopAfter) break;
    }
  }
}

// Whatever point the downstream stops at (done or failed), the stage feeds it nothing more,
// ends by the end of input at the latest, and the composition reports the downstream's state.
TEST(KeepAliveScriptInjector, StopsWhereverTheDownstreamStops) {
  for (const InjectorCase& c : injectorCases()) {
    // These rows list output already cut short by their own stop, so they cannot serve as the full
    // sequence.
    if (c.stopAfter) continue;
    SCOPED_TRACE(c.name);
    // Stopping after one feed more than the body needs means never stopping.
    for (std::size_t stop = 0; stop <= c.out.size() + 1; ++stop) {
      for (SinkState stopAs : {SinkState::done, SinkState::failed}) {
        SCOPED_TRACE(stop);
        SinkBehaviour behaviour{stop, stopAs};
        InjectorRun run = runInjector(c.in, behaviour);
        Feeds expected;
        // The feeds up to the stop must match the unstopped run: with stop 1 just the first
        // remains, with 0 none.
        for (std::size_t i = 0; i < std::min(stop, c.out.size()); ++i) {
          expected.push_back(expand(c.out[i]));
        }
        EXPECT_EQ(run.out, expected);
        EXPECT_TRUE(run.done);

        // The composition gets a new sink, as runInjector keeps its own to itself. The log stays
        // reachable through downstream after the sink is moved away.
        auto downstream = recordingSink<Chunk>(behaviour);
        auto composed = attachStage(injectKeepAliveScript(), std::move(downstream.sink));
        for (const auto& feed : c.in) {
          std::vector<Chunk> chunks;
          for (const std::string& bytes : feed) chunks.push_back(chunkOf(bytes));
          composed->feed(chunks);
        }
        composed->finish();
        // Stopping on the very last feed still counts: the downstream has ended by itself and must
        // not be finished as well.
        const bool stopped = stop <= c.out.size();
        EXPECT_EQ(composed->state(), stopped ? stopAs : SinkState::done);
        EXPECT_EQ(downstream.log->finished(), !stopped);
      }
    }
  }
}

// The body with the script inserted once: after the first tag, or at the end.
std::string expectedBody(const std::string& body) {
  const std::size_t at = body.find(kHeadTag);
  if (at == std::string::npos) return body + std::string(kKeepAliveScript);
  std::string out = body;
  // For "a<head>b" the tag is at 1, so the script goes in at 1 + 6 = 7. Later tags are left alone.
  out.insert(at + kHeadTag.size(), kKeepAliveScript);
  return out;
}

// Compares addresses, not contents, so an equal copy of the bytes held elsewhere does not pass.
bool lies(const Chunk& chunk, std::string_view within) {
  return chunk.data() >= within.data() &&
         chunk.data() + chunk.size() <= within.data() + within.size();
}

TEST(KeepAliveScriptInjector, InsertsOnceWhateverTheChunkingProperty) {
  // Whole tags, pieces that can join into one, and near misses that must not match. Listing the
  // whole tag twice doubles its chance of being drawn.
  const std::vector<std::string> tokens = {"<head>", "<head>", "<hea",   "<he",    "<h",
                                           "<",      "head>",  "ead>",   "d>",     ">",
                                           "a",      "xyz",    "<HEAD>", "<head ", "\n"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int tokenCount = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < tokenCount; ++i) {
      body += tokens[std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(random)];
    }
    // Random chunks (empty ones included), grouped into random feeds (empty ones included).
    std::vector<std::vector<Chunk>> feeds;
    std::vector<Chunk> inputs;
    std::size_t offset = 0;
    feeds.emplace_back();
    // Once the body is used up, a one in four draw still adds an empty chunk, so even an empty
    // body can come with chunks.
    while (offset < body.size() || std::uniform_int_distribution<int>(0, 3)(random) == 0) {
      const std::size_t length = std::min<std::size_t>(
          body.size() - offset, std::uniform_int_distribution<std::size_t>(0, 8)(random));
      inputs.push_back(chunkOf(body.substr(offset, length)));
      // inputs keeps every chunk for the address check at the end of the round, which needs the
      // one in feeds to point at the same bytes.
      feeds.back().push_back(inputs.back());
      offset += length;
      if (std::uniform_int_distribution<int>(0, 2)(random) == 0) feeds.emplace_back();
    }
    SCOPED_TRACE(body);

    auto downstream = recordingSink<Chunk>();
    auto stage = injectKeepAliveScript();
    std::size_t fedBytes = 0;
    for (const auto& feed : feeds) {
      ASSERT_EQ(stage->feed(feed, *downstream.sink), feed.size());
      for (const Chunk& chunk : feed) fedBytes += chunk.size();
      std::size_t passedBytes = testing::joinedBytes(*downstream.log).size();
      std::size_t scripts = 0;
      for (const auto& out : downstream.log->feeds)
        for (const Chunk& chunk : out) scripts += chunk.bytes() == kKeepAliveScript;
      // At most five bytes may be held back, the length of the tag without its last character.
      // After "ab<he" the stage may have passed only "ab", and 5 <= 2 + 5 holds.
      ASSERT_LE(fedBytes, passedBytes - scripts * kKeepAliveScript.size() + 5);
    }
    stage->finish(*downstream.sink);
    EXPECT_TRUE(stage->done());
    EXPECT_EQ(testing::joinedBytes(*downstream.log), expectedBody(body));
    for (const auto& out : downstream.log->feeds) {
      for (const Chunk& chunk : out) {
        // Each chunk passed on must point into an input chunk, the tag constant or the script
        // constant, so copied bytes fail here even when the joined text is right.
        const bool fromInput = std::any_of(
            inputs.begin(), inputs.end(), [&](const Chunk& in) { return lies(chunk, in.bytes()); });
        EXPECT_TRUE(fromInput || lies(chunk, kHeadTag) || lies(chunk, kKeepAliveScript));
      }
    }
  }
}

}  // namespace
}  // namespace help

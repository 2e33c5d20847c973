// The keep-alive script injector against a plain reference: for any body, cut into any chunks
// and grouped into any feeds, the bytes that reach the downstream are the body with the script
// inserted once, right after the first "<head>", or at the end when there is none. Checked on
// the stage alone (with a downstream that may stop early) and inside the assembled HTML body
// pipeline (builder pieces to bytes, the injector, bytes back to builder pieces).
//
// Input: a mode byte, a stop byte, a four-byte cut seed, then the body.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/body_pipeline.h"
#include "server/keep_alive_script.h"

namespace help::fuzz {
namespace {

std::string reference(std::string_view body) {
  std::string expected(body);
  const std::size_t at = expected.find(kHeadTag);
  const std::size_t insertAt = at == std::string::npos ? expected.size() : at + kHeadTag.size();
  expected.insert(insertAt, kKeepAliveScript);
  return expected;
}

// The bytes that the stage may hand on without copying: its input chunks and the constants.
class Origins {
 public:
  void add(std::string_view bytes) {
    if (!bytes.empty()) ranges_[bytes.data()] = bytes.data() + bytes.size();
  }
  bool holds(std::string_view bytes) const {
    if (bytes.empty()) return true;
    auto it = ranges_.upper_bound(bytes.data());
    if (it == ranges_.begin()) return false;
    --it;
    return std::less_equal<const char*>()(bytes.data() + bytes.size(), it->second);
  }

 private:
  std::map<const char*, const char*, std::less<const char*>> ranges_;
};

void injectorAlone(std::string_view body, std::uint8_t stop, std::uint32_t seed) {
  const bool stops = (stop & 1) != 0;
  const std::size_t stopAfter = stops ? (stop >> 2) % 16 : std::numeric_limits<std::size_t>::max();
  KeepingSink<Chunk>::Log log;
  SinkPtr<Chunk> sink =
      attachStage(injectKeepAliveScript(),
                  SinkPtr<Chunk>(new KeepingSink<Chunk>(log, stopAfter, (stop & 2) != 0)));
  Origins origins;
  origins.add(kHeadTag);
  origins.add(kKeepAliveScript);

  Splitter splitter(seed);
  // Kept to the end, so that no input chunk is freed and its address taken by another.
  const std::vector<std::vector<Chunk>> feeds = splitter.feeds(body);
  std::size_t fed = 0;
  for (const std::vector<Chunk>& feed : feeds) {
    if (!sink->accepting()) break;
    for (const Chunk& chunk : feed) origins.add(chunk.bytes());
    const std::size_t taken = sink->feed(feed);
    check(taken <= feed.size(), "took more chunks than were fed");
    check(taken == feed.size() || !sink->accepting(), "left chunks while still accepting");
    for (std::size_t i = 0; i < taken; ++i) fed += feed[i].size();
    if (sink->accepting()) {
      // At most 5 bytes wait in the stage; the script adds 189 at most once.
      const std::size_t emitted = log.joined().size();
      check(emitted + 5 >= fed, "held back more than 5 bytes");
      check(emitted <= fed + kKeepAliveScript.size(), "emitted more than the body and script");
    }
  }
  if (sink->accepting()) sink->finish();
  check(!sink->accepting(), "still accepting after the end of input");

  for (const auto& feed : log.feeds)
    for (const Chunk& chunk : feed) check(origins.holds(chunk.bytes()), "emitted copied bytes");

  const std::string expected = reference(body);
  const std::string got = log.joined();
  if (!stops) {
    check(got == expected, "output differs from the body with the script inserted once");
    check(log.finished, "the downstream never got the end of input");
    check(sink->state() == SinkState::done, "a full body did not end done");
  } else {
    check(expected.starts_with(got), "output is not a beginning of the expected body");
    check(!log.finished || got == expected, "finished early downstream with a partial body");
  }
}

// A builder per feed, its pieces cut from the body; now and then a piece is stretched beyond
// the copy size so that it travels as an insert piece.
void assembledPipeline(std::string_view input, std::uint32_t seed) {
  Splitter splitter(seed);
  std::string body;
  std::vector<ByteBuilder> builders;
  for (const std::vector<Chunk>& feed : splitter.feeds(input)) {
    ByteBuilder builder;
    for (const Chunk& chunk : feed) {
      std::string piece(chunk.bytes());
      if (!piece.empty() && splitter.next() % 16 == 0) {
        while (piece.size() <= kMaxCopySize) piece += piece;
      }
      body += piece;
      builder.append(Chunk(std::move(piece)));
    }
    builders.push_back(std::move(builder));
  }

  KeepingSink<ByteBuilder>::Log log;
  SinkPtr<ByteBuilder> server(
      new KeepingSink<ByteBuilder>(log, std::numeric_limits<std::size_t>::max(), false));
  SinkPtr<ByteBuilder> sink = attachStage(
      builderToBytes(),
      attachStage(injectKeepAliveScript(), attachStage(bytesToBuilder(), std::move(server))));
  for (const ByteBuilder& builder : builders) {
    check(sink->feed(std::span<const ByteBuilder>(&builder, 1)) == 1, "a builder was refused");
  }
  sink->finish();
  check(sink->state() == SinkState::done, "the pipeline did not end done");
  check(log.finished, "the server's sink never got the end of input");
  check(log.joined() == reference(body), "the pipeline's output differs from the reference");
  for (const auto& feed : log.feeds) {
    for (const ByteBuilder& builder : feed) {
      check(builder.pieces().size() == 1, "a chunk became more than one piece");
    }
  }
}

}  // namespace
}  // namespace help::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  help::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  const std::uint8_t stop = input.byte();
  const std::uint32_t seed = input.word();
  if (mode % 4 == 0) {
    help::fuzz::assembledPipeline(input.rest(), seed);
  } else {
    help::fuzz::injectorAlone(input.rest(), stop, seed);
  }
  return 0;
}

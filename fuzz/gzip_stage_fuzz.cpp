// The gzip inflation stage on arbitrary bytes, cut into arbitrary chunks and feeds: it either
// fails cleanly with its own error, or hands on exactly what zlib inflates from the same bytes
// in one go, in full 32,760-byte chunks and one last remainder. A second mode compresses the
// body first, so that whole streams (and bytes after their trailer) are covered too.
//
// Input: a mode byte, a four-byte cut seed, then the body.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/body_pipeline.h"

namespace help::fuzz {
namespace {

// What the stage must produce from `input`: zlib's inflation of all of it at once, or nothing
// when zlib finds an error. `ended` tells whether the gzip stream was complete.
struct Inflated {
  std::optional<std::string> bytes;
  bool ended = false;
};

Inflated referenceInflate(std::string_view input) {
  z_stream stream{};
  check(inflateInit2(&stream, kGzipWindowBits) == Z_OK, "reference inflater");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  Inflated result;
  std::string out;
  int code = Z_OK;
  while (stream.avail_in > 0) {
    char buffer[65536];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (code == Z_STREAM_END) {
      result.ended = true;
      break;
    }
    if (code < 0 && code != Z_BUF_ERROR) break;
    // No progress possible with output room left: the input is used up (or needs a dictionary).
    if (stream.avail_out > 0) break;
  }
  inflateEnd(&stream);
  if (code >= 0 || code == Z_BUF_ERROR) result.bytes = std::move(out);
  return result;
}

enum class Outcome { inflated, dataError, truncated };

struct StageRun {
  Outcome outcome = Outcome::inflated;
  KeepingSink<Chunk>::Log log;
};

StageRun runStage(std::string_view input, std::uint32_t seed) {
  StageRun run;
  SinkPtr<Chunk> sink =
      attachStage(inflateGzipBody(), SinkPtr<Chunk>(new KeepingSink<Chunk>(
                                         run.log, std::numeric_limits<std::size_t>::max(), false)));
  Splitter splitter(seed);
  try {
    for (const std::vector<Chunk>& feed : splitter.feeds(input)) {
      check(sink->feed(feed) == feed.size(), "the stage refused input while its sink accepts");
    }
    sink->finish();
  } catch (const GzipInflateError& error) {
    check(error.code() == Z_DATA_ERROR || error.code() == Z_STREAM_ERROR ||
              error.code() == Z_MEM_ERROR,
          "failed with a result code that is no error");
    check(sink->state() == SinkState::failed, "a failed stage's sink does not say so");
    run.outcome = Outcome::dataError;
    return run;
  } catch (const TruncatedGzipError&) {
    check(sink->state() == SinkState::failed, "a failed stage's sink does not say so");
    run.outcome = Outcome::truncated;
    return run;
  }
  check(sink->state() == SinkState::done, "the stage did not end done");
  check(run.log.finished, "the inner sink never got the end of input");
  return run;
}

void checkAgainstReference(std::string_view input, std::uint32_t seed) {
  const Inflated expected = referenceInflate(input);
  const StageRun run = runStage(input, seed);
  if (!expected.bytes) {
    check(run.outcome == Outcome::dataError, "bad data was not refused");
    return;
  }
  if (!input.empty() && !expected.ended) {
    check(run.outcome == Outcome::truncated, "a stream cut short passed as whole");
    return;
  }
  check(run.outcome == Outcome::inflated, "a good stream was refused");
  check(run.log.joined() == *expected.bytes, "inflated bytes differ from zlib's");
  // Full chunks as the buffer fills, then one remainder (possibly empty) at the end.
  std::vector<std::size_t> sizes;
  for (const auto& feed : run.log.feeds)
    for (const Chunk& chunk : feed) sizes.push_back(chunk.size());
  check(!sizes.empty() && sizes.back() < kInflateChunkSize, "no remainder at the end");
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    check(sizes[i] == kInflateChunkSize, "a chunk before the last is not full");
  }
}

}  // namespace
}  // namespace help::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  help::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  const std::uint32_t seed = input.word();
  const std::string_view body = input.rest();
  if (mode % 2 == 0) {
    help::fuzz::checkAgainstReference(body, seed);
    return 0;
  }
  // A whole stream of the body, sometimes with bytes after its trailer.
  std::string stream = help::fuzz::gzipOf(body, (mode >> 1) % 10);
  if ((mode & 0x20) != 0) stream += body.substr(0, body.size() / 2);
  const help::fuzz::StageRun run = help::fuzz::runStage(stream, seed);
  help::fuzz::check(run.outcome == help::fuzz::Outcome::inflated, "a whole stream was refused");
  help::fuzz::check(run.log.joined() == body, "a whole stream did not inflate to its body");
  return 0;
}

/*
 * Pins down how the body stages cut, hold back and forward data on its way to an inner sink. Each
 * test joins a stage to a recording sink with attachStage, feeds it, usually calls finish(), and
 * then reads the log of what arrived and when the end came. Chunk boundaries are checked as well
 * as bytes, so a change of buffer size or flush timing fails here even if the content stays right.
 * The helpers supply gzip data, page text and builders with known piece sizes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "server/body_pipeline.h"
#include "support/recording_sink.h"

namespace help {
namespace {

using testing::chunkOf;
using testing::chunkSizes;
using testing::joinedBytes;
using testing::recordingSink;
using testing::SinkBehaviour;
using Sizes = std::vector<std::vector<std::size_t>>;

// Compresses in a single deflate call, which works because the output buffer is sized for the
// worst case beforehand.
std::string gzipOf(const std::string& bytes) {
  z_stream stream{};
  // Window bits of 31 mean the largest window (15) plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out has to be read before deflateEnd releases the stream; the resize cuts off the unused
  // part of the worst-case buffer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Page-like text that compresses well but not to nothing.
std::string htmlText(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "<p id=\"p" + std::to_string(line) + "\">Line " + std::to_string(line * 7919 % 1000) +
            " of the help page.</p>\n";
  }
  // Cuts the last line short so that the length is exact; the tests compute remainders from it.
  text.resize(size);
  return text;
}

// Each piece gets its own letter, "a" for the first, "b" for the second, so a lost or swapped
// piece shows up in the joined bytes.
ByteBuilder builderOf(const std::vector<std::size_t>& pieceSizes) {
  ByteBuilder builder;
  char fill = 'a';
  for (std::size_t size : pieceSizes) builder.append(chunkOf(std::string(size, fill++)));
  return builder;
}

// --- attachStage ---

TEST(AttachStage, GivesTheEndOfInputAfterTheStageRemainder) {
  auto inner = recordingSink<Chunk>();
  // The sink moves into the pipeline, but the log stays reachable through inner.log.
  auto sink = attachStage(builderToBytes(), std::move(inner.sink));
  const ByteBuilder body = builderOf({5000});
  EXPECT_EQ(sink->feed(std::span(&body, 1)), 1u);
  // 5000 bytes fit in the stage's buffer, so they are held until finish() flushes them.
  EXPECT_TRUE(inner.log->feeds.empty());
  EXPECT_TRUE(sink->accepting());
  sink->finish();
  EXPECT_EQ(chunkSizes(*inner.log), (Sizes{{5000}}));
  // The end must follow the flushed remainder: a count of 0 would mean that the inner sink was
  // closed before its data came.
  EXPECT_EQ(inner.log->finishedAfterFeeds, 1u);
  EXPECT_EQ(sink->state(), SinkState::done);
}

TEST(AttachStage, TakesTheInnerSinksOutcome) {
  for (bool result : {true, false}) {
    SinkBehaviour behaviour;
    behaviour.result = result;
    auto inner = recordingSink<Chunk>(behaviour);
    // Stages nest from the outside in: chunks become builders, then chunks again, before the
    // innermost sink, whose result has to travel back through both layers.
    auto sink = attachStage(bytesToBuilder(), attachStage(builderToBytes(), std::move(inner.sink)));
    sink->finish();
    EXPECT_EQ(sink->state(), SinkState::done);
    EXPECT_EQ(sink->result(), result);
  }
  // An inner sink that fails: the composed sink fails with its error and forwards no more.
  auto inner = recordingSink<Chunk>({1, SinkState::failed});
  auto sink = attachStage(builderToBytes(), std::move(inner.sink));
  // Each 20000-byte piece is long enough to be forwarded at once, so each builder that is read
  // leads to an emission.
  const std::vector<ByteBuilder> pieces = {builderOf({20000}), builderOf({20000}),
                                           builderOf({20000})};
  sink->feed(std::span(pieces).first(1));
  EXPECT_TRUE(sink->accepting());  // the stage notices at its next emission
  // The second builder is read and its emission meets the failed sink, so the third stays unread:
  // 1 of the 2 offered.
  EXPECT_EQ(sink->feed(std::span(pieces).subspan(1)), 1u);
  EXPECT_EQ(sink->state(), SinkState::failed);
  EXPECT_THROW(std::rethrow_exception(sink->failure()), testing::DownstreamFailure);
  // After a failure feed() takes nothing, and the finish() below must not reach the inner sink.
  EXPECT_EQ(sink->feed(pieces), 0u);
  sink->finish();
  EXPECT_EQ(inner.log->feeds.size(), 1u);
  EXPECT_FALSE(inner.log->finished());
}

// The inner sink does receive the end but goes on accepting, which breaks the sink contract.
// finish() does not throw here; the error is kept and read through failure().
TEST(AttachStage, FailsWhenTheInnerSinkStillAcceptsAfterItsEnd) {
  SinkBehaviour behaviour;
  behaviour.acceptsAfterEnd = true;
  auto inner = recordingSink<Chunk>(behaviour);
  auto sink = attachStage(builderToBytes(), std::move(inner.sink));
  sink->finish();
  EXPECT_TRUE(inner.log->finished());
  EXPECT_EQ(sink->state(), SinkState::failed);
  EXPECT_THROW(std::rethrow_exception(sink->failure()), UnfinishedSinkError);
}

// Unlike an inner sink's failure, the stage's own error is thrown straight out of feed(). The
// state still becomes failed, and the inner sink gets neither data nor an end.
TEST(AttachStage, FailsWithTheStagesOwnFailure) {
  auto inner = recordingSink<Chunk>();
  auto sink = attachStage(inflateGzipBody(), std::move(inner.sink));
  const Chunk plain = chunkOf("<html><head>");
  EXPECT_THROW(sink->feed(std::span(&plain, 1)), GzipInflateError);
  EXPECT_EQ(sink->state(), SinkState::failed);
  EXPECT_EQ(sink->feed(std::span(&plain, 1)), 0u);
  sink->finish();
  EXPECT_TRUE(inner.log->feeds.empty());
  EXPECT_FALSE(inner.log->finished());
}

// --- builderToBytes ---

struct BuilderCase {
  const char* name;
  std::vector<std::vector<std::size_t>> feeds;  // piece sizes of one builder per feed
  // In both lists an outer element is one feed to the inner sink and its numbers are the chunk
  // sizes in that feed; whileFed is checked before finish(), atEnd lists what finish() adds.
  Sizes whileFed;
  Sizes atEnd;
};

TEST(BuilderToBytes, ChunkSizes) {
  const std::vector<std::size_t> tenCopies(10, 4096);
  // Short pieces gather in a buffer of 32760 bytes, while long ones first push out what is
  // buffered and then follow in the same feed. Ten pieces of 4096 make 40960, so 32760 leave and
  // 8200 remain. Four of 8000 plus 760 fill the buffer exactly, and it still waits until another
  // piece or the end arrives.
  const std::vector<BuilderCase> cases = {
      {"one short string waits for the end", {{5000}}, {}, {{5000}}},
      {"one long string leaves at once", {{20000}}, {{20000}}, {}},
      {"ten copy pieces in one builder", {tenCopies}, {{32760}}, {{8200}}},
      {"a short string before a long one", {{100, 10000}}, {{100, 10000}}, {}},
      {"an empty builder", {{}}, {}, {}},
      {"empty pieces", {{0, 0}, {0}}, {}, {}},
      {"a buffer filled exactly waits", {{8000, 8000, 8000, 8000, 760}}, {}, {{32760}}},
      {"a long string after a full buffer",
       {{8000, 8000, 8000, 8000, 760, 9000, 1}},
       {{32760, 9000}},
       {{1}}},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = recordingSink<Chunk>();
    auto sink = attachStage(builderToBytes(), std::move(inner.sink));
    std::string expectedBytes;
    for (const auto& pieceSizes : c.feeds) {
      const ByteBuilder builder = builderOf(pieceSizes);
      expectedBytes += builder.joined();
      sink->feed(std::span(&builder, 1));
    }
    EXPECT_EQ(chunkSizes(*inner.log), c.whileFed);
    sink->finish();
    // The log keeps growing across finish(), so the final expectation is both lists joined.
    Sizes all = c.whileFed;
    all.insert(all.end(), c.atEnd.begin(), c.atEnd.end());
    EXPECT_EQ(chunkSizes(*inner.log), all);
    EXPECT_EQ(joinedBytes(*inner.log), expectedBytes);
    EXPECT_EQ(inner.log->finishedAfterFeeds, all.size());
  }
}

TEST(BuilderToBytes, TenFeedsOfOneCopyPieceEmitDuringTheEighth) {
  auto inner = recordingSink<Chunk>();
  auto sink = attachStage(builderToBytes(), std::move(inner.sink));
  for (int piece = 1; piece <= 10; ++piece) {
    const ByteBuilder builder = builderOf({4096});
    sink->feed(std::span(&builder, 1));
    // Seven pieces make 28672 bytes and fit; the eighth would make 32768, 8 more than the buffer
    // holds, so the full buffer leaves and those 8 bytes start the next one.
    EXPECT_EQ(inner.log->feeds.size(), piece < 8 ? 0u : 1u) << piece;
  }
  sink->finish();
  EXPECT_EQ(chunkSizes(*inner.log), (Sizes{{32760}, {8200}}));
}

TEST(BuilderToBytes, PassesInsertPiecesUncopied) {
  auto inner = recordingSink<Chunk>();
  auto sink = attachStage(builderToBytes(), std::move(inner.sink));
  const ByteBuilder builder = builderOf({100, 10000});
  sink->feed(std::span(&builder, 1));
  ASSERT_EQ(inner.log->feeds.size(), 1u);
  // Index 0 is the flushed buffer with the 100 short bytes; index 1 is the long piece, whose equal
  // address proves that it was shared.
  EXPECT_EQ(inner.log->feeds[0][1].data(), builder.pieces()[1].data());
}

// --- inflateGzipBody ---

struct Inflated {
  Sizes sizes;
  std::string bytes;
  bool finished = false;
};

// Feeds `input` split at the given offsets, one chunk per feed, then the end of input.
Inflated inflateSplit(const std::string& input, const std::vector<std::size_t>& cuts) {
  auto inner = recordingSink<Chunk>();
  auto sink = attachStage(inflateGzipBody(), std::move(inner.sink));
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // With no cuts this gives a single feed of the whole input; a cut at 0 or at the end adds an
  // empty chunk.
  ends.push_back(input.size());
  for (std::size_t to : ends) {
    const Chunk chunk = chunkOf(input.substr(from, to - from));
    sink->feed(std::span(&chunk, 1));
    from = to;
  }
  sink->finish();
  EXPECT_EQ(sink->state(), SinkState::done);
  return {chunkSizes(*inner.log), joinedBytes(*inner.log), inner.log->finished()};
}

TEST(InflateGzipBody, FullChunksThenTheRemainder) {
  const std::string page = htmlText(50000);
  const std::string gzip = gzipOf(page);
  const Inflated whole = inflateSplit(gzip, {});
  // 50000 bytes are one full chunk of 32760 and 17240 left over, which wait for finish().
  EXPECT_EQ(whole.sizes, (Sizes{{32760}, {17240}}));
  EXPECT_EQ(whole.bytes, page);
  EXPECT_TRUE(whole.finished);
  // Split anywhere: one feed per input chunk, full chunks of 32760, the remainder at the end.
  for (std::size_t cut = 0; cut <= gzip.size(); ++cut) {
    const Inflated split = inflateSplit(gzip, {cut});
    ASSERT_EQ(split.bytes, page) << cut;
    // Two input chunks and the end give three feeds; checking this first keeps the index below in
    // range.
    ASSERT_EQ(split.sizes.size(), 3u);
    Sizes expected{{}, {}, {17240}};
    // Which half completes the 32760 bytes depends on how zlib packed the page, so the position is
    // taken from the result; the other half must forward an empty list.
    expected[split.sizes[0].empty() ? 1 : 0] = {32760};
    ASSERT_EQ(split.sizes, expected) << cut;
  }
}

// The gzip signature is two bytes long, so a lone "<" is not yet rejected.
TEST(InflateGzipBody, PlainHtmlFailsAtItsSecondByte) {
  auto inner = recordingSink<Chunk>();
  auto sink = attachStage(inflateGzipBody(), std::move(inner.sink));
  const Chunk first = chunkOf("<");
  const Chunk second = chunkOf("html>");
  sink->feed(std::span(&first, 1));
  EXPECT_TRUE(sink->accepting());
  // A try block instead of EXPECT_THROW, so that the zlib code carried by the error can be checked
  // too.
  try {
    sink->feed(std::span(&second, 1));
    FAIL() << "plain HTML was inflated";
  } catch (const GzipInflateError& error) {
    EXPECT_EQ(error.code(), Z_DATA_ERROR);
  }
  EXPECT_EQ(sink->state(), SinkState::failed);
}

// The gzip trailer is four bytes of CRC-32 and four of length, so the sixth byte from the end is
// the CRC's third. The compressed data is intact; just the checksum comparison can fail.
TEST(InflateGzipBody, DamagedTrailerFails) {
  std::string gzip = gzipOf("<html><head></head></html>");
  gzip[gzip.size() - 6] ^= 0x55;  // inside the CRC-32
  EXPECT_THROW(inflateSplit(gzip, {}), GzipInflateError);
}

// Even a well-formed second gzip member is dropped, not appended. Trying each cut also covers the
// one exactly between trailer and garbage, where the surplus arrives in a feed of its own.
TEST(InflateGzipBody, IgnoresBytesAfterTheTrailer) {
  const std::string gzip = gzipOf("<html>first</html>");
  const std::string trailing = gzip + "garbage" + gzipOf("second member");
  for (std::size_t cut = 0; cut <= trailing.size(); ++cut) {
    const Inflated split = inflateSplit(trailing, {cut});
    ASSERT_EQ(split.bytes, "<html>first</html>") << cut;
    ASSERT_TRUE(split.finished);
  }
}

// No chunks and two empty chunks both count as an empty body, not as a truncated one; finish()
// then emits a single chunk of size 0.
TEST(InflateGzipBody, EmptyBodyGivesOneEmptyChunk) {
  for (const std::vector<std::string>& body :
       {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    auto inner = recordingSink<Chunk>();
    auto sink = attachStage(inflateGzipBody(), std::move(inner.sink));
    for (const std::string& bytes : body) {
      const Chunk chunk = chunkOf(bytes);
      sink->feed(std::span(&chunk, 1));
    }
    sink->finish();
    Sizes expected(body.size());  // one empty list per input chunk
    expected.push_back({0});
    EXPECT_EQ(chunkSizes(*inner.log), expected);
    EXPECT_TRUE(inner.log->finished());
    EXPECT_EQ(sink->state(), SinkState::done);
  }
}

// A body cut short before its gzip trailer must not pass as a whole page.
TEST(InflateGzipBody, TruncatedBodyFailsAtItsEnd) {
  const std::string page = htmlText(50000);
  const std::string gzip = gzipOf(page);
  // Starts at 1 because length 0 is the valid empty body. The longest prefix lacks just the last
  // trailer byte and must fail as well.
  for (std::size_t length = 1; length < gzip.size(); ++length) {
    auto inner = recordingSink<Chunk>();
    auto sink = attachStage(inflateGzipBody(), std::move(inner.sink));
    const Chunk chunk = chunkOf(gzip.substr(0, length));
    // A prefix of valid gzip is no error yet, so feed() accepts it; the missing rest can be
    // noticed only at finish().
    sink->feed(std::span(&chunk, 1));
    ASSERT_THROW(sink->finish(), TruncatedGzipError) << length;
    ASSERT_EQ(sink->state(), SinkState::failed);
    ASSERT_FALSE(inner.log->finished());
  }
}

TEST(InflateGzipBody, StopsWhenTheInnerSinkStops) {
  const std::string gzip = gzipOf(htmlText(100000));
  auto inner = recordingSink<Chunk>({1, SinkState::done});
  auto sink = attachStage(inflateGzipBody(), std::move(inner.sink));
  // The empty third chunk makes the count meaningful: the stage notices the stopped sink while
  // handling the second chunk and leaves the third unread, hence 2.
  const std::vector<Chunk> halves = {chunkOf(gzip.substr(0, gzip.size() / 2)),
                                     chunkOf(gzip.substr(gzip.size() / 2)), chunkOf("")};
  EXPECT_EQ(sink->feed(halves), 2u);
  sink->finish();
  EXPECT_EQ(sink->state(), SinkState::done);
  EXPECT_EQ(inner.log->feeds.size(), 1u);
}

// --- bytesToBuilder ---

TEST(BytesToBuilder, OneBuilderOfOnePiecePerChunk) {
  auto inner = recordingSink<ByteBuilder>();
  auto sink = attachStage(bytesToBuilder(), std::move(inner.sink));
  // The sizes sit on both sides of the limit: kMaxCopySize itself is still a copy piece, one byte
  // more is an insert piece. The empty chunk must give a builder too.
  const std::vector<Chunk> chunks = {chunkOf(std::string(kMaxCopySize, 'c')),
                                     chunkOf(std::string(kMaxCopySize + 1, 'i')), chunkOf("")};
  EXPECT_EQ(sink->feed(chunks), 3u);
  sink->finish();
  // The fatal checks here and in the loop guard the indexing that follows them.
  ASSERT_EQ(inner.log->feeds.size(), 3u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(inner.log->feeds[i].size(), 1u);
    const auto& pieces = inner.log->feeds[i][0].pieces();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].data(), chunks[i].data());  // by reference, never copied
  }
  EXPECT_FALSE(isInsertPiece(inner.log->feeds[0][0].pieces()[0]));
  EXPECT_TRUE(isInsertPiece(inner.log->feeds[1][0].pieces()[0]));
  EXPECT_EQ(inner.log->finishedAfterFeeds, 3u);
}

}  // namespace
}  // namespace help

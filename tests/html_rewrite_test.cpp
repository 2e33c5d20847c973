/*
 * Checks that HTML answers get the keep-alive script right behind their first head tag, or at the
 * end when there is none, and that other answers pass through unchanged. A test builds a Response,
 * hands it to rewriteResponse and runs the outcome with serve, which plays the server: it gives
 * the body a recording StartResponse and keeps the started headers, the feeds, the result and any
 * exception in a Served. Expectations then look at the joined bytes or, where chunking matters, at
 * the size of each feed. Gzip input is made on the spot with zlib, and the file tests read a real
 * temporary file.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "server/body_pipeline.h"
#include "server/html_rewrite.h"
#include "server/keep_alive_script.h"
#include "support/recording_sink.h"

namespace help {
namespace {

using testing::joinedBytes;
using testing::recordingStart;
using testing::SinkBehaviour;
using testing::StartLog;

// A std::string, so that expected pages can be put together with +. Its length is the 189 in the
// lists of chunk sizes further down.
const std::string kScript(kKeepAliveScript);

// Compresses in a single deflate call, which works only because the output buffer is large enough
// from the start.
std::string gzipOf(const std::string& bytes) {
  // The braces zero the struct: zlib takes null allocator fields as the request to use its own.
  z_stream stream{};
  // Window bits 31 are 15 for the 32 KiB window plus 16, which asks for a gzip header and trailer
  // in place of the zlib ones.
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // The buffer was sized by an upper bound; without this cut, zero bytes would follow the gzip
  // trailer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Turns headers into plain string pairs, so that a comparison sees the order and the exact
// spelling of the names: "Content-Type" and "content-type" differ here, though the rewriting
// treats them as the same header.
std::vector<std::pair<std::string, std::string>> plain(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Header& header : headers) out.emplace_back(header.name.bytes(), header.value);
  return out;
}

ResponseBuilder builderAnswer(Headers headers, std::string body, Status status = {200, "OK"}) {
  return ResponseBuilder{std::move(status), std::move(headers), ByteBuilder(std::move(body))};
}

// What the server saw of one answer.
struct Served {
  // Held by pointer because recordingStart gets it too: what was recorded up to an exception can
  // still be read afterwards.
  std::shared_ptr<StartLog> log = std::make_shared<StartLog>();
  // Null unless the answer threw. In that case result keeps its false, so a test should look at
  // failure first.
  std::exception_ptr failure;
  bool result = false;
  std::string body() const { return joinedBytes(*log->body); }
};

// Runs a (possibly rewritten) answer the way the server does, against a recording server.
Served serve(const Response& answer, SinkBehaviour behaviour = {}) {
  Served served;
  const StartResponse start = recordingStart(served.log, behaviour);
  try {
    // A stream starts the answer itself through the StartResponse; the other kinds of answer need
    // runResponseBody to do that for them.
    if (const auto* stream = std::get_if<ResponseStream>(&answer)) {
      served.result = stream->body(start);
    } else {
      served.result = runResponseBody(answer, start);
    }
  } catch (...) {
    // The exception is kept, not passed on, so that a test can check both the failure and what had
    // gone out before it.
    served.failure = std::current_exception();
  }
  return served;
}

// The header name matches in any case, while the value must begin with lower-case "text/html". So
// "text/htmlx" counts as HTML and "TEXT/HTML" does not. With two Content-Type headers the second
// has no say, whichever of them is the HTML one.
TEST(IsHtmlHeaders, LooksAtTheFirstContentTypeOnly) {
  struct Case {
    Headers headers;
    bool html;
  };
  const std::vector<Case> cases = {
      {{{"Content-Type", "text/html; charset=utf-8"}}, true},
      {{{"CONTENT-TYPE", "text/html"}}, true},
      {{{"content-type", "TEXT/HTML"}}, false},
      {{{"content-type", "text/htm"}}, false},
      {{{"content-type", "text/htmlx"}}, true},
      {{{"content-type", "text/plain"}, {"content-type", "text/html"}}, false},
      {{{"content-type", "text/html"}, {"content-type", "text/plain"}}, true},
      {{{"x-content-type", "text/html"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0].value);
    EXPECT_EQ(isHtmlHeaders(c.headers), c.html);
    // The kind of answer that comes back shows the decision: HTML turns into a ResponseStream,
    // anything else stays the ResponseBuilder it was.
    const Response rewritten = rewriteResponse(builderAnswer(c.headers, "<head>"));
    EXPECT_EQ(std::holds_alternative<ResponseStream>(rewritten), c.html);
  }
}

TEST(RewriteResponse, LeavesOtherAnswersAsTheyAre) {
  const Headers headers = {{"Content-Type", "text/css"}, {"Content-Length", "5"}};
  const ResponseBuilder css = builderAnswer(headers, "hello", {201, "Created"});
  const Response same = rewriteResponse(css);
  const auto* builder = std::get_if<ResponseBuilder>(&same);
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(builder->status.code, 201);
  EXPECT_EQ(builder->status.reason, "Created");
  EXPECT_EQ(plain(builder->headers), plain(headers));
  ASSERT_EQ(builder->body.pieces().size(), 1u);
  // Compares addresses, not contents: the untouched body must still refer to the same bytes, not
  // to a copy of them.
  EXPECT_EQ(builder->body.pieces()[0].data(), css.body.pieces()[0].data());

  const Response file =
      rewriteResponse(ResponseFile{{200, "OK"}, headers, "/x.css", FilePart{1, 2}});
  const auto* same_file = std::get_if<ResponseFile>(&file);
  ASSERT_NE(same_file, nullptr);
  EXPECT_EQ(plain(same_file->headers), plain(headers));
  EXPECT_EQ(same_file->path, "/x.css");
  EXPECT_EQ(same_file->part->offset, 1u);
}

// Both Content-Length headers go, whatever their case, because the inserted script makes the body
// longer than they say. The other headers keep their order and spelling, and the 404 status stays:
// error pages get the script too.
TEST(RewriteResponse, HtmlLosesItsLengthsAndGetsTheScript) {
  const Headers headers = {{"Content-Length", "13"},
                           {"X-First", "1"},
                           {"content-type", "text/html"},
                           {"content-length", "13"},
                           {"X-Last", "Mixed Case"}};
  const Served served =
      serve(rewriteResponse(builderAnswer(headers, "<head>x</head>", {404, "Not Found"})));
  ASSERT_FALSE(served.failure);
  ASSERT_EQ(served.log->calls.size(), 1u);
  EXPECT_EQ(served.log->calls[0].status.code, 404);
  EXPECT_EQ(served.log->calls[0].status.reason, "Not Found");
  EXPECT_EQ(plain(served.log->calls[0].headers),
            (std::vector<std::pair<std::string, std::string>>{
                {"X-First", "1"}, {"content-type", "text/html"}, {"X-Last", "Mixed Case"}}));
  EXPECT_EQ(served.body(), "<head>" + kScript + "x</head>");
  EXPECT_TRUE(served.log->body->finished());
  EXPECT_TRUE(served.result);
}

TEST(RewriteResponse, EmptyHtmlBodyBecomesTheScript) {
  const Served served = serve(rewriteResponse(builderAnswer({{"content-type", "text/html"}}, "")));
  EXPECT_EQ(served.body(), kScript);
  EXPECT_TRUE(served.log->body->finished());
}

// Only a Content-Encoding value of exactly "gzip" leads to inflating; "GZIP", "gzip " and "x-gzip"
// do not. In the last case just the first of two such headers is used up and removed, and the
// second is still sent.
TEST(RewriteResponse, InflatesOnlyForTheExactGzipValue) {
  const std::string page = "<html><head><title>t</title></head></html>";
  struct Case {
    Headers encodings;
    bool inflated;
    Headers sent;
  };
  const std::vector<Case> cases = {
      {{{"Content-Encoding", "gzip"}}, true, {}},
      {{{"content-encoding", "GZIP"}}, false, {{"content-encoding", "GZIP"}}},
      {{{"content-encoding", "deflate"}}, false, {{"content-encoding", "deflate"}}},
      {{{"content-encoding", "gzip "}}, false, {{"content-encoding", "gzip "}}},
      {{{"content-encoding", "x-gzip"}}, false, {{"content-encoding", "x-gzip"}}},
      {{{"X-Encoding", "gzip"}, {"Content-Encoding", "gzip"}, {"content-encoding", "gzip"}},
       true,
       {{"X-Encoding", "gzip"}, {"content-encoding", "gzip"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encodings.back().value);
    Headers headers = {{"content-type", "text/html"}};
    headers.insert(headers.end(), c.encodings.begin(), c.encodings.end());
    // Where no inflating is expected the body is plain text under a foreign encoding name, so the
    // head tag can still be found and the script is expected in both kinds of case.
    const std::string body = c.inflated ? gzipOf(page) : page;
    const Served served = serve(rewriteResponse(builderAnswer(headers, body)));
    ASSERT_FALSE(served.failure);
    Headers sent = {{"content-type", "text/html"}};
    sent.insert(sent.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(plain(served.log->calls[0].headers), plain(sent));
    EXPECT_EQ(served.body(), "<html><head>" + kScript + "<title>t</title></head></html>");
  }
}

TEST(RewriteResponse, GzipBodyInflatingTo50000Bytes) {
  std::string page = "<html><head></head><body>";
  while (page.size() < 50000) page += "<p>" + std::to_string(page.size()) + "</p>";
  const Served served = serve(rewriteResponse(
      builderAnswer({{"content-type", "text/html"}, {"content-encoding", "gzip"}}, gzipOf(page))));
  ASSERT_FALSE(served.failure);
  // The opening html and head tags are 6 bytes each, so substr(12) is the page from just behind
  // the place of the script.
  EXPECT_EQ(served.body(), "<html><head>" + kScript + page.substr(12));
}

TEST(RewriteResponse, BrokenGzipFailsAfterTheHeadersWentOut) {
  const std::string page = "<html><head></head><body>page</body></html>";
  const std::string gzip = gzipOf(page);
  // Three kinds of damage: bytes that are not gzip at all, a stream without its 8-byte trailer
  // (checksum and length), and one cut in the middle. In the second the page data is complete, yet
  // the missing trailer alone must fail the answer.
  for (const std::string& body :
       {page, gzip.substr(0, gzip.size() - 8), gzip.substr(0, gzip.size() / 2)}) {
    const Served served = serve(rewriteResponse(
        builderAnswer({{"content-type", "text/html"}, {"content-encoding", "gzip"}}, body)));
    EXPECT_TRUE(served.failure);
    // The answer had already started, so the status can no longer change; the missing end of the
    // body is what tells the client.
    EXPECT_EQ(served.log->calls.size(), 1u);
    EXPECT_FALSE(served.log->body->finished());  // no final empty chunk
  }
  // A wholly empty body marked gzip is the script alone; bytes after the trailer are dropped.
  for (const std::string& body : {std::string(), gzip + "trailing bytes"}) {
    const Served served = serve(rewriteResponse(
        builderAnswer({{"content-type", "text/html"}, {"content-encoding", "gzip"}}, body)));
    EXPECT_FALSE(served.failure);
    EXPECT_EQ(served.body(), body.empty() ? kScript : "<html><head>" + kScript + page.substr(12));
    EXPECT_TRUE(served.log->body->finished());
  }
}

// A stream names its headers only when its body calls start, so the choice to rewrite has to fall
// at that moment, not when rewriteResponse is called.
TEST(RewriteResponse, StreamsAreRewrittenOnlyWhenTheyAnnounceHtml) {
  const auto streamOf = [](std::string type) {
    return ResponseStream{[type](const StartResponse& start) {
      SinkPtr<ByteBuilder> sink =
          start({203, "Partial"}, {{"Content-Type", type}, {"Content-Length", "9"}});
      // The head tag is split between two builders of one feed: the search must carry a partial
      // match from one to the next.
      const std::vector<ByteBuilder> first = {ByteBuilder(std::string("<he")),
                                              ByteBuilder(std::string("ad>"))};
      sink->feed(first);
      // A feed without builders. The plain text case expects it to arrive as a feed of its own,
      // neither dropped nor merged.
      sink->feed(std::span<const ByteBuilder>());
      const ByteBuilder last(std::string("end"));
      sink->feed(std::span(&last, 1));
      sink->finish();
      return sink->result();
    }};
  };
  const Served text = serve(rewriteResponse(streamOf("text/plain")));
  ASSERT_FALSE(text.failure);
  EXPECT_EQ(text.log->calls[0].status.code, 203);
  EXPECT_EQ(plain(text.log->calls[0].headers),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"},
                                                              {"Content-Length", "9"}}));
  ASSERT_EQ(text.log->body->feeds.size(), 3u);  // the body's own steps, unchanged
  EXPECT_EQ(text.log->body->feeds[0].size(), 2u);
  EXPECT_EQ(text.log->body->feeds[1].size(), 0u);
  EXPECT_EQ(text.body(), "<head>end");

  const Served html = serve(rewriteResponse(streamOf("text/html")));
  ASSERT_FALSE(html.failure);
  EXPECT_EQ(html.log->calls[0].status.code, 203);
  EXPECT_EQ(plain(html.log->calls[0].headers),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html"}}));
  EXPECT_EQ(html.body(), "<head>" + kScript + "end");
}

// The server's sink decides how the answer ends: its result, its early end and its failure must
// all come through the rewriting stage.
TEST(RewriteResponse, ServerSinkOutcomeComesBack) {
  SinkBehaviour keepClosed;
  // Only the sink's result differs from the default, so the false seen below can come from nowhere
  // but the sink.
  keepClosed.result = false;
  const Served closed =
      serve(rewriteResponse(builderAnswer({{"content-type", "text/html"}}, "x")), keepClosed);
  EXPECT_FALSE(closed.failure);
  EXPECT_FALSE(closed.result);
  // A server sink that is done at once (an answer without a body) ends the body quietly.
  const Served headOnly =
      serve(rewriteResponse(builderAnswer({{"content-type", "text/html"}}, "x")),
            SinkBehaviour{0, SinkState::done});
  EXPECT_FALSE(headOnly.failure);
  EXPECT_TRUE(headOnly.result);
  EXPECT_TRUE(headOnly.log->body->feeds.empty());
  // A failing server sink fails the answer.
  const Served broken = serve(rewriteResponse(builderAnswer({{"content-type", "text/html"}}, "x")),
                              SinkBehaviour{0, SinkState::failed});
  EXPECT_TRUE(broken.failure);
}

// One entry per feed, which must hold one builder of one piece: that piece's size.
std::vector<std::size_t> pieceSizes(const testing::SinkLog<ByteBuilder>& log) {
  std::vector<std::size_t> sizes;
  for (const auto& feed : log.feeds) {
    EXPECT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].pieces().size(), 1u);
    sizes.push_back(feed[0].size());
  }
  return sizes;
}

// Pins the cuts as well as the bytes. The long page of 12 + 20000 bytes arrives as an empty piece,
// the html tag, the head tag, the script and the rest. In the short one "abc" and the unfinished
// "<he" arrive as separate pieces, since the latter might have become a tag.
TEST(RewriteResponse, ChunkSizesThatReachTheServer) {
  const Headers html = {{"content-type", "text/html"}};
  const std::string page = "<html><head>" + std::string(20000, 'p');
  // A long page leaves builderToBytes at once and is cut around the script.
  const Served longPage = serve(rewriteResponse(builderAnswer(html, page)));
  EXPECT_EQ(pieceSizes(*longPage.log->body), (std::vector<std::size_t>{0, 6, 6, 189, 20000}));
  // A short one waits for the end of input; without a tag the script closes the body.
  const Served shortPage = serve(rewriteResponse(builderAnswer(html, "abc<he")));
  EXPECT_EQ(pieceSizes(*shortPage.log->body), (std::vector<std::size_t>{0, 3, 3, 189}));
  EXPECT_EQ(shortPage.body(), "abc<he" + kScript);
}

// A streamed HTML body fed as two builders, split at every position, plain and gzip-encoded.
TEST(RewriteResponse, SplitAnywhereGivesTheSamePage) {
  std::string page = "<!doctype html>\n<html lang=en><head><title>Split</title></head><body>";
  // Each paragraph holds another head tag, so a script inserted at every match, or at the last
  // one, would show.
  for (int i = 0; i < 20; ++i) page += "<p>paragraph " + std::to_string(i) + " <head></p>";
  // The first head tag starts at byte 30, so tagEnd is 36.
  const std::size_t tagEnd = page.find("<head>") + 6;
  const std::string expected = page.substr(0, tagEnd) + kScript + page.substr(tagEnd);
  for (bool gzip : {false, true}) {
    const std::string body = gzip ? gzipOf(page) : page;
    Headers headers = {{"Content-Type", "text/html"}, {"Content-Length", "1"}};
    if (gzip) headers.push_back({"Content-Encoding", "gzip"});
    // The end is included: cut 0 makes the first builder empty and cut body.size() the second.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const ResponseStream stream{[&](const StartResponse& start) {
        SinkPtr<ByteBuilder> sink = start({200, "OK"}, headers);
        const ByteBuilder first(body.substr(0, cut));
        const ByteBuilder second(body.substr(cut));
        sink->feed(std::span(&first, 1));
        sink->feed(std::span(&second, 1));
        sink->finish();
        // Passes a failure of the sink on as an exception; serve stores it, and the assertion
        // below can then name the cut.
        if (sink->state() == SinkState::failed) std::rethrow_exception(sink->failure());
        return sink->result();
      }};
      const Served served = serve(rewriteResponse(stream));
      ASSERT_FALSE(served.failure) << cut;
      ASSERT_EQ(served.body(), expected) << gzip << " " << cut;
      // Content-Type alone is left: the false length of 1 is gone and, in the gzip round, the
      // encoding as well.
      ASSERT_EQ(plain(served.log->calls[0].headers).size(), 1u);
    }
  }
}

// Gives each test its own file of 100000 bytes, written before the test body and removed after it.
class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The test name and a random number keep tests that run at the same time from sharing a file.
    path_ = (std::filesystem::temp_directory_path() /
             ("html_rewrite_test_" + name + std::to_string(std::random_device()()) + ".html"))
                .string();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test reads it.
    std::ofstream(path_, std::ios::binary) << content_;
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // After the 12 bytes of tags each letter follows from its position: byte 12 is 'm'. Since 4096
  // is not a multiple of 26, a 4096-byte piece that is lost or swapped with its neighbour changes
  // the text.
  std::string content_ = [] {
    std::string page = "<html><head>";
    while (page.size() < 100000) page += static_cast<char>('a' + page.size() % 26);
    return page;
  }();
  std::string path_;
};

TEST_F(FileAnswers, ReadsInPiecesOf4096) {
  const Served served = serve(ResponseFile{{200, "OK"}, {{"content-type", "text/css"}}, path_, {}});
  ASSERT_FALSE(served.failure);
  // Rounded up: 104095 / 4096 gives 25 feeds, 24 full ones and a last one of 1696 bytes. An extra
  // empty feed at the end of the file would break the count.
  ASSERT_EQ(served.log->body->feeds.size(), (content_.size() + 4095) / 4096);
  for (const auto& feed : served.log->body->feeds) {
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_LE(feed[0].size(), kFileReadChunkSize);
  }
  EXPECT_EQ(served.body(), content_);

  const Served part = serve(
      ResponseFile{{206, "Partial"}, {{"content-type", "text/css"}}, path_, FilePart{5000, 9000}});
  EXPECT_EQ(part.body(), content_.substr(5000, 9000));
  // 9000 bytes do not fit into two pieces of 4096, which hold 8192, so three is the least
  // possible.
  EXPECT_EQ(part.log->body->feeds.size(), 3u);
}

// The expected sizes add up to the file: 12 bytes of tags and 32748 make the first 32760, two more
// chunks of 32760 bring it to 98280, and 1720 remain. The script's 189 bytes come on top.
TEST_F(FileAnswers, HtmlFileIsRewritten) {
  const Served served = serve(rewriteResponse(ResponseFile{
      {200, "OK"}, {{"content-type", "text/html"}, {"content-length", "100000"}}, path_, {}}));
  ASSERT_FALSE(served.failure);
  EXPECT_EQ(plain(served.log->calls[0].headers),
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/html"}}));
  EXPECT_EQ(served.body(), "<html><head>" + kScript + content_.substr(12));
  // 4096-byte reads gather into 32760-byte chunks; the first is cut around the script; each
  // chunk then reaches the server as a builder of one piece.
  EXPECT_EQ(pieceSizes(*served.log->body),
            (std::vector<std::size_t>{0, 6, 6, 189, 32748, 32760, 32760, 1720}));
}

// A file that does not exist, and a folder, which opens but has no bytes to read: neither may
// pass for an empty page.
TEST_F(FileAnswers, UnreadableFileFailsAfterTheAnswerStarted) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  // The first path fails when the file is opened, the second only when it is read, so both steps
  // have to report their error.
  for (const std::string& path : {path_ + ".gone", folder}) {
    const Served served = serve(rewriteResponse(ResponseFile{
        {200, "OK"}, {{"content-type", "text/html"}, {"content-length", "5"}}, path, {}}));
    ASSERT_TRUE(served.failure) << path;
    // The file is not touched until the body runs, so the headers are already out, without the
    // content-length, when the error shows.
    ASSERT_EQ(served.log->calls.size(), 1u);
    EXPECT_EQ(plain(served.log->calls[0].headers),
              (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/html"}}));
    EXPECT_FALSE(served.log->body->finished()) << path;
  }
}

}  // namespace
}  // namespace help

// The answer writer against literal expected bytes, send by send.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/http_response.h"

namespace help {
namespace {

// Sets only the method, version and headers; the other fields of Request keep their defaults. The
// arguments are taken by value and moved in, so a case can pass temporaries without an extra copy.
Request requestOf(std::string method, HttpVersion version, Headers headers = {}) {
  Request request;
  request.method = std::move(method);
  request.version = version;
  request.headers = std::move(headers);
  return request;
}

const HttpVersion k11{1, 1};
const HttpVersion k10{1, 0};

// A connection that records every send (the pieces of one send joined) and the timer state
// seen at each send.
struct RecordingConnection {
  // One element per call of the output callback, so the size counts separate writes. Tests about
  // buffering depend on that count as much as on the bytes.
  std::vector<std::string> sends;
  // Addresses of the pieces of each send, in step with sends. They are only compared with a
  // chunk's data() to show that bytes went out from where they lay, and are never read through.
  std::vector<std::vector<const char*>> pieceStarts;
  std::vector<TimerState> stateDuringSend;
  ConnectionTimer timer;
  // The callback captures this, so a copied or moved connection would still record into the
  // original object; keep each instance where it was created. timer is declared before output
  // because members are constructed in declaration order and the initializer of output uses it.
  ConnectionOutput output{[this](std::span<const std::string_view> pieces) {
                            std::string joined;
                            std::vector<const char*> starts;
                            for (std::string_view piece : pieces) {
                              joined += piece;
                              starts.push_back(piece.data());
                            }
                            // The joined copy is kept because the pieces are views, and their
                            // bytes need not stay unchanged after this call.
                            sends.push_back(joined);
                            pieceStarts.push_back(starts);
                            stateDuringSend.push_back(timer.state.load());
                          },
                          timer};

  // For tests that care about the bytes but not about how they were divided into sends.
  std::string wire() const {
    std::string all;
    for (const std::string& send : sends) all += send;
    return all;
  }
};

// Each string becomes a Chunk of its own, so a case can put several pieces, empty ones included,
// into one builder.
ByteBuilder builderOf(std::initializer_list<std::string> strings) {
  ByteBuilder builder;
  for (const std::string& string : strings) builder.append(Chunk(string));
  return builder;
}

// Equal bytes; otherwise the first difference with a little context (answers are large).
::testing::AssertionResult sameBytes(const char*, const char*, std::string_view actual,
                                     std::string_view expected) {
  // The two unnamed parameters are the source texts of the compared expressions, which
  // EXPECT_PRED_FORMAT2 passes to its formatter ahead of the values.
  if (actual == expected) return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, the loop stops at the shorter length, so a mere
  // difference in size is reported at that offset.
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto around = [at](std::string_view bytes) {
    // The offset is unsigned, so subtracting 20 from a smaller one would wrap round and make
    // substr throw. An offset of 5 shows bytes 0 to 39, an offset of 100 shows bytes 80 to 119.
    std::size_t from = at < 20 ? 0 : at - 20;
    // PrintToString escapes control characters, so a missing CR or LF is visible in the failure
    // message.
    return ::testing::PrintToString(std::string(bytes.substr(from, 40)));
  };
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << ": " << around(actual) << " against " << around(expected);
}

// `count` bytes of `fill` as copy pieces of at most 8,000 bytes.
ByteBuilder copies(std::size_t count, char fill) {
  ByteBuilder builder;
  // A count of 20,000 gives pieces of 8,000, 8,000 and 4,000 bytes, and a count of 0 gives an
  // empty builder. The pieces must stay at or below kMaxCopySize, since a longer one is sent in
  // place instead of going through the buffer.
  for (std::size_t done = 0; done < count; done += 8000) {
    builder.append(Chunk(std::string(std::min<std::size_t>(8000, count - done), fill)));
  }
  return builder;
}

// Pins the head byte for byte: headers keep their order, spelling and duplicates, and the chunked
// marker comes after them as the last line. The last case shows that version 2.0 is written as
// HTTP/1.0, and that an empty reason still leaves the space after the status number.
TEST(RenderHead, StatusLineHeadersAndMarker) {
  Headers headers{{"Content-Type", "text/css"}, {"X-Dup", "1"}, {"x-dup", "2"}};
  EXPECT_EQ(renderHead(k11, {200, "OK"}, headers, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nX-Dup: 1\r\nx-dup: 2\r\n\r\n");
  EXPECT_EQ(renderHead(k10, {404, "Not Found"}, {}, true),
            "HTTP/1.0 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Whatever the application gives is written unchanged, its own framing headers included.
  EXPECT_EQ(renderHead(HttpVersion{2, 0}, {999, ""}, {{"Connection", "close"}}, false),
            "HTTP/1.0 999 \r\nConnection: close\r\n\r\n");
}

TEST(FramingDecisions, BodyPersistenceAndLength) {
  // The method is compared with its case, so "head" is not HEAD and its answer has a body.
  EXPECT_TRUE(answerHasBody({200, "OK"}, requestOf("GET", k11)));
  EXPECT_FALSE(answerHasBody({204, "No Content"}, requestOf("GET", k11)));
  EXPECT_FALSE(answerHasBody({200, "OK"}, requestOf("HEAD", k11)));
  EXPECT_TRUE(answerHasBody({200, "OK"}, requestOf("head", k11)));

  struct Case {
    HttpVersion version;
    Headers headers;
    bool persists;
  };
  // Only the first Connection header decides, and its whole value is compared without regard to
  // case. On 1.1 anything but "close" persists, so "close, TE" does too; on 1.0 only "keep-alive"
  // persists, and a trailing space is enough to miss it.
  const Case cases[] = {
      {k11, {}, true},
      {k11, {{"Connection", "close"}}, false},
      {k11, {{"connection", "Close"}}, false},
      {k11, {{"Connection", "close, TE"}}, true},
      {k11, {{"Connection", "keep-alive"}, {"Connection", "close"}}, true},
      {k10, {}, false},
      {k10, {{"Connection", "Keep-Alive"}}, true},
      {k10, {{"Connection", "keep-alive "}}, false},
      {k10, {{"Connection", "close"}, {"Connection", "keep-alive"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionPersists(requestOf("GET", c.version, c.headers)), c.persists)
        << c.version.minor << (c.headers.empty() ? "" : " " + c.headers[0].value);
  }
  // The header's name alone decides, so a value that is no number still counts as a length, while
  // a longer name such as Content-Lengths does not.
  EXPECT_TRUE(hasLengthHeader({{"CONTENT-LENGTH", "x"}}));
  EXPECT_FALSE(hasLengthHeader({{"Content-Lengths", "1"}}));
  // Chunking needs both HTTP/1.1 and the absence of a length header; the two cases that follow
  // each take away one of these conditions.
  EXPECT_TRUE(isChunkedAnswer(requestOf("GET", k11), {}));
  EXPECT_FALSE(isChunkedAnswer(requestOf("GET", k11), {{"content-length", "1"}}));
  EXPECT_FALSE(isChunkedAnswer(requestOf("GET", k10), {}));
}

// One row of the table: wire is the whole content of the single expected send, and keep is the
// expected return value of writeResponse, which tells whether the connection can serve another
// request.
struct BuilderCase {
  std::string name;
  Request request;
  ResponseBuilder answer;
  std::string wire;
  bool keep;
};

TEST(WriteResponse, BuilderAnswersLeaveInOneSend) {
  const ResponseBuilder css{
      {200, "OK"}, {{"Content-Type", "text/css"}, {"Content-Length", "5"}}, builderOf({"hello"})};
  const ResponseBuilder notFound{
      {404, "Not Found"}, {{"Content-Type", "text/plain"}}, builderOf({"File not found"})};
  const ResponseBuilder notAllowed{{405, "Method Not Allowed"},
                                   {{"Content-Type", "text/plain"}},
                                   builderOf({"Only GET is supported"})};
  // The keep column follows from how the body's end is marked. With a length or chunks the
  // request's version and Connection header decide; a 1.0 body without a length ends with the
  // connection, so keep-alive cannot hold it open. The rows without a body expect true whatever
  // those headers say. Chunk sizes are hexadecimal, so the 14 bytes of "File not found" give 000E.
  const BuilderCase cases[] = {
      {"length on 1.1", requestOf("GET", k11), css,
       "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 5\r\n\r\nhello", true},
      {"chunked 404 on 1.1", requestOf("GET", k11), notFound,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "000E\r\nFile not found\r\n0\r\n\r\n",
       true},
      {"404 on 1.0", requestOf("GET", k10, {{"Connection", "keep-alive"}}), notFound,
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nFile not found", false},
      {"HEAD gets no body", requestOf("HEAD", k11, {{"Connection", "close"}}), notAllowed,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\n\r\n", true},
      {"204 gets no body",
       requestOf("GET", k10),
       {{204, "No Content"}, {}, builderOf({"x"})},
       "HTTP/1.0 204 No Content\r\n\r\n",
       true},
      {"length in capitals",
       requestOf("GET", k11),
       {{200, "OK"}, {{"CONTENT-LENGTH", "2"}}, builderOf({"ab"})},
       "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nab",
       true},
      {"the length is not checked",
       requestOf("GET", k11),
       {{200, "OK"}, {{"Content-Length", "9"}}, builderOf({"ab"})},
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab",
       true},
      {"empty chunked body",
       requestOf("GET", k11),
       {{200, "OK"}, {}, {}},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       true},
      {"empty pieces make no chunk",
       requestOf("GET", k11),
       {{200, "OK"}, {}, builderOf({"", "a", ""})},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0001\r\na\r\n0\r\n\r\n",
       true},
      {"1.0 with length and keep-alive", requestOf("GET", k10, {{"Connection", "keep-alive"}}), css,
       "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nContent-Length: 5\r\n\r\nhello", true},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection connection;
    EXPECT_EQ(writeResponse(connection.output, c.request, c.answer), c.keep);
    // ASSERT rather than EXPECT, because the next line indexes the first send and must not run
    // when there is none.
    ASSERT_EQ(connection.sends.size(), 1u);
    EXPECT_PRED_FORMAT2(sameBytes, connection.sends[0], c.wire);
    // The timer has to be back in the active state once the answer is complete.
    EXPECT_EQ(connection.timer.state.load(), TimerState::active);
  }
}

// Feeds the steps to the server's sink of a streamed answer and ends it.
bool writeStream(RecordingConnection& connection, const Request& request, Headers headers,
                 std::vector<std::vector<ByteBuilder>> steps) {
  // Each outer element of steps is one feed call, and its inner elements are the pieces passed
  // together. The order is fixed: start yields the sink, feed may run any number of times, finish
  // ends the body, and only then is result() read. Capturing by reference works because
  // writeResponse runs the stream before this function returns.
  ResponseStream stream{[&](const StartResponse& start) {
    SinkPtr<ByteBuilder> sink = start({200, "OK"}, headers);
    for (const auto& step : steps) sink->feed(step);
    sink->finish();
    EXPECT_EQ(sink->state(), SinkState::done);
    return sink->result();
  }};
  return writeResponse(connection.output, request, stream);
}

TEST(WriteResponse, StreamStepsBecomeChunksInOneSend) {
  RecordingConnection connection;
  std::string ten = "0123456789";
  // Each step with bytes becomes a chunk of its own: 10 bytes give 000A and 3 give 0003. The empty
  // step in the middle leaves no trace, and everything fits in one buffer, hence one send.
  EXPECT_TRUE(writeStream(connection, requestOf("GET", k11), {},
                          {{ByteBuilder(ten)}, {}, {ByteBuilder(std::string("abc"))}}));
  ASSERT_EQ(connection.sends.size(), 1u);
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[0],
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "000A\r\n0123456789\r\n0003\r\nabc\r\n0\r\n\r\n");
}

TEST(WriteResponse, SeveralPiecesInOneStepMakeOneChunk) {
  RecordingConnection connection;
  // Chunks follow steps, not pieces: "ab", "" and "cd" are fed together and give a single chunk of
  // 4. Steps without bytes must write nothing, because a chunk of size 0 would end the body early.
  writeStream(connection, requestOf("GET", k11), {},
              {{builderOf({"ab"}), builderOf({"", "cd"}), ByteBuilder()}, {ByteBuilder()}});
  EXPECT_EQ(connection.wire(),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0004\r\nabcd\r\n0\r\n\r\n");
}

TEST(WriteResponse, StreamOnHttp10IsCloseFramed) {
  RecordingConnection connection;
  // Without chunking the bytes of the steps simply follow each other and the close marks the end,
  // so the result is false in spite of keep-alive.
  EXPECT_FALSE(writeStream(connection, requestOf("GET", k10, {{"Connection", "keep-alive"}}),
                           {{"Content-Type", "text/html"}},
                           {{builderOf({"<p>"})}, {builderOf({"hi"})}}));
  EXPECT_EQ(connection.wire(), "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>hi");
}

TEST(WriteResponse, StreamWithoutBodySendsTheHeadAtOnce) {
  RecordingConnection connection;
  ResponseStream stream{[&](const StartResponse& start) {
    SinkPtr<ByteBuilder> sink = start({200, "OK"}, {{"Content-Type", "text/html"}});
    // For an answer without a body the head leaves inside start itself, before the body function
    // has fed anything. The sink comes back already done, so a later feed takes 0 elements and
    // adds nothing to the wire.
    EXPECT_EQ(connection.sends.size(), 1u);
    EXPECT_EQ(sink->state(), SinkState::done);
    EXPECT_EQ(sink->feed(std::vector<ByteBuilder>{builderOf({"never"})}), 0u);
    return sink->result();
  }};
  EXPECT_TRUE(
      writeResponse(connection.output, requestOf("HEAD", k11, {{"Connection", "close"}}), stream));
  EXPECT_EQ(connection.wire(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
}

TEST(WriteResponse, TimerIsPausedBetweenSendsOfAStream) {
  RecordingConnection connection;
  ResponseStream stream{[&](const StartResponse& start) {
    SinkPtr<ByteBuilder> sink = start({200, "OK"}, {});
    // The first buffer holds the head and 32,699 of these bytes; the other 7,301 wait in the next
    // buffer until finish, which is why there are two sends in the end.
    sink->feed(std::vector<ByteBuilder>{copies(40000, 'x')});
    EXPECT_EQ(connection.sends.size(), 1u);  // a full buffer went out
    // The body function may take long between sends, and that time must not run against the
    // connection's timer. It is paused here but active during both sends, as the recorded states
    // below show.
    EXPECT_EQ(connection.timer.state.load(), TimerState::paused);
    sink->finish();
    return sink->result();
  }};
  EXPECT_TRUE(writeResponse(connection.output, requestOf("GET", k11), stream));
  ASSERT_EQ(connection.sends.size(), 2u);
  EXPECT_EQ(connection.stateDuringSend,
            (std::vector<TimerState>{TimerState::active, TimerState::active}));
  EXPECT_EQ(connection.timer.state.load(), TimerState::active);
}

// "NNNN\r\n" + `count` bytes of `fill` + "\r\n".
std::string chunk(std::string_view sizeField, std::size_t count, char fill) {
  // The size field is passed as text and not computed from count, so each test states its width
  // and leading zeros literally.
  return std::string(sizeField) + "\r\n" + std::string(count, fill) + "\r\n";
}

constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(ChunkFrame, SizeFieldWidthFollowsTheFreeRoom) {
  ASSERT_EQ(kChunkedHead.size(), 47u);  // 32,713 bytes of the first buffer are free after it
  RecordingConnection connection;
  // The width of the size field depends on the free room, not on the data. The first chunk takes 4
  // digits, 28,705 bytes and two line ends, 28,713 in all, which leaves 4,000 of 32,713. The next
  // takes 3 + 3,793 + 4 = 3,800 and leaves 200, and the third takes 2 + 179 + 4 = 185 and leaves
  // 15.
  writeStream(connection, requestOf("GET", k11), {},
              {
                  {copies(28705, 'a')},  // leaves 4,000 free
                  {copies(3793, 'b')},   // leaves 200 free
                  {copies(179, 'c')},    // leaves 15 free
                  {copies(10, 'd')},     // 4 fit, the rest goes on
                  {ByteBuilder()},
              });
  ASSERT_EQ(connection.sends.size(), 2u);
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[0],
                      std::string(kChunkedHead) + chunk("7021", 28705, 'a') +
                          chunk("ED1", 3793, 'b') + chunk("B3", 179, 'c') + chunk("4", 4, 'd'));
  // With 15 bytes free, a one-digit chunk of 4 bytes takes 1 + 2 + 4 + 2 = 9, so 6 stay unused.
  EXPECT_EQ(connection.sends[0].size(), kBuilderBufferSize - 6);
  // The fresh buffer has room enough for four digits again, so the remaining 6 bytes are announced
  // as 0006 and not as 6.
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[1], chunk("0006", 6, 'd') + "0\r\n\r\n");
}

TEST(ChunkFrame, ABufferWithTooLittleRoomForAChunkIsSentFirst) {
  RecordingConnection connection;
  // The first chunk takes 32,691 + 8 of the 32,713 free bytes and leaves 14, one less than the 15
  // that still took a chunk in the test above. So "xyz" is not split but moves whole to the next
  // buffer.
  writeStream(connection, requestOf("GET", k11), {},
              {{copies(32691, 'a')}, {ByteBuilder(std::string("xyz"))}});
  ASSERT_EQ(connection.sends.size(), 2u);
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[0],
                      std::string(kChunkedHead) + chunk("7FB3", 32691, 'a'));
  EXPECT_EQ(connection.sends[0].size(), kBuilderBufferSize - 14);
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[1], "0003\r\nxyz\r\n0\r\n\r\n");
}

TEST(ChunkFrame, BodyLongerThanABuffer) {
  // Five copy pieces of 8,000 bytes: the first buffer's chunk ends where its room does.
  RecordingConnection connection;
  ByteBuilder body;
  for (char fill : std::string("vwxyz")) body.append(Chunk(std::string(8000, fill)));
  EXPECT_TRUE(writeResponse(connection.output, requestOf("GET", k11),
                            ResponseBuilder{{200, "OK"}, {}, body}));
  // The 40,000 bytes split into 32,699 (7FBB) and 7,301 (1C85). The cut falls inside the fifth
  // piece, after 699 of its bytes, so a chunk's end does not have to match a piece's end.
  ASSERT_EQ(connection.sends.size(), 2u);
  std::string all = body.joined();
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[0],
                      std::string(kChunkedHead) + "7FBB\r\n" + all.substr(0, 32699) + "\r\n");
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[1],
                      "1C85\r\n" + all.substr(32699) + "\r\n0\r\n\r\n");
}

TEST(WriteResponse, LengthFramedBodyLongerThanABuffer) {
  RecordingConnection connection;
  std::string body(70000, 'q');
  writeResponse(
      connection.output, requestOf("GET", k11),
      ResponseBuilder{
          {200, "OK"},
          {{"Content-Length", "70000"}},
          builderOf({body.substr(0, 8000), body.substr(8000, 8000), body.substr(16000, 8000),
                     body.substr(24000, 8000), body.substr(32000, 8000), body.substr(40000, 8000),
                     body.substr(48000, 8000), body.substr(56000, 8000), body.substr(64000)})});
  // The head is 42 bytes long, so 70,042 bytes go out as two full buffers and a rest of 4,522.
  // With a length there is no chunk framing to reserve room for, so the buffers are filled to the
  // last byte.
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + body;
  ASSERT_EQ(connection.sends.size(), 3u);
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[0], wire.substr(0, kBuilderBufferSize));
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[1],
                      wire.substr(kBuilderBufferSize, kBuilderBufferSize));
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[2], wire.substr(2 * kBuilderBufferSize));
}

TEST(ChunkFrame, InsertPieceIsSentInPlaceUncopied) {
  // One byte above kMaxCopySize is the smallest piece that is sent in place instead of being
  // copied into the buffer.
  Chunk inserted(std::string(kMaxCopySize + 1, 'i'));
  ByteBuilder body;
  body.append(Chunk(std::string("abc"))).append(inserted).append(Chunk(std::string("de")));
  RecordingConnection connection;
  writeResponse(connection.output, requestOf("GET", k11), ResponseBuilder{{200, "OK"}, {}, body});
  ASSERT_EQ(connection.sends.size(), 2u);
  EXPECT_PRED_FORMAT2(
      sameBytes, connection.sends[0],
      std::string(kChunkedHead) + "0003\r\nabc\r\n1FF1\r\n" + std::string(inserted.bytes()));
  ASSERT_EQ(connection.pieceStarts[0].size(), 2u);
  EXPECT_EQ(connection.pieceStarts[0][1], inserted.data());
  // The line end that closes the inserted chunk could not follow it in the same buffer, so it
  // opens the next one.
  EXPECT_PRED_FORMAT2(sameBytes, connection.sends[1], "\r\n0002\r\nde\r\n0\r\n\r\n");
}

TEST(ChunkFrame, InsertPieceAloneAndWithALength) {
  Chunk inserted(std::string(100000, 'i'));
  {
    RecordingConnection connection;
    writeResponse(connection.output, requestOf("GET", k11),
                  ResponseBuilder{{200, "OK"}, {}, ByteBuilder(inserted)});
    // The size line of an inserted piece is as wide as its number needs: 100,000 is 186A0, five
    // digits. With no more body, the second send holds just the closing line end and the last
    // chunk.
    ASSERT_EQ(connection.sends.size(), 2u);
    EXPECT_PRED_FORMAT2(sameBytes, connection.sends[0],
                        std::string(kChunkedHead) + "186A0\r\n" + std::string(inserted.bytes()));
    EXPECT_PRED_FORMAT2(sameBytes, connection.sends[1], "\r\n0\r\n\r\n");
  }
  {
    RecordingConnection connection;
    ByteBuilder body(inserted);
    body.append(Chunk(std::string("z")));
    writeResponse(connection.output, requestOf("GET", k11),
                  ResponseBuilder{{200, "OK"}, {{"Content-Length", "100001"}}, body});
    ASSERT_EQ(connection.sends.size(), 2u);
    EXPECT_PRED_FORMAT2(
        sameBytes, connection.sends[0],
        "HTTP/1.1 200 OK\r\nContent-Length: 100001\r\n\r\n" + std::string(inserted.bytes()));
    // Under a length the inserted piece still goes out uncopied, but without a size line before it
    // or a line end after it.
    EXPECT_EQ(connection.pieceStarts[0][1], inserted.data());
    EXPECT_PRED_FORMAT2(sameBytes, connection.sends[1], "z");
  }
}

TEST(WriteResponse, FailureBeforeTheFirstFullBufferLeavesNothingOnTheWire) {
  RecordingConnection connection;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  ResponseStream stream{[&](const StartResponse& start) -> bool {
    SinkPtr<ByteBuilder> sink = start({200, "OK"}, {});
    sink->feed(std::vector<ByteBuilder>{builderOf({"partial"})});
    throw std::runtime_error("body failed");
  }};
  EXPECT_THROW(writeResponse(connection.output, requestOf("GET", k11), stream), std::runtime_error);
  // The head waits in the buffer together with the first body bytes, so a failure at this point
  // leaves the connection untouched.
  EXPECT_TRUE(connection.sends.empty());
}

TEST(WriteResponse, BodyFunctionThatNeverEndsItsBodyFails) {
  RecordingConnection connection;
  ResponseStream stream{[&](const StartResponse& start) {
    SinkPtr<ByteBuilder> sink = start({200, "OK"}, {});
    sink->feed(std::vector<ByteBuilder>{builderOf({"partial"})});
    // Returning true is not enough: without finish the body has no end, and writeResponse throws
    // instead of sending what it has buffered.
    return true;
  }};
  EXPECT_THROW(writeResponse(connection.output, requestOf("GET", k11), stream), std::runtime_error);
  EXPECT_TRUE(connection.sends.empty());
}

class FileAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from overwriting or removing
    // each other's file.
    path_ = std::filesystem::temp_directory_path() /
            ("http_response_test_" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it. Binary mode keeps the size at exactly 10 bytes.
    std::ofstream(path_, std::ios::binary) << "0123456789";
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(FileAnswer, LengthIsAddedInFrontAndTheBytesFollow) {
  RecordingConnection connection;
  // The length comes from the file's size and is placed before the application's own headers.
  EXPECT_TRUE(writeResponse(
      connection.output, requestOf("GET", k11),
      ResponseFile{{200, "OK"}, {{"Content-Type", "text/plain"}}, path_.string(), std::nullopt}));
  EXPECT_EQ(connection.wire(),
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n\r\n"
            "0123456789");
}

TEST_F(FileAnswer, PartGivesTheRangeAndFilesAreNeverChunked) {
  RecordingConnection connection;
  // FilePart{2, 3} is an offset and a count: three bytes from index 2 give "234", and the length
  // is that of the part, not of the file. The result is false because a 1.0 request without
  // keep-alive does not persist.
  EXPECT_FALSE(writeResponse(connection.output, requestOf("GET", k10),
                             ResponseFile{{206, "Partial"}, {}, path_.string(), FilePart{2, 3}}));
  EXPECT_EQ(connection.wire(), "HTTP/1.0 206 Partial\r\nContent-Length: 3\r\n\r\n234");
}

TEST_F(FileAnswer, HeadGetsTheLengthButNoBytes) {
  RecordingConnection connection;
  // The length still has to be found from the file, although none of its bytes are sent.
  writeResponse(connection.output, requestOf("HEAD", k11),
                ResponseFile{{200, "OK"}, {}, path_.string(), std::nullopt});
  EXPECT_EQ(connection.wire(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
}

TEST_F(FileAnswer, MissingFileFailsBeforeAnythingIsSent) {
  RecordingConnection connection;
  // The file must be looked up before the head goes out, since a head once sent could not be taken
  // back.
  EXPECT_THROW(writeResponse(connection.output, requestOf("GET", k11),
                             ResponseFile{{200, "OK"}, {}, path_.string() + ".none", {}}),
               std::runtime_error);
  EXPECT_TRUE(connection.sends.empty());
}

}  // namespace
}  // namespace help

/*
 * Checks how raw HTTP bytes become a Request, including percent-decoding, UTF-8, query items and
 * the body length. readHead feeds a HeadReader piece by piece, ends the input if the head is still
 * unfinished, and builds a Request only from a complete head. grind repeats this with different
 * cuts and demands the same result, since a socket may split a request anywhere. The last tests
 * put the reader behind a ConnectionInput with scripted receives, where each body must be
 * discarded before the next request is read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "server/http_request.h"

namespace help {
namespace {

using Progress = HeadReader::Progress;

// What a head reader made of a whole input.
struct Outcome {
  Progress progress = Progress::needMore;
  std::size_t consumed = 0;
  HeadError error = HeadError::incompleteHead;
  std::optional<Request> request;
};

// Feeds `input` cut at `cuts` (ascending positions), then the end of input if the head is
// still unfinished.
Outcome readHead(std::string_view input, const std::vector<std::size_t>& cuts) {
  HeadReader reader;
  Outcome outcome;
  std::size_t start = 0;
  // The input's length closes the list of cuts: cuts {5} on 18 bytes give pieces 0-5 and 5-18, and
  // an empty input is still fed once as an empty piece.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    HeadReader::Step step = reader.feed(input.substr(start, end - start));
    // The count adds up over the pieces, 5 + 13 = 18 in that example, and leaves out bytes behind
    // the head.
    outcome.consumed += step.consumed;
    outcome.progress = step.progress;
    outcome.error = step.error;
    if (step.progress != Progress::needMore) break;
    start = end;
  }
  if (outcome.progress == Progress::needMore) {
    HeadReader::Step step = reader.finish();
    outcome.progress = step.progress;
    outcome.error = step.error;
  }
  if (outcome.progress == Progress::complete) {
    outcome.request = requestFromHead(reader, "127.0.0.1", 4587);
  }
  return outcome;
}

std::string describe(const Outcome& outcome) {
  switch (outcome.progress) {
    case Progress::complete:
      return "complete, consumed " + std::to_string(outcome.consumed);
    case Progress::malformed:
      return std::string("malformed: ") + headErrorText(outcome.error);
    case Progress::needMore:
      return "need more";
  }
  return "?";
}

// Runs `check` on the outcome of the input whole, split once at every position, and fed one
// byte at a time; all must agree with the whole reading.
template <class Check>
void grind(std::string_view input, Check check) {
  Outcome whole = readHead(input, {});
  {
    SCOPED_TRACE("whole");
    check(whole);
  }
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    Outcome split = readHead(input, {cut});
    SCOPED_TRACE("split at " + std::to_string(cut));
    // Comparing first means check runs only on an outcome that agrees with the whole reading. A
    // failed ASSERT returns from grind alone, not from the calling test.
    ASSERT_EQ(describe(split), describe(whole));
    check(split);
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < input.size(); ++cut) everyByte.push_back(cut);
  Outcome bytewise = readHead(input, everyByte);
  SCOPED_TRACE("byte by byte");
  ASSERT_EQ(describe(bytewise), describe(whole));
  check(bytewise);
}

Text t(std::string_view ascii) {
  return latin1Text(ascii);
}

struct RequestLineCase {
  std::string line;
  std::optional<HeadError> error;
  HttpVersion version;
  std::string method;
};

TEST(RequestHead, RequestLines) {
  // In these cases only "HTTP/1.1" gives version 1.1; other text after "HTTP/", even none, gives
  // 1.0. The method keeps its case, but the "HTTP/" prefix must be upper case. Single spaces
  // separate the three parts, so a double, leading or trailing space or a tab makes a bad line.
  const RequestLineCase cases[] = {
      {"GET / HTTP/1.1", {}, {1, 1}, "GET"},
      {"GET / HTTP/1.0", {}, {1, 0}, "GET"},
      {"GET / HTTP/2.0", {}, {1, 0}, "GET"},
      {"GET / HTTP/1.10", {}, {1, 0}, "GET"},
      {"GET / HTTP/", {}, {1, 0}, "GET"},
      {"get / HTTP/1.1", {}, {1, 1}, "get"},
      {"BREW /pot HTTP/1.1", {}, {1, 1}, "BREW"},
      {"GET  / HTTP/1.1", HeadError::badRequestLine, {}, ""},
      {"GET /", HeadError::badRequestLine, {}, ""},
      {"GET", HeadError::badRequestLine, {}, ""},
      {" GET / HTTP/1.1", HeadError::badRequestLine, {}, ""},
      {"GET / HTTP/1.1 ", HeadError::badRequestLine, {}, ""},
      {"GET / HTTP/1.1 extra", HeadError::badRequestLine, {}, ""},
      {"GET\t/\tHTTP/1.1", HeadError::badRequestLine, {}, ""},
      {"get / http/1.1", HeadError::notHttp, {}, ""},
      {"GET / FTP/1.1", HeadError::notHttp, {}, ""},
  };
  for (const RequestLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head = c.line + "\r\nHost: x\r\n\r\n";
    grind(head, [&](const Outcome& outcome) {
      if (c.error) {
        ASSERT_EQ(outcome.progress, Progress::malformed);
        EXPECT_EQ(outcome.error, *c.error);
      } else {
        ASSERT_EQ(outcome.progress, Progress::complete);
        EXPECT_EQ(outcome.consumed, head.size());
        EXPECT_EQ(outcome.request->version, c.version);
        EXPECT_EQ(outcome.request->method, c.method);
      }
    });
  }
}

TEST(RequestHead, LineEndsAndTheEndOfTheHead) {
  struct Case {
    std::string input;
    std::string outcome;
  };
  // The request line is 14 bytes, so two CRLFs give 18, two bare LFs 16 and a mix 17. An empty
  // first line is an error and is not skipped, and a CR without its LF does not end the head.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "complete, consumed 18"},
      {"GET / HTTP/1.1\n\n", "complete, consumed 16"},
      {"GET / HTTP/1.1\r\n\n", "complete, consumed 17"},
      // Bytes after the empty line belong to the body or the next request.
      {"GET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n", "complete, consumed 18"},
      {"\r\nGET / HTTP/1.1\r\n\r\n", "malformed: no request line"},
      {"\n", "malformed: no request line"},
      {"", "malformed: incomplete request head"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "malformed: incomplete request head"},
      {"GET / HTTP/1.1\r\n\r", "malformed: incomplete request head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    grind(c.input, [&](const Outcome& outcome) { EXPECT_EQ(describe(outcome), c.outcome); });
  }
}

// One of grind's cuts falls between CR and LF, so the reader must also drop a CR that came with an
// earlier piece.
TEST(RequestHead, OneCarriageReturnIsDroppedWhereverTheLineFeedArrives) {
  // The version text is exactly "1.1" only when the CR before the LF was removed.
  grind("GET / HTTP/1.1\r\nA: b\r\r\n\r\n", [](const Outcome& outcome) {
    ASSERT_EQ(outcome.progress, Progress::complete);
    EXPECT_EQ(outcome.request->version, (HttpVersion{1, 1}));
    ASSERT_EQ(outcome.request->headers.size(), 1u);
    EXPECT_EQ(outcome.request->headers[0].value, "b\r");  // only one CR is removed
  });
}

TEST(RequestHead, HeadLimitCountsEveryLineWithItsLineEnd) {
  auto headOfSize = [](std::size_t linesTotal) {
    std::string requestLine = "GET / HTTP/1.1\r\n";
    // The 5 is "X: " plus CRLF. For 1000 bytes: 16 for the request line, then 3 + 979 + 2 for the
    // filler. linesTotal must be at least 21, or the unsigned subtraction wraps.
    std::string filler = "X: " + std::string(linesTotal - requestLine.size() - 5, 'a') + "\r\n";
    return requestLine + filler;
  };
  std::string atLimit = headOfSize(kMaxHeaderBytes);
  ASSERT_EQ(atLimit.size(), kMaxHeaderBytes);
  // The closing empty line does not count against the limit, so its 2 bytes come on top.
  EXPECT_EQ(describe(readHead(atLimit + "\r\n", {})),
            "complete, consumed " + std::to_string(kMaxHeaderBytes + 2));
  std::string overLimit = headOfSize(kMaxHeaderBytes + 1);
  EXPECT_EQ(describe(readHead(overLimit + "\r\n", {})), "malformed: request head too large");

  // Split anywhere, the verdict is the same (a full grind is too slow at this size: cut at
  // every position near the line ends and at a spread of others).
  for (std::size_t cut = 1; cut < atLimit.size() + 2; cut += (cut % 4093 == 0 ? 1 : 97)) {
    EXPECT_EQ(readHead(atLimit + "\r\n", {cut}).progress, Progress::complete) << cut;
    EXPECT_EQ(readHead(overLimit + "\r\n", {cut}).progress, Progress::malformed) << cut;
  }
  // These cuts run through both CRLFs at the end. The longer input is cut one byte later to keep
  // the same distance from its end.
  for (std::size_t back = 1; back <= 6; ++back) {
    std::size_t cut = atLimit.size() + 2 - back;
    EXPECT_EQ(readHead(atLimit + "\r\n", {cut}).progress, Progress::complete) << cut;
    EXPECT_EQ(readHead(overLimit + "\r\n", {cut + 1}).progress, Progress::malformed) << cut;
  }
  // A line that never ends is refused once the limit is passed, without waiting for its end.
  HeadReader reader;
  std::string piece(kReceiveSize, 'a');
  HeadReader::Step step{Progress::needMore, 0, HeadError::incompleteHead};
  std::size_t pieces = 0;
  while (step.progress == Progress::needMore && pieces < 100) {
    step = reader.feed(piece);
    ++pieces;
  }
  EXPECT_EQ(step.progress, Progress::malformed);
  EXPECT_EQ(step.error, HeadError::headTooLarge);
  // Piece number limit / size + 1 passes the limit, and the refusal comes with the next one. With
  // a limit of 10 and pieces of 4, three pieces make 12 and the fourth is refused: 10 / 4 + 2 = 4.
  EXPECT_EQ(pieces, kMaxHeaderBytes / kReceiveSize + 2);
}

struct TargetCase {
  std::string target;
  std::string rawPath;
  std::string rawQuery;
  std::vector<Text> segments;
  std::string serverName;  // without a host header
};

TEST(RequestHead, Targets) {
  const TargetCase cases[] = {
      {"/", "/", "", {}, ""},
      {"/a/", "/a/", "", {t("a"), t("")}, ""},
      {"/a//b", "/a//b", "", {t("a"), t(""), t("b")}, ""},
      {"//", "//", "", {t(""), t("")}, ""},
      {"/a%20b", "/a%20b", "", {t("a b")}, ""},
      {"/a+b", "/a+b", "", {t("a+b")}, ""},
      {"/a%2Fb", "/a%2Fb", "", {t("a/b")}, ""},
      {"/%zz", "/%zz", "", {t("%zz")}, ""},
      {"/%C3%A9", "/%C3%A9", "", {U"\u00E9"}, ""},
      {"/%FF", "/%FF", "", {U"\uFFFD"}, ""},
      {"/x?y", "/x", "?y", {t("x")}, ""},
      {"/x?", "/x", "?", {t("x")}, ""},
      {"?q", "/", "?q", {}, ""},
      {"_ping", "_ping", "", {t("_ping")}, ""},
      {"http://h/x?y", "/x", "?y", {t("x")}, "h"},
      {"http://127.0.0.1:4587/_ping", "/_ping", "", {t("_ping")}, "127.0.0.1:4587"},
      {"http://h", "", "", {}, "h"},
      {"http://h?x=/y", "", "?x=/y", {}, "h"},
      {"HTTP://h/x", "HTTP://h/x", "", {t("HTTP:"), t(""), t("h"), t("x")}, ""},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    std::string head = "GET " + c.target + " HTTP/1.1\r\n\r\n";
    Outcome outcome = readHead(head, {});
    ASSERT_EQ(outcome.progress, Progress::complete);
    const Request& request = *outcome.request;
    EXPECT_EQ(request.rawPath, c.rawPath);
    EXPECT_EQ(request.rawQuery, c.rawQuery);
    EXPECT_EQ(request.pathSegments, c.segments);
    // With no Host header the name comes from the target and keeps its port, unlike a name from
    // the header, which is cut at the first colon.
    EXPECT_EQ(request.serverName, c.serverName);
  }
}

TEST(RequestHead, FillsEveryField) {
  std::string head =
      "POST http://elsewhere/a/b?c=d HTTP/1.1\r\nHost: example:80\r\nhost: second\r\n"
      "X-Twice: 1\r\nX-Twice: 2\r\n\r\n";
  grind(head, [](const Outcome& outcome) {
    ASSERT_EQ(outcome.progress, Progress::complete);
    const Request& request = *outcome.request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.version, (HttpVersion{1, 1}));
    EXPECT_EQ(request.rawPath, "/a/b");
    EXPECT_EQ(request.rawQuery, "?c=d");
    EXPECT_EQ(request.serverName, "example");  // the host header wins over the target's host
    EXPECT_EQ(request.serverPort, 4587);
    // Repeated headers are kept in order of arrival with their own spelling; serverName came from
    // the first of the two Host lines.
    ASSERT_EQ(request.headers.size(), 4u);
    EXPECT_EQ(request.headers[1].name.bytes(), "host");
    EXPECT_EQ(request.headers[3].value, "2");
    EXPECT_FALSE(request.secure);
    EXPECT_EQ(request.peerAddress, "127.0.0.1");
    EXPECT_EQ(request.pathSegments, (std::vector<Text>{t("a"), t("b")}));
    EXPECT_EQ(request.queryItems, (std::vector<QueryItem>{{"c", "d"}}));
  });
}

TEST(RequestHead, ServerNameFromTheHostHeader) {
  const std::pair<std::string, std::string> cases[] = {
      {"Host: x\r\n", "x"},
      {"Host: 127.0.0.1:4587\r\n", "127.0.0.1"},
      {"HOST:a:b:c\r\n", "a"},
      {"Host:\r\n", ""},
      {"", ""},
  };
  for (const auto& [header, name] : cases) {
    Outcome outcome = readHead("GET / HTTP/1.1\r\n" + header + "\r\n", {});
    ASSERT_EQ(outcome.progress, Progress::complete);
    EXPECT_EQ(outcome.request->serverName, name) << header;
  }
}

TEST(HeaderLine, SplitsAtTheFirstColonAndDropsOneSpace) {
  struct Case {
    std::string line;
    std::string name;
    std::string value;
  };
  // Only one space after the colon is dropped; further spaces, trailing ones and tabs stay in the
  // value. A line without a colon is all name with an empty value, and the name is not trimmed.
  const Case cases[] = {
      {"Host: x", "Host", "x"},     {"Host:x", "Host", "x"}, {"Host:  x", "Host", " x"},
      {"Host: x  ", "Host", "x  "}, {"Junk", "Junk", ""},    {"A : b", "A ", "b"},
      {"A: b: c", "A", "b: c"},     {": v", "", "v"},        {"Host:", "Host", ""},
      {"Host:\tx", "Host", "\tx"},
  };
  for (const Case& c : cases) {
    Header header = splitHeaderLine(c.line);
    EXPECT_EQ(header.name.bytes(), c.name) << c.line;
    EXPECT_EQ(header.value, c.value) << c.line;
  }
}

TEST(PercentDecode, Rules) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  // A "%" without two hex digits stays, and reading goes on at the very next character: in "%%41"
  // the first "%" is kept and "%41" becomes "A". A "+" turns into a space only when the flag is
  // set, and one that came from %2B stays.
  const Case cases[] = {
      {"a%20b", false, "a b"},     {"%zz", false, "%zz"},
      {"%4", false, "%4"},         {"%", false, "%"},
      {"%%41", false, "%A"},       {"%4a%4A", false, "JJ"},
      {"a+b", false, "a+b"},       {"a+b", true, "a b"},
      {"%2B", true, "+"},          {"%00", false, std::string(1, '\0')},
      {"%g1%1g", false, "%g1%1g"},
  };
  for (const Case& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(Utf8, EachBadByteBecomesOneReplacementCharacter) {
  struct Case {
    std::string in;
    Text out;
  };
  // After a bad sequence the decoder moves on by one byte, so leftover continuation bytes fail one
  // by one: ED A0 80 gives three U+FFFD. The last literal is split because "a" is a hex digit and
  // would join the \x80 escape.
  const Case cases[] = {
      {"abc", U"abc"},
      {"\xC3\xA9", U"\u00E9"},
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"\xFF", U"\uFFFD"},
      {"\xC3", U"\uFFFD"},                                // missing continuation
      {"\xC3(", U"\uFFFD("},                              // bad continuation; '(' is kept
      {"\xE2\x82", U"\uFFFD\uFFFD"},                      // truncated: each byte alone
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF5\x80", U"\uFFFD\uFFFD"},
      {"\x80"
       "a",
       U"\uFFFDa"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUtf8Leniently(c.in), c.out) << c.in;
}

TEST(QueryItems, Rules) {
  struct Case {
    std::string raw;
    std::vector<QueryItem> items;
  };
  // One leading "?" is dropped, then items are split at "&" and only then decoded, so %3D gives
  // "=" inside a value. nullopt means the item had no "=", an empty string that nothing followed
  // it. An empty item between two "&" counts, but a trailing "&" adds none: "?a&" has one item.
  const Case cases[] = {
      {"", {}},
      {"?", {}},
      {"?a=1&b", {{"a", "1"}, {"b", std::nullopt}}},
      {"?a=&b=x+y%21", {{"a", ""}, {"b", "x y!"}}},
      {"?a&&b", {{"a", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
      {"?a;b", {{"a;b", std::nullopt}}},
      {"?a&", {{"a", std::nullopt}}},
      {"?&", {{"", std::nullopt}}},
      {"?a=b=c", {{"a", "b=c"}}},
      {"?%61+b=%3D", {{"a b", "="}}},
      {"??x", {{"?x", std::nullopt}}},
  };
  for (const Case& c : cases) EXPECT_EQ(queryItemsOf(c.raw), c.items) << c.raw;
}

TEST(BodyLength, LeadingDigitsOfTheFirstHeader) {
  struct Case {
    Headers headers;
    std::uint64_t length;
  };
  // Reading stops at the first character that is not a digit: "12abc" gives 12, and a leading
  // space or sign gives 0. Larger values stay at 2^64 - 1; with wrap-around, 18446744073709551616
  // would become 0 and the body would be read as the next request.
  const Case cases[] = {
      {{}, 0},
      {{{"Content-Length", "3"}}, 3},
      {{{"content-length", "12abc"}}, 12},
      {{{"CONTENT-LENGTH", "3x"}}, 3},
      {{{"Content-Length", " 12"}}, 0},
      {{{"Content-Length", "-5"}}, 0},
      {{{"Content-Length", "+5"}}, 0},
      {{{"Content-Length", ""}}, 0},
      {{{"Content-Length", "7"}, {"Content-Length", "9"}}, 7},
      {{{"Content-Length", "4294967296"}}, 4294967296u},
      {{{"Content-Length", "18446744073709551615"}}, 18446744073709551615u},
      {{{"Content-Length", "18446744073709551616"}}, 18446744073709551615u},
      {{{"Content-Length", "99999999999999999999999999"}}, 18446744073709551615u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bodyLength(c.headers), c.length)
        << (c.headers.empty() ? std::string("none") : c.headers[0].value);
  }
}

// The socket loop around the reader, over scripted receives.
ConnectionInput scripted(std::vector<std::string> pieces) {
  auto queue = std::make_shared<std::vector<std::string>>(std::move(pieces));
  auto next = std::make_shared<std::size_t>(0);
  return ConnectionInput([queue, next](char* buffer, std::size_t capacity) -> std::size_t {
    // A return of 0 means end of input, as with recv. A script must hold no empty piece, which
    // would return 0 as well and look like the end.
    if (*next == queue->size()) return 0;
    std::string& piece = (*queue)[*next];
    std::size_t count = std::min(capacity, piece.size());
    std::copy_n(piece.data(), count, buffer);
    piece.erase(0, count);
    if (piece.empty()) ++*next;
    return count;
  });
}

TEST(ReadRequest, BodyIsDiscardedAndTheNextRequestStartsAtTheRightByte) {
  // The wire is 61 bytes: a head of 39, a body of 3 and the second request from byte 42. The cuts
  // fall in each of these parts and leave neither piece empty.
  for (std::size_t cut = 1; cut < 60; ++cut) {
    std::string wire = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n";
    ConnectionInput input = scripted({wire.substr(0, cut), wire.substr(cut)});
    ReceivedRequest first = readRequest(input, "peer", 1);
    EXPECT_EQ(first.request.rawPath, "/a");
    EXPECT_EQ(first.bodyLength, 3u);
    // Without this step the second head would begin with "abcGET".
    discardBody(input, first.bodyLength);
    ReceivedRequest second = readRequest(input, "peer", 1);
    EXPECT_EQ(second.request.rawPath, "/b") << cut;
    EXPECT_THROW(readRequest(input, "peer", 1), HeadFailure);
  }
}

TEST(ReadRequest, DiscardStopsAtTheEndOfInput) {
  // Only 2 of the declared body bytes exist, so discardBody must return at the end of input rather
  // than wait for the full count.
  ConnectionInput input = scripted({"GET / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nab"});
  ReceivedRequest received = readRequest(input, "peer", 1);
  discardBody(input, received.bodyLength);
  try {
    readRequest(input, "peer", 1);
    ADD_FAILURE() << "no failure";
  } catch (const HeadFailure& failure) {
    EXPECT_EQ(failure.kind(), HeadError::incompleteHead);
  }
}

TEST(ReadRequest, ReceivesAtMostOnePieceSize) {
  std::vector<std::size_t> asked;
  ConnectionInput input([&asked](char* buffer, std::size_t capacity) -> std::size_t {
    asked.push_back(capacity);
    std::string_view head = "GET / HTTP/1.1\r\n\r\n";
    std::copy(head.begin(), head.end(), buffer);
    return head.size();
  });
  readRequest(input, "", 0);
  // One receive brought the whole head, and readRequest must not ask again: on a blocking socket
  // with no more data that call would wait.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], kReceiveSize);
}

}  // namespace
}  // namespace help

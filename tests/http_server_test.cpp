// The server over real loopback sockets: exact bytes of answers, keep-alive decisions,
// malformed requests and the body discard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/text.h"
#include "server/html_rewrite.h"
#include "server/keep_alive.h"
#include "server/keep_alive_script.h"
#include "support/eventually.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace help {
namespace {

using support::RawClient;
using support::TestServer;
using namespace std::chrono_literals;

// The site of these tests: a few fixed answers chosen by the first path segment.
Response siteAnswer(const Request& request) {
  // A request whose target gives no path segments counts as the empty name and falls through to
  // the 404 at the end.
  std::string first = request.pathSegments.empty() ? "" : encodeUtf8(request.pathSegments[0]);
  // The only fixed answer with its own Content-Length, so under HTTP/1.0 it can be framed without
  // closing the connection.
  if (first == "css") {
    return ResponseBuilder{{200, "OK"},
                           {{"Content-Type", "text/css"}, {"Content-Length", "5"}},
                           ByteBuilder(std::string("hello"))};
  }
  // No Content-Length here, so the server has to choose the framing: chunked for HTTP/1.1, the end
  // of the connection for HTTP/1.0.
  if (first == "method") {
    return ResponseBuilder{{405, "Method Not Allowed"},
                           {{"Content-Type", "text/plain"}},
                           ByteBuilder(std::string("Only GET is supported"))};
  }
  // Sends back the raw path, so a test can tell which request an answer belongs to when several
  // share a connection.
  if (first == "echo") {
    return ResponseBuilder{{200, "OK"},
                           {{"Content-Length", std::to_string(request.rawPath.size())}},
                           ByteBuilder(request.rawPath)};
  }
  return ResponseBuilder{{404, "Not Found"},
                         {{"Content-Type", "text/plain"}},
                         ByteBuilder(std::string("File not found"))};
}

// Serves pingMiddleware over a flag and siteAnswer, counting the site's calls.
struct PingSite {
  // Both pointers have to be declared before the server, because its initialiser copies them into
  // the handler and members are initialised in declaration order.
  std::shared_ptr<KeepAliveFlag> flag = std::make_shared<KeepAliveFlag>(false);
  std::shared_ptr<std::atomic<int>> siteCalls = std::make_shared<std::atomic<int>>(0);
  // The middleware refers to the flag: the handler keeps it alive.
  TestServer server{[flag = flag, application = pingMiddleware(
                                      *flag, [calls = siteCalls](const Request& request) {
                                        // Counted before the answer is built, on a server thread,
                                        // hence the atomic. The captured pointer is const inside
                                        // this lambda, but the counter it points to can still be
                                        // changed.
                                        ++*calls;
                                        return siteAnswer(request);
                                      })](const Request& request) { return application(request); }};
};

// The ping answer has an empty body and no length, so over HTTP/1.1 it consists of the head and
// the terminating zero chunk alone.
constexpr std::string_view kChunkedPing =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";

// One request sent on a fresh connection, the exact bytes that must come back, and whether the
// connection must then serve another request.
struct KeepAliveCase {
  std::string request;
  std::string answer;
  bool staysOpen;
};

TEST(HttpServer, KeepAliveAnswersAndConnectionDecisions) {
  // The rows fix these rules: the Connection value is compared as a whole and without regard to
  // case, so "close, TE" does not close; an HTTP/1.0 answer without a length closes even when
  // keep-alive is asked for; a HEAD answer leaves the connection open even with "close" or
  // HTTP/1.0; and the method plays no part in recognising a ping, as BREW shows.
  const KeepAliveCase cases[] = {
      {"GET /_ping HTTP/1.1\r\n\r\n", std::string(kChunkedPing), true},
      {"GET /_ping HTTP/1.1\r\nConnection: close\r\n\r\n", std::string(kChunkedPing), false},
      {"GET /_ping HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", std::string(kChunkedPing), false},
      {"GET /_ping HTTP/1.1\r\nConnection: close, TE\r\n\r\n", std::string(kChunkedPing), true},
      {"GET /_ping HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", false},
      {"GET /_ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", false},
      {"HEAD /_ping HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", true},
      {"HEAD /_ping HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", true},
      {"HEAD /_ping HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", true},
      {"POST /_ping HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", std::string(kChunkedPing), true},
      {"POST /_ping HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.0 200 OK\r\n\r\n", false},
      {"BREW /_ping HTTP/1.1\r\n\r\n", std::string(kChunkedPing), true},
  };
  PingSite site;
  for (const KeepAliveCase& c : cases) {
    SCOPED_TRACE(c.request);
    // The flag is shared by all rows, so it is cleared each time; otherwise the first ping would
    // satisfy the check for every later one.
    site.flag->store(false);
    RawClient client(site.server.port());
    client.send(c.request);
    // Reads exactly the expected number of bytes. Surplus bytes stay unread and show up in the
    // checks that follow.
    EXPECT_EQ(client.receive(c.answer.size()), c.answer);
    // No waiting is needed: the flag is set before the answer is written, so it must be visible
    // once the answer has arrived.
    EXPECT_TRUE(site.flag->load());
    if (c.staysOpen) {
      EXPECT_TRUE(client.staysOpen());
      // The kept connection serves the next request.
      client.send("GET /echo HTTP/1.1\r\n\r\n");
      // 43 bytes are 17 for the status line, 19 for Content-Length, 2 for the blank line and 5 for
      // "/echo". After the POST row this also shows that its four body bytes were not taken for
      // the next request.
      EXPECT_EQ(client.receive(43), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/echo");
    } else {
      // An empty result means that nothing followed the expected answer before the close.
      EXPECT_EQ(client.receiveUntilClosed(), "");
      EXPECT_TRUE(client.closed());
    }
  }
  // Seven of the twelve rows stay open, and each of those sends one /echo. Adding a row with
  // staysOpen set raises this number.
  EXPECT_EQ(*site.siteCalls, 7);  // only the follow-up requests reached the site
}

TEST(HttpServer, WhichTargetsAreKeepAliveRequests) {
  // A query is ignored, percent escapes are decoded with either case of hex digit (%67 is "g"),
  // and both the absolute form and a missing leading slash are accepted. An extra slash, plain or
  // encoded, another letter case or a further segment makes it an ordinary request for the site.
  const std::pair<std::string, bool> cases[] = {
      {"/_ping", true},   {"/_ping?x=1", true}, {"/%5Fping", true},
      {"/%5fping", true}, {"/_pin%67", true},   {"http://127.0.0.1:4587/_ping", true},
      {"_ping", true},    {"/_ping/", false},   {"//_ping", false},
      {"/_PING", false},  {"/_ping%2F", false}, {"/a/_ping", false},
      {"/", false},
  };
  PingSite site;
  for (const auto& [target, isPing] : cases) {
    SCOPED_TRACE(target);
    site.flag->store(false);
    // The counter is never reset, so each row compares against its own starting value.
    int callsBefore = *site.siteCalls;
    std::string answer = support::exchangeUntilClosed(
        site.server.port(), "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(site.flag->load(), isPing);
    EXPECT_EQ(*site.siteCalls - callsBefore, isPing ? 0 : 1);
    // A ping has Transfer-Encoding directly after the status line, while the other targets here
    // get the site's 404, so the prefix tells the two apart.
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200 OK\r\nTransfer"), isPing) << answer;
  }
}

TEST(HttpServer, FlagIsSetBeforeAnyByteIsWritten) {
  // The peer is gone before the answer is written: the request still counts.
  PingSite site;
  {
    RawClient client(site.server.port());
    client.send("GET /_ping HTTP/1.1\r\n\r\n");
    client.close();
  }
  // There is no answer to wait for, so the flag is polled for about a second at most: 200 rounds
  // of 5 ms.
  for (int i = 0; i < 200 && !site.flag->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(site.flag->load());
}

struct FramingCase {
  std::string request;
  std::string answer;
  bool staysOpen;
};

TEST(HttpServer, FramingOfBuilderAnswers) {
  // With a Content-Length the body goes out as it is. Without one, HTTP/1.1 gets chunks with
  // four-digit hex sizes (000E is 14, 0015 is 21) and HTTP/1.0 gets a bare body ended by the
  // close, even if keep-alive was asked for. Only upper-case HEAD suppresses the body, and then no
  // Transfer-Encoding is sent either; "head" is answered like a GET.
  const FramingCase cases[] = {
      {"GET /css HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 5\r\n\r\nhello", true},
      {"GET /css HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nContent-Length: 5\r\n\r\nhello", false},
      {"GET /css HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nContent-Length: 5\r\n\r\nhello", true},
      {"GET /missing HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "000E\r\nFile not found\r\n0\r\n\r\n",
       true},
      {"GET /missing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nFile not found", false},
      {"HEAD /method HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\n\r\n", true},
      {"head /method HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0015\r\nOnly GET is supported\r\n0\r\n\r\n",
       false},
  };
  PingSite site;
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(site.server.port());
    client.send(c.request);
    EXPECT_EQ(client.receive(c.answer.size()), c.answer);
    if (c.staysOpen) {
      EXPECT_TRUE(client.staysOpen());
    } else {
      EXPECT_EQ(client.receiveUntilClosed(), "");
      EXPECT_TRUE(client.closed());
    }
  }
}

TEST(HttpServer, MalformedRequestsCloseWithoutAnAnswer) {
  // In order: a doubled space, no version, a lower-case version, an empty line before the request
  // line, and a head that never ends. In the third row it is the version that fails, since the
  // framing test gets an answer for a lower-case method.
  const std::string cases[] = {
      "GET  / HTTP/1.1\r\n\r\n", "GET /\r\n\r\n",
      "get / http/1.1\r\n\r\n",  "\r\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n",  // then the peer closes its side
  };
  PingSite site;
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    RawClient client(site.server.port());
    client.send(request);
    // Ends the input, so the unfinished head in the last row meets the end of the stream instead
    // of waiting for more bytes.
    client.shutdownSending();
    EXPECT_EQ(client.receiveUntilClosed(), "");
    EXPECT_TRUE(client.closed());
  }
  EXPECT_EQ(*site.siteCalls, 0);
  // Each of the five connections reports a failure from a server thread, possibly after the client
  // has seen the close, so the count is waited for.
  EXPECT_TRUE(site.server.failures().waitForCount(std::size(cases), 2s));
}

TEST(HttpServer, HeadLimitOnTheWire) {
  PingSite site;
  // Builds a head whose lines, with their line ends but without the final blank line, total
  // linesTotal bytes. The request line takes 20 and "X: " with its line end 5, so 51200 leaves
  // 51175 letters. The subtraction is unsigned: linesTotal must be at least 25.
  auto head = [](std::size_t linesTotal) {
    std::string requestLine = "GET /echo HTTP/1.1\r\n";
    return requestLine + "X: " + std::string(linesTotal - requestLine.size() - 5, 'a') + "\r\n\r\n";
  };
  {
    RawClient client(site.server.port());
    // Exactly at the limit, the head is still accepted.
    client.send(head(51200));
    EXPECT_EQ(client.receive(43), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/echo");
  }
  {
    RawClient client(site.server.port());
    // One byte more and the connection closes without an answer.
    client.send(head(51201));
    EXPECT_EQ(client.receiveUntilClosed(), "");
    EXPECT_TRUE(client.closed());
  }
}

TEST(HttpServer, CarriageReturnAndLineFeedInDifferentReceives) {
  PingSite site;
  RawClient client(site.server.port());
  // The pauses between the sends make it likely that the server receives the pieces separately;
  // sent back to back they could arrive as one.
  client.send("GET /echo HTTP/1.1\r");
  std::this_thread::sleep_for(50ms);
  client.send("\n\r");
  std::this_thread::sleep_for(50ms);
  client.send("\n");
  // HTTP/1.1 comes back only when the CR was removed from "HTTP/1.1\r".
  EXPECT_EQ(client.receive(43), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/echo");
}

TEST(HttpServer, BodyIsDiscardedAndTheSecondRequestInThePacketIsAnswered) {
  PingSite site;
  // "3x" has to behave like "3": the leading digits count and the rest is ignored.
  for (std::string length : {"3", "3x"}) {
    RawClient client(site.server.port());
    // Both requests leave in one send, so bytes of the second may already have been read along
    // with the first and must not be lost.
    client.send("POST /echo HTTP/1.1\r\nContent-Length: " + length +
                "\r\n\r\nabcGET /echo/2 HTTP/1.1\r\n\r\n");
    std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/echo";
    std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n/echo/2";
    EXPECT_EQ(client.receive(first.size() + second.size()), first + second);
  }
  // A body without a length is read as the next request, which fails.
  RawClient client(site.server.port());
  client.send("POST /echo HTTP/1.1\r\n\r\nabc\r\n\r\n");
  EXPECT_EQ(client.receiveUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/echo");
}

// File answers over a real socket: one that cannot be read whole fails and the connection
// closes; only full buffers already sent stay sent. An ordinary one is unchanged.
class FileAnswersOnTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("http_server_test_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any server reads it.
    std::ofstream(folder_ / "short.txt", std::ios::binary) << "0123456789";
    // Starting at 100000 keeps every number at six digits, so each line has 12 bytes and 10,000
    // lines give 120,000.
    for (int i = 0; i < 10000; ++i) long_ += "line " + std::to_string(100000 + i) + "\n";
    std::ofstream(folder_ / "long.txt", std::ios::binary) << long_;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const char* name) const { return (folder_ / name).string(); }

  // Serves each table entry at its key (the raw path).
  static TestServer serve(std::map<std::string, ResponseFile> files) {
    // The table is const and shared, so handler calls on different threads can read it without a
    // lock. A path that is not in it makes at() throw.
    auto table = std::make_shared<const std::map<std::string, ResponseFile>>(std::move(files));
    return TestServer(
        [table](const Request& request) -> Response { return table->at(request.rawPath); });
  }

  std::filesystem::path folder_;
  std::string long_;  // 120,000 bytes: more than three buffers
};

TEST_F(FileAnswersOnTheWire, WhatCannotBeReadWholeFailsTheAnswer) {
  struct Case {
    std::string request;
    ResponseFile answer;
    std::string failure;
    // How many full builder buffers reach the client before the failure; 0 means not even the head
    // goes out.
    std::size_t buffersSent;
  };
  // short.txt holds ten bytes: a part of 20 from offset 2 finds only 8, and one starting at 11
  // lies wholly past the end.
  const Case cases[] = {
      {"GET /x HTTP/1.1", {{200, "OK"}, {}, folder_.string(), {}}, "not a regular file", 0},
      // Without a length to give, even the head needs the file: no absurd length goes out.
      {"HEAD /x HTTP/1.1", {{200, "OK"}, {}, folder_.string(), {}}, "not a regular file", 0},
      {"GET /x HTTP/1.1",
       {{206, "Partial"}, {}, path("short.txt"), FilePart{2, 20}},
       "ends before",
       0},
      {"GET /x HTTP/1.0", {{200, "OK"}, {}, path("short.txt"), FilePart{11, 1}}, "ends before", 0},
      // 120,000 bytes of 200,000: three full buffers had left when the file ran out.
      {"GET /x HTTP/1.1",
       {{200, "OK"}, {}, path("long.txt"), FilePart{0, 200000}},
       "ends before",
       3},
  };
  // The head is part of this text because it shares the first buffer with the start of the body;
  // the expected bytes are a prefix of both together.
  const std::string longAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + long_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + " " + c.answer.path);
    // A new server for each row, so the first recorded failure is this row's own.
    TestServer server = serve({{"/x", c.answer}});
    RawClient client(server.port());
    client.send(c.request + "\r\n\r\n");
    // Compared inside EXPECT_TRUE, so a mismatch does not print many thousands of bytes.
    EXPECT_TRUE(client.receiveUntilClosed() ==
                longAnswer.substr(0, c.buffersSent * kBuilderBufferSize));
    EXPECT_TRUE(client.closed());
    // An assertion, because the next line indexes the first failure and needs it to exist.
    ASSERT_TRUE(server.failures().waitForCount(1, 2s));
    std::string failure = support::failureText(server.failures().failures()[0]);
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

TEST_F(FileAnswersOnTheWire, FileShorterThanTheSizeItReportsFailsTheAnswer) {
  // The system's own files report a size of a whole page and hold a few bytes.
  const std::string reporting = "/sys/class/net/lo/mtu";
  std::error_code error;
  // On an error file_size returns the largest value of its type, so a missing file is skipped as
  // well.
  if (std::filesystem::file_size(reporting, error) != 4096) GTEST_SKIP() << "no " << reporting;
  TestServer server = serve({{"/x", {{200, "OK"}, {}, reporting, std::nullopt}}});
  RawClient client(server.port());
  client.send("GET /x HTTP/1.1\r\n\r\n");
  // Not even the head may arrive: it would announce 4096 bytes that the file cannot supply.
  EXPECT_EQ(client.receiveUntilClosed(), "");
  EXPECT_TRUE(client.closed());
  ASSERT_TRUE(server.failures().waitForCount(1, 2s));
  EXPECT_NE(support::failureText(server.failures().failures()[0]).find("ends before"),
            std::string::npos);
}

TEST_F(FileAnswersOnTheWire, OrdinaryFileAnswersAreUnchanged) {
  TestServer server = serve({
      {"/short", {{200, "OK"}, {{"Content-Type", "text/plain"}}, path("short.txt"), std::nullopt}},
      {"/part", {{206, "Partial"}, {}, path("short.txt"), FilePart{2, 3}}},
      {"/long", {{200, "OK"}, {}, path("long.txt"), std::nullopt}},
  });
  RawClient client(server.port());
  // Content-Length comes before the answer's own headers, HEAD gives the same head as GET, and
  // FilePart{2, 3} selects the three bytes "234".
  const std::pair<std::string, std::string> exchanges[] = {
      {"GET /short HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n\r\n0123456789"},
      {"HEAD /short HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n\r\n"},
      {"GET /part HTTP/1.1", "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\n234"},
      {"GET /long HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 120000\r\n\r\n" + long_},
  };
  // One kept connection: each answer leaves it open for the next.
  for (const auto& [request, answer] : exchanges) {
    SCOPED_TRACE(request);
    client.send(request + "\r\n\r\n");
    // Exactly one answer is read each time, so a stray byte, such as a body after HEAD, would
    // shift the next answer and fail it.
    EXPECT_TRUE(client.receive(answer.size()) == answer);
  }
  EXPECT_TRUE(client.staysOpen());
  // Checked while the client is still connected, so its own disconnection cannot add to the count.
  EXPECT_EQ(server.failures().count(), 0u);
}

// Only a regular file gives a file answer, written plainly or rewritten as HTML. A folder, a
// FIFO without a writer and a device are refused at once, with nothing written, and leave no
// thread or descriptor behind; a regular file's answer is unchanged.
TEST_F(FileAnswersOnTheWire, OnlyARegularFileIsRead) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should an answer still wait in its open, a writer that comes and goes lets it go on.
  struct FifoWriterAtEnd {
    std::string path;
    ~FifoWriterAtEnd() {
      // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody has it open for
      // reading, so this cannot hang; if a reader is waiting in its open, the call succeeds and
      // releases it.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } writerAtEnd{fifo};
  std::ofstream(folder_ / "page.html", std::ios::binary) << "<html><head></head>Help</html>";
  const std::string script(kKeepAliveScript);

  struct Case {
    std::string name;
    std::string file;
    std::optional<FilePart> part;
    std::string plain;      // "" for a refusal
    std::string rewritten;  // "" for a refusal
  };
  // Rewriting puts the script after <head>, which changes the length, so those answers are
  // chunked. 00BD is the script's size, 189 bytes, and has to change in both rows if the script's
  // length does. 0012 is the 18 bytes of "</head>Help</html>"; the part from offset 6 stops after
  // "</h", leaving 14, or 000E.
  const Case cases[] = {
      {"folder", folder_.string(), std::nullopt, "", ""},
      {"fifo", fifo, std::nullopt, "", ""},
      {"zero", "/dev/zero", std::nullopt, "", ""},
      {"zero-part", "/dev/zero", FilePart{0, 20}, "", ""},
      {"null", "/dev/null", std::nullopt, "", ""},
      {"page", path("page.html"), std::nullopt,
       "HTTP/1.1 200 OK\r\nContent-Length: 30\r\nContent-Type: text/html\r\n\r\n"
       "<html><head></head>Help</html>",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0006\r\n<html>\r\n0006\r\n<head>\r\n00BD\r\n" +
           script + "\r\n0012\r\n</head>Help</html>\r\n0\r\n\r\n"},
      {"page-part", path("page.html"), FilePart{6, 20},
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nContent-Type: text/html\r\n\r\n"
       "<head></head>Help</h",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0006\r\n<head>\r\n00BD\r\n" +
           script + "\r\n000E\r\n</head>Help</h\r\n0\r\n\r\n"},
  };
  // Filled completely before the server starts and only read afterwards, so the handler needs no
  // lock.
  auto answers = std::make_shared<std::map<std::string, Response>>();
  for (const Case& c : cases) {
    const ResponseFile answer{{200, "OK"}, {{"Content-Type", "text/html"}}, c.file, c.part};
    answers->emplace("/plain/" + c.name, answer);
    answers->emplace("/rewritten/" + c.name, rewriteResponse(answer));
  }
  TestServer server([answers](const Request& request) { return answers->at(request.rawPath); });
  // The listener's own threads have all started once it has answered.
  support::exchangeUntilClosed(server.port(), "GET /plain/page HTTP/1.0\r\n\r\n");

  // Failures expected so far, over all rows and both ways, because the server's list keeps
  // growing.
  std::size_t refusals = 0;
  for (const Case& c : cases) {
    for (const auto& [way, expected] : {std::pair{"plain", c.plain}, {"rewritten", c.rewritten}}) {
      SCOPED_TRACE(std::string(way) + " " + c.name);
      // Both counts are taken before the client connects, so its socket and whatever the server
      // opens for it must be gone again at the end.
      const std::size_t descriptors = support::openDescriptorCount();
      const std::size_t threads = support::threadCount();
      const auto start = std::chrono::steady_clock::now();
      std::string received;
      {
        // The inner scope destroys the client before threads and descriptors are compared.
        RawClient client(server.port());
        client.send("GET /" + std::string(way) + "/" + c.name +
                    " HTTP/1.1\r\nConnection: close\r\n\r\n");
        // Past the answer's end its close shows; an endless answer cannot fill memory.
        received = client.receive(expected.size() + 256, 3s);
        EXPECT_TRUE(client.closed());
      }
      const auto took = std::chrono::steady_clock::now() - start;
      // Well below the 3 s given to receive, so an answer stuck opening the FIFO fails here.
      EXPECT_LT(took, 1s);
      EXPECT_EQ(received, expected);
      if (expected.empty()) {
        ASSERT_TRUE(server.failures().waitForCount(++refusals, 1s));
        // Requests run one at a time, so the newest failure belongs to this one.
        const std::string failure = support::failureText(server.failures().failures().back());
        EXPECT_NE(failure.find("not a regular file"), std::string::npos) << failure;
      }
      // The server's thread may still be finishing when the client sees the close, so the counts
      // get up to a second to fall back.
      EXPECT_TRUE(support::eventually(
          [&] {
            return support::threadCount() <= threads &&
                   support::openDescriptorCount() <= descriptors;
          },
          1s));
    }
  }
  // Exactly the ten refusals, five files in two ways: the page answers add no failure.
  EXPECT_EQ(server.failures().count(), refusals);
}

TEST(HttpServer, RequestFieldsFromTheWire) {
  auto seen = std::make_shared<std::optional<Request>>();
  auto lock = std::make_shared<std::mutex>();
  TestServer server([seen, lock](const Request& request) -> Response {
    // The handler runs on a server thread while the test reads the copy on its own, so both take
    // this lock.
    std::lock_guard guard(*lock);
    *seen = request;
    return ResponseBuilder{{204, "No Content"}, {}, {}};
  });
  RawClient client(server.port());
  client.send("GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: localhost:4587\r\nA:  b \r\n\r\n");
  // The 27 bytes are the status line and the blank line: a 204 gets no Transfer-Encoding although
  // no length was given.
  EXPECT_EQ(client.receive(27), "HTTP/1.1 204 No Content\r\n\r\n");
  std::lock_guard guard(*lock);
  ASSERT_TRUE(seen->has_value());
  const Request& request = **seen;
  EXPECT_EQ(request.serverName, "localhost");
  // The port comes from the listening socket, not from the 4587 in the Host header.
  EXPECT_EQ(request.serverPort, server.port());
  EXPECT_EQ(request.peerAddress, "127.0.0.1");
  EXPECT_EQ(request.pathSegments, (std::vector<Text>{U"a b", U"c"}));
  // A name without "=" has no value at all, which differs from an empty one.
  EXPECT_EQ(request.queryItems, (std::vector<QueryItem>{{"x", "1"}, {"y", std::nullopt}}));
  ASSERT_EQ(request.headers.size(), 2u);
  // Only one space after the colon is dropped; the second one and the trailing space belong to the
  // value.
  EXPECT_EQ(request.headers[1].value, " b ");
}

}  // namespace
}  // namespace help

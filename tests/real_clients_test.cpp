// curl and python's http.client read the server's answers and reuse its kept connections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace help {
namespace {

using support::TestServer;

// Bodies large enough to cross buffers and to hold an inserted piece.
std::string streamBody() {
  return std::string(40000, 'x') + std::string(10000, 'y') + std::string(3, 'z');
}

Response answerFor(const Request& request) {
  if (request.rawPath == "/length") {
    return ResponseBuilder{{200, "OK"},
                           {{"Content-Length", "5"}, {"Content-Type", "text/plain"}},
                           ByteBuilder(std::string("hello"))};
  }
  if (request.rawPath == "/chunked") {
    return ResponseBuilder{{404, "Not Found"}, {}, ByteBuilder(std::string("File not found"))};
  }
  return ResponseStream{[](const StartResponse& start) {
    SinkPtr<ByteBuilder> sink = start({200, "OK"}, {{"Content-Type", "text/plain"}});
    ByteBuilder copies;
    for (int i = 0; i < 5; ++i) copies.append(Chunk(std::string(8000, 'x')));
    sink->feed(std::vector<ByteBuilder>{copies});
    sink->feed(std::vector<ByteBuilder>{ByteBuilder(std::string(10000, 'y'))});  // inserted
    sink->feed(std::vector<ByteBuilder>{ByteBuilder(std::string(3, 'z'))});
    sink->finish();
    return sink->result();
  }};
}

// Runs a command and returns its standard output; fails the test when it exits non-zero.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    out.append(buffer, got);
  }
  int status = pclose(pipe.release());
  EXPECT_EQ(status, 0) << command;
  return out;
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class RealClients : public ::testing::Test {
 protected:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // Each connection ends with a failure once its client has gone: the end of input where
  // the next request head would start.
  std::size_t connectionsEnded() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return server_.failures().count();
  }
  TestServer server_{answerFor};
};

TEST_F(RealClients, CurlReadsEveryFramingAndReusesTheConnection) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  std::string curl = "curl -s --max-time 10 --http1.1 ";
  EXPECT_EQ(run(curl + url("/length")), "hello");
  EXPECT_EQ(run(curl + url("/chunked")), "File not found");
  EXPECT_EQ(run(curl + url("/stream")), streamBody());
  std::size_t before = connectionsEnded();
  // Three transfers in one run: only the first connects.
  EXPECT_EQ(run(curl + "-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " +
                url("/stream") + " " + url("/chunked") + " " + url("/length")),
            "1 0 0 ");
  EXPECT_EQ(connectionsEnded() - before, 1u);
  // HTTP/1.0: the streamed body has no length and ends with the connection.
  EXPECT_EQ(run("curl -s --max-time 10 --http1.0 " + url("/stream")), streamBody());
  EXPECT_EQ(run("curl -s --max-time 10 --http1.0 " + url("/chunked")), "File not found");
}

TEST_F(RealClients, PythonHttpClientReadsEveryFramingAndReusesTheConnection) {
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  std::string script = R"(
import http.client, sys
port = int(sys.argv[1])
expected = {'/length': (200, b'hello'), '/chunked': (404, b'File not found'),
            '/stream': (200, b'x' * 40000 + b'y' * 10000 + b'z' * 3)}
connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
sockets = set()
for path in ['/stream', '/length', '/chunked', '/stream']:
    connection.request('GET', path)
    answer = connection.getresponse()
    body = answer.read()
    assert (answer.status, body) == expected[path], (path, answer.status, len(body))
    sockets.add(id(connection.sock))
connection.close()
print('kept' if len(sockets) == 1 else 'reconnected')
class Http10(http.client.HTTPConnection):
    _http_vsn = 10
    _http_vsn_str = 'HTTP/1.0'
for path in ['/stream', '/chunked']:
    old = Http10('127.0.0.1', port, timeout=10)
    old.request('GET', path)
    answer = old.getresponse()
    assert answer.version == 10 and answer.will_close, path
    assert (answer.status, answer.read()) == expected[path], path
    old.close()
print('http/1.0 ok')
)";
  std::size_t before = connectionsEnded();
  EXPECT_EQ(
      run("python3 -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\" " + std::to_string(server_.port())),
      "kept\nhttp/1.0 ok\n");
  EXPECT_EQ(connectionsEnded() - before, 1u);  // the HTTP/1.0 answers closed without a failure
}

}  // namespace
}  // namespace help

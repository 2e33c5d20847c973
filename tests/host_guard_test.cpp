// Which requests are addressed to this machine's viewer, and the application that refuses the
// others before the keep-alive path and the site see them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "server/help_server.h"
#include "server/host_guard.h"
#include "server/http_request.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace help {
namespace {

using support::RawClient;
using support::TestServer;

// The Request that the server makes of a whole head.
Request requestOf(const std::string& head) {
  HeadReader reader;
  EXPECT_EQ(reader.feed(head).progress, HeadReader::Progress::complete) << head;
  return requestFromHead(reader, "127.0.0.1", kServerPort);
}

struct AddressCase {
  std::string target;
  std::string hostLines;  // header lines, each with its CR LF
  bool addressedToViewer;
};

TEST(HostGuard, WhichRequestsAreAddressedToTheViewer) {
  const AddressCase cases[] = {
      {"/x", "", true},
      {"/x", "Host: 127.0.0.1\r\n", true},
      {"/x", "Host: 127.0.0.1:4587\r\n", true},
      {"/x", "Host: 127.0.0.1:80\r\n", true},  // the port is not looked at
      {"/x", "Host: localhost\r\n", true},
      {"/x", "HOST: LOCALHOST:4587\r\n", true},
      {"/x", "Host: LocalHost\r\n", true},
      {"/x", "Host: [::1]\r\n", true},
      {"/x", "Host: [::1]:4587\r\n", true},
      {"/x", "Host:\r\n", true},
      {"/x", "Host: evil.example\r\n", false},
      {"/x", "Host: evil.example:4587\r\n", false},
      {"/x", "Host: 127.0.0.1.evil.example\r\n", false},
      {"/x", "Host: localhost.evil.example:4587\r\n", false},
      {"/x", "Host: 127.0.0.2\r\n", false},
      {"/x", "Host: [::2]:4587\r\n", false},
      {"/x", "Host: [::1\r\n", false},  // no "]": the whole value is the name
      {"/x", "Host: [::1].evil.example\r\n", false},
      {"/x", "Host: [::1]evil:4587\r\n", false},
      {"/x", "Host: :4587\r\n", true},  // an empty name before the port
      // Only the first Host header counts.
      {"/x", "Host: 127.0.0.1\r\nHost: evil.example\r\n", true},
      {"/x", "Host: evil.example\r\nhost: 127.0.0.1\r\n", false},
      // Without a Host header, the absolute target's host; with one, the header.
      {"http://evil.example/x", "", false},
      {"http://evil.example:4587/x", "", false},
      {"http://127.0.0.1:4587/x", "", true},
      {"http://LOCALHOST/x", "", true},
      {"http://[::1]:4587/x", "", true},
      {"http://evil.example/x", "Host: 127.0.0.1:4587\r\n", true},
      {"http://127.0.0.1/x", "Host: evil.example\r\n", false},
  };
  for (const AddressCase& c : cases) {
    const std::string head = "GET " + c.target + " HTTP/1.1\r\n" + c.hostLines + "\r\n";
    SCOPED_TRACE(head);
    EXPECT_EQ(isAddressedToViewer(requestOf(head)), c.addressedToViewer);
  }
}

// helpApplication over a flag and a site that counts its calls, served on a real socket.
struct GuardedViewer {
  std::shared_ptr<KeepAliveFlag> flag = std::make_shared<KeepAliveFlag>(false);
  std::shared_ptr<std::atomic<int>> siteCalls = std::make_shared<std::atomic<int>>(0);
  // The application refers to the flag: the handler keeps it alive.
  TestServer server{
      [flag = flag,
       application = helpApplication(*flag, [calls = siteCalls](const Request&) -> Response {
         ++*calls;
         return ResponseBuilder{{200, "OK"},
                                {{"Content-Type", "text/plain"}, {"Content-Length", "4"}},
                                ByteBuilder(std::string("page"))};
       })](const Request& request) { return application(request); }};
};

constexpr std::string_view kRefused11 =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
    "0009\r\nForbidden\r\n0\r\n\r\n";
constexpr std::string_view kRefused10 =
    "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nForbidden";
constexpr std::string_view kPing11 =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
constexpr std::string_view kPage11 =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\npage";

struct GuardCase {
  std::string request;
  std::string_view answer;
  bool keepsAlive;
  bool reachesSite;
};

TEST(HostGuard, RefusedRequestsNeitherKeepAliveNorReachTheSite) {
  const GuardCase cases[] = {
      {"GET /_ping HTTP/1.1\r\nHost: evil.example:4587\r\n\r\n", kRefused11, false, false},
      {"POST /_ping HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\nab", kRefused11,
       false, false},
      {"GET http://evil.example/_ping HTTP/1.1\r\n\r\n", kRefused11, false, false},
      {"GET /_ping HTTP/1.0\r\nHost: 127.0.0.1.evil.example\r\n\r\n", kRefused10, false, false},
      {"GET /index.html HTTP/1.1\r\nHost: evil.example:4587\r\n\r\n", kRefused11, false, false},
      {"GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:4587\r\n\r\n", kPing11, true, false},
      {"GET /_ping HTTP/1.1\r\nHost: [::1]:4587\r\n\r\n", kPing11, true, false},
      {"GET /_ping HTTP/1.1\r\n\r\n", kPing11, true, false},
      {"GET /index.html HTTP/1.1\r\nHost: localhost:4587\r\n\r\n", kPage11, false, true},
      {"GET /index.html HTTP/1.1\r\n\r\n", kPage11, false, true},
  };
  GuardedViewer viewer;
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.request);
    viewer.flag->store(false);
    const int callsBefore = *viewer.siteCalls;
    RawClient client(viewer.server.port());
    client.send(c.request);
    EXPECT_EQ(client.receive(c.answer.size()), c.answer);
    // Nothing follows the answer: 1.1 keeps the connection, 1.0 closes it.
    if (c.request.find("HTTP/1.0") != std::string::npos) {
      EXPECT_EQ(client.receiveUntilClosed(), "");
    } else {
      EXPECT_TRUE(client.staysOpen());
    }
    EXPECT_EQ(viewer.flag->load(), c.keepsAlive);
    EXPECT_EQ(*viewer.siteCalls - callsBefore, c.reachesSite ? 1 : 0);
  }
}

}  // namespace
}  // namespace help

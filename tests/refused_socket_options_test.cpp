// A system that lacks the options tuning how bytes leave (TCP_NODELAY, TCP_NOTSENT_LOWAT):
// this program's own setsockopt refuses every TCP-level option with ENOPROTOOPT, as such a
// kernel or compatibility layer does, and hands every other call to the system's. The viewer
// must still answer as usual.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "common/text.h"
#include "server/help_server.h"
#include "server/keep_alive_script.h"
#include "site/static_site.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

std::atomic<int> refusedNoDelay{0};
std::atomic<int> refusedUnsentLimit{0};

using SetSocketOption = int (*)(int, int, int, const void*, socklen_t);

}  // namespace

extern "C" int setsockopt(int socket, int level, int option, const void* value,
                          socklen_t length) noexcept {
  if (level == IPPROTO_TCP) {
    if (option == TCP_NODELAY) ++refusedNoDelay;
    if (option == TCP_NOTSENT_LOWAT) ++refusedUnsentLimit;
    errno = ENOPROTOOPT;
    return -1;
  }
  static const auto system = reinterpret_cast<SetSocketOption>(dlsym(RTLD_NEXT, "setsockopt"));
  return system(socket, level, option, value, length);
}

namespace help {
namespace {

using support::RawClient;
using support::TestServer;
using namespace std::chrono_literals;

constexpr std::string_view kPage = "<html><head><title>Help</title></head><body>Hi</body></html>";

// The application the viewer runs over a site of one page.
struct OnePageViewer {
  std::shared_ptr<KeepAliveFlag> flag = std::make_shared<KeepAliveFlag>(false);
  // The application refers to the flag: the handler keeps it alive.
  TestServer server{
      [flag = flag,
       application = helpApplication(*flag, [](const Request& request) {
         SiteHandlerSettings settings;
         settings.lookup = [](const std::vector<Text>&) -> LookupResult {
           return SiteFile{kPage.size(), Chunk(std::string(kPage)), U"index.html", std::nullopt};
         };
         return handleSiteRequest(settings, request);
       })](const Request& request) { return application(request); }};
};

constexpr std::string_view kPageRequest =
    "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:4587\r\n\r\n";
constexpr std::string_view kPingRequest = "GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:4587\r\n\r\n";
// The page leaves in several sends: the part before the inserted script, the script, the rest.
const std::string kPageAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
    "0006\r\n<html>\r\n0006\r\n<head>\r\n00BD\r\n" +
    std::string(kKeepAliveScript) +
    "\r\n0030\r\n<title>Help</title></head><body>Hi</body></html>\r\n0\r\n\r\n";
constexpr std::string_view kPingAnswer =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";

TEST(RefusedSocketOptions, APageAndAKeptConnectionAreAnsweredAsUsual) {
  OnePageViewer viewer;
  {
    RawClient client(viewer.server.port());
    client.send(std::string(kPageRequest.substr(0, kPageRequest.size() - 2)) +
                "Connection: close\r\n\r\n");
    EXPECT_EQ(client.receiveUntilClosed(), kPageAnswer);
    EXPECT_TRUE(client.closed());
  }
  {
    RawClient client(viewer.server.port());
    client.send(kPageRequest);
    EXPECT_EQ(client.receive(kPageAnswer.size()), kPageAnswer);
    client.send(kPingRequest);
    EXPECT_EQ(client.receive(kPingAnswer.size()), kPingAnswer);
    EXPECT_TRUE(viewer.flag->load());
    EXPECT_TRUE(client.staysOpen());
  }
  // Each connection asked for both options and was refused: the refusal was really met.
  EXPECT_EQ(refusedNoDelay.load(), 2);
  EXPECT_EQ(refusedUnsentLimit.load(), 2);
}

}  // namespace
}  // namespace help

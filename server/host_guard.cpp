#include "server/host_guard.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace help {
namespace {

// "[::1]:4587" names "[::1]"; "127.0.0.1:4587" names "127.0.0.1". A "[" without its "]", or
// a "]" followed by anything but a port, keeps the whole authority, which then matches no
// viewer name.
std::string_view hostNameOf(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return authority;
    const std::string_view rest = authority.substr(close + 1);
    return rest.empty() || rest.starts_with(':') ? authority.substr(0, close + 1) : authority;
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool isAddressedToViewer(const Request& request) {
  // Without a Host header, the server name is the absolute target's host, port included.
  const std::string* host = firstHeader(request.headers, "host");
  const std::string_view name = hostNameOf(host != nullptr ? *host : request.serverName);
  if (name.empty()) return true;
  // The viewer's names are ASCII, so folding Latin-1 capitals too changes no outcome.
  const std::string folded = foldLatin1(name);
  return std::find(kViewerHostNames.begin(), kViewerHostNames.end(), folded) !=
         kViewerHostNames.end();
}

Application loopbackOnly(Application application) {
  return [application = std::move(application)](const Request& request) -> Response {
    if (!isAddressedToViewer(request)) return forbiddenAnswer();
    return application(request);
  };
}

}  // namespace help

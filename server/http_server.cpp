#include "server/http_server.h"

#include <stdexcept>

namespace help {

// Placeholder until the HTTP server lands.
void runHttpServer(const ServerSettings&, Application) {
  throw std::runtime_error("no HTTP server yet");
}

}  // namespace help

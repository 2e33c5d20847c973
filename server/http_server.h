// The HTTP/1.x server: listener, connection threads, idle time-outs.
#pragma once

#include "server/server_settings.h"

namespace help {

// The server thread's whole work: starts the socket layer and the listener thread, then sleeps
// for ever. Returns only by failing.
[[noreturn]] void runHttpServer(const ServerSettings& settings, Application application);

}  // namespace help

/*
 * Builds one constant settings object on the first call and hands out references to it afterwards.
 */
#include "server/server_settings.h"

namespace help {

const ServerSettings& serverSettings() {
  static const ServerSettings settings{kServerPort, kServerHost, ignoreServerException,
                                       kConnectionIdleTimeout};
  return settings;
}

void ignoreServerException(std::exception_ptr) {}

}  // namespace help

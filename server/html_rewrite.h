// Rewriting of HTML answers: the keep-alive script goes into every HTML body.
#pragma once

#include "common/http_types.h"

namespace help {

// Returns HTML answers as streamed answers whose body carries the keep-alive script, and
// every other answer unchanged.
Response rewriteResponse(Response answer);

}  // namespace help

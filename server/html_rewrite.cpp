#include "server/html_rewrite.h"

namespace help {

// Placeholder until the HTML pipeline lands: answers pass unchanged.
Response rewriteResponse(Response answer) { return answer; }

}  // namespace help

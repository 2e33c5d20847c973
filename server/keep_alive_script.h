// The keep-alive script injector: puts the script that requests "/_ping" into HTML bodies.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/bytes.h"
#include "common/sink.h"

namespace help {

// The anchor after which the script goes: exact bytes, lower case, nothing inside the tag.
// Both constants are defined once, so every chunk made from them shares the same bytes.
extern const std::string_view kHeadTag;

// Requests the keep-alive path every 60 seconds while the page is open (189 bytes).
extern const std::string_view kKeepAliveScript;

// The length of the longest end of `bytes` that is a proper or whole prefix of kHeadTag
// (6 down to 1), or 0 when there is none.
std::size_t findPartialTagSuffix(std::string_view bytes);

// The stage that inserts kKeepAliveScript once: right after the first kHeadTag of the body,
// wherever chunk boundaries fall, or after its last byte when there is none. It holds back at
// most 5 bytes and emits only slices of its input chunks and of the two constants.
StagePtr<Chunk, Chunk> injectKeepAliveScript();

}  // namespace help

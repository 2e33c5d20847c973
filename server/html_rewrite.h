// Rewriting of HTML answers: the keep-alive script goes into every HTML body.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "common/http_types.h"

namespace help {

// Compared byte for byte, case included, with the start of the first content type.
inline constexpr std::string_view kHtmlTypePrefix = "text/html";
// Compared byte for byte, case included, with a whole content-encoding value.
inline constexpr std::string_view kGzipEncoding = "gzip";
// File bodies are read in pieces of at most this many bytes.
inline constexpr std::size_t kFileReadChunkSize = 4096;

// Returns HTML answers as streamed answers whose body carries the keep-alive script, and
// every other answer unchanged. A streamed answer is always wrapped: whether it is HTML shows
// only when its body announces its headers.
Response rewriteResponse(Response answer);

// True when the first "content-type" header's value begins with kHtmlTypePrefix.
bool isHtmlHeaders(const Headers& headers);

// A streamed answer that writes `answer` through htmlHeaderCallback of the server's
// StartResponse.
Response wrapHtmlResponse(Response answer);

// Writes the body of an answer of any kind through `start` and returns the final result of
// the sink it got; fails when writing fails. File bodies are opened only after `start` was
// called and read in kFileReadChunkSize pieces.
bool runResponseBody(const Response& answer, const StartResponse& start);

// The StartResponse handed to a wrapped body: non-HTML headers go straight to `server`; HTML
// ones get the rewriting pipeline in front of the server's sink.
StartResponse htmlHeaderCallback(StartResponse server);

// Removes the first "content-encoding" header whose value is exactly kGzipEncoding; the flag
// tells whether one was removed.
std::pair<bool, Headers> stripGzipEncoding(const Headers& headers);

// Drops every "content-length" header, starts the server's answer, and returns the injector in
// front of the byte-to-builder stage in front of the server's sink.
SinkPtr<Chunk> startRewrittenBody(const StartResponse& server, const Status& status,
                                  const Headers& headers);

// The front half of the pipeline: builder pieces to bytes, inflated when `gzip` is set.
SinkPtr<ByteBuilder> rewriteHtmlBody(bool gzip, SinkPtr<Chunk> byteSink);

}  // namespace help

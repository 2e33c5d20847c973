#include "server/html_rewrite.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/platform.h"
#include "server/body_pipeline.h"
#include "server/keep_alive_script.h"

namespace help {

namespace {

// Built once, on first use, safely across connection threads; each carries its folded copy.
const HeaderName& contentTypeName() {
  static const HeaderName name("content-type");
  return name;
}
const HeaderName& contentLengthName() {
  static const HeaderName name("content-length");
  return name;
}
const HeaderName& contentEncodingName() {
  static const HeaderName name("content-encoding");
  return name;
}

// Gives the sink the end of input and hands back its final result, or its failure.
template <class Item>
bool finishBody(ChunkSink<Item>& sink) {
  if (sink.accepting()) sink.finish();
  switch (sink.state()) {
    case SinkState::done:
      return sink.result();
    case SinkState::failed:
      if (sink.failure()) std::rethrow_exception(sink.failure());
      throw std::runtime_error("answer body failed");
    case SinkState::accepting:
      break;
  }
  throw UnfinishedSinkError();
}

bool runBuilderBody(const ResponseBuilder& answer, const StartResponse& start) {
  SinkPtr<ByteBuilder> sink = start(answer.status, answer.headers);
  sink->feed(std::span<const ByteBuilder>(&answer.body, 1));
  return finishBody(*sink);
}

bool runFileBody(const ResponseFile& answer, const StartResponse& start) {
  SinkPtr<Chunk> sink = attachStage(bytesToBuilder(), start(answer.status, answer.headers));
  // Opened only once the answer has started, but before any of it has left; closed on every
  // way out of this function.
  const platform::RegularFile file(answer.path);
  std::uint64_t offset = answer.part ? answer.part->offset : 0;
  std::uint64_t remaining =
      answer.part ? answer.part->count : std::numeric_limits<std::uint64_t>::max();
  while (remaining > 0 && sink->accepting()) {
    std::string bytes(
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileReadChunkSize)), '\0');
    const std::size_t got = file.readAt(offset, bytes.data(), bytes.size());
    if (got == 0) break;
    const bool atEnd = got < bytes.size();
    bytes.resize(got);
    offset += got;
    remaining -= got;
    const Chunk read(std::move(bytes));
    sink->feed(std::span<const Chunk>(&read, 1));
    if (atEnd) break;
  }
  return finishBody(*sink);
}

}  // namespace

bool isHtmlHeaders(const Headers& headers) {
  const std::string* type = firstHeader(headers, contentTypeName());
  return type != nullptr && std::string_view(*type).starts_with(kHtmlTypePrefix);
}

std::pair<bool, Headers> stripGzipEncoding(const Headers& headers) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it->name == contentEncodingName() && it->value == kGzipEncoding) {
      Headers kept(headers.begin(), it);
      kept.insert(kept.end(), std::next(it), headers.end());
      return {true, std::move(kept)};
    }
  }
  return {false, headers};
}

// The life of an HTML body. The server's StartResponse is called once, here, with the edited
// headers; the pipeline in front of its sink then carries the body, front to back:
//
//  1. builderToBytes takes the answer's builder pieces: a whole ResponseBuilder as one item,
//     a file as one 4096-byte copy piece per read, or whatever a streamed body feeds. Copy
//     pieces (at most 8176 bytes) fill 32760-byte buffers; each full buffer leaves as one
//     chunk, and an insert piece leaves uncopied, in one feed behind the buffer's filled part.
//     The rest leaves at the end of input: a site file of up to 8176 bytes arrives then, as
//     one chunk; a longer one arrives at once, whole.
//  2. inflateGzipBody, only when a "content-encoding: gzip" header was removed, turns those
//     into 32760-byte inflated chunks, one feed per input chunk (empty when its buffer did not
//     fill), and at the end of input a remainder of 0 to 32759 bytes. A body that gave it
//     input but ended before its gzip stream did fails the answer.
//  3. injectKeepAliveScript passes slices of those chunks on, holding back at most 5 bytes
//     that may start a "<head>" split across chunks, and adds the 189-byte script in the one
//     feed that holds the first "<head>" (or at the end). After that, one chunk per feed.
//  4. bytesToBuilder makes each chunk a builder of one piece: a copy piece up to 8176 bytes,
//     an insert piece (passed by reference) above.
//  5. The server's chunk writer frames each feed as one HTTP chunk (nothing for an empty one)
//     in its own 32760-byte buffers, sending inserted pieces as blocks of their own; with no
//     length header the body is chunked on HTTP/1.1 and ends with the connection on 1.0.
//
// Each stage forwards only while the stage behind it accepts; attachStage gives the end of
// input to each inner sink after its stage has forwarded what it held.
SinkPtr<Chunk> startRewrittenBody(const StartResponse& server, const Status& status,
                                  const Headers& headers) {
  Headers unsized;
  std::copy_if(headers.begin(), headers.end(), std::back_inserter(unsized),
               [](const Header& header) { return !(header.name == contentLengthName()); });
  SinkPtr<ByteBuilder> serverSink = server(status, unsized);
  return attachStage(injectKeepAliveScript(), attachStage(bytesToBuilder(), std::move(serverSink)));
}

SinkPtr<ByteBuilder> rewriteHtmlBody(bool gzip, SinkPtr<Chunk> byteSink) {
  // The inflater is set up only now, after the server's answer has started.
  SinkPtr<Chunk> inner =
      gzip ? attachStage(inflateGzipBody(), std::move(byteSink)) : std::move(byteSink);
  return attachStage(builderToBytes(), std::move(inner));
}

StartResponse htmlHeaderCallback(StartResponse server) {
  return [server = std::move(server)](const Status& status,
                                      const Headers& headers) -> SinkPtr<ByteBuilder> {
    if (!isHtmlHeaders(headers)) return server(status, headers);
    auto [gzip, decoded] = stripGzipEncoding(headers);
    return rewriteHtmlBody(gzip, startRewrittenBody(server, status, decoded));
  };
}

bool runResponseBody(const Response& answer, const StartResponse& start) {
  if (const auto* builder = std::get_if<ResponseBuilder>(&answer)) {
    return runBuilderBody(*builder, start);
  }
  if (const auto* file = std::get_if<ResponseFile>(&answer)) return runFileBody(*file, start);
  return std::get<ResponseStream>(answer).body(start);
}

Response wrapHtmlResponse(Response answer) {
  auto wrapped = std::make_shared<const Response>(std::move(answer));
  return ResponseStream{[wrapped](const StartResponse& server) {
    return runResponseBody(*wrapped, htmlHeaderCallback(server));
  }};
}

Response rewriteResponse(Response answer) {
  // Streamed answers announce their headers only when their body runs.
  const bool html = std::visit(
      [](const auto& kind) {
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, ResponseStream>) {
          return true;
        } else {
          return isHtmlHeaders(kind.headers);
        }
      },
      answer);
  // Every other answer is handed back itself, moved, never copied.
  if (!html) return answer;
  return wrapHtmlResponse(std::move(answer));
}

}  // namespace help

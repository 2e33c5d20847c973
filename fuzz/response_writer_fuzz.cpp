// The answer writer for arbitrary answers (builder or streamed, any status, headers, pieces
// and feeds) to arbitrary requests. What reaches the wire is the head as the rules give it and
// then the body: unframed, or in chunked framing that an independent decoder (below) turns
// back into exactly the body; the keep decision follows the rules; every send happens with
// the connection's timer active; a small answer leaves in one send.
//
// Input: choice bytes for the request and the answer, a four-byte cut seed, then the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/connection_timer.h"
#include "server/http_response.h"

namespace help::fuzz {
namespace {

std::string lowered(std::string_view bytes) {
  return foldLatin1(bytes);
}

struct Wire {
  std::vector<std::string> sends;
  std::vector<std::size_t> bufferSizes;  // the rendered (copied) pieces of the sends
  std::string all() const {
    std::string joined;
    for (const std::string& send : sends) joined += send;
    return joined;
  }
};

}  // namespace
}  // namespace help::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace help;
  using namespace help::fuzz;
  FuzzInput input(data, size);

  Request request = fuzzedRequest(input, {"GET", "HEAD", "head", "POST"});
  const std::string connection =
      input.choose({"", "close", "keep-alive", "Close", "KEEP-ALIVE", "close, TE", "x"});
  if (!connection.empty()) request.headers.push_back({"Connection", connection});

  const std::uint8_t kind = input.byte();
  const bool streamed = kind % 2 == 1;
  const bool unfinishedStream = kind % 16 == 15;
  Status status;
  constexpr int kCodes[] = {200, 204, 404, 405, 301, 0, 999, 100};
  status.code = kCodes[input.byte() % 8];
  status.reason = std::string(input.take(input.byte() % 16));
  Headers headers;
  const std::uint8_t headerCount = input.byte() % 5;
  for (std::uint8_t i = 0; i < headerCount; ++i) {
    const std::string name = input.choose({"Content-Type", "CONTENT-LENGTH", "content-length",
                                           "Transfer-Encoding", "X-Any", "Content-Lengths"});
    headers.push_back({name, std::string(input.take(input.byte() % 12))});
  }
  Splitter splitter(input.word());
  const std::string_view bodySource = input.rest();

  // The body as feeds of builders; now and then a piece is stretched into an insert piece.
  const std::vector<std::vector<ByteBuilder>> feeds = splitter.builderFeeds(bodySource, 24);
  std::string body;
  for (const auto& feed : feeds)
    for (const ByteBuilder& builder : feed) body += builder.joined();

  // The insert pieces by where their bytes lie: they must reach the wire uncopied.
  std::set<std::pair<const char*, std::size_t>> insertPieces;
  for (const auto& feed : feeds)
    for (const ByteBuilder& builder : feed)
      for (const Chunk& piece : builder.pieces())
        if (isInsertPiece(piece)) insertPieces.emplace(piece.data(), piece.size());

  ConnectionTimer timer;
  timer.endConnection = [] {};
  Wire wire;
  std::size_t insertsSent = 0;
  ConnectionOutput output{[&](std::span<const std::string_view> pieces) {
                            check(timer.state.load() == TimerState::active,
                                  "a send with the timer not active");
                            check(!pieces.empty(), "an empty send");
                            std::string send;
                            for (std::string_view piece : pieces) {
                              if (insertPieces.count({piece.data(), piece.size()}) != 0) {
                                ++insertsSent;
                              } else {
                                wire.bufferSizes.push_back(piece.size());
                              }
                              send += piece;
                            }
                            wire.sends.push_back(std::move(send));
                          },
                          timer};

  bool keep = false;
  if (!streamed) {
    ByteBuilder whole;
    for (const auto& feed : feeds)
      for (const ByteBuilder& builder : feed)
        for (const Chunk& piece : builder.pieces()) whole.append(piece);
    keep = writeResponse(output, request, ResponseBuilder{status, headers, whole});
  } else {
    const ResponseStream stream{[&](const StartResponse& start) {
      SinkPtr<ByteBuilder> sink = start(status, headers);
      const bool withBody = status.code != 204 && request.method != "HEAD";
      for (const auto& feed : feeds) {
        check(!withBody || timer.state.load() != TimerState::active || wire.sends.empty(),
              "the timer runs while the body is produced");
        sink->feed(feed);
      }
      if (unfinishedStream) return true;
      sink->finish();
      check(!sink->accepting(), "the server's sink accepts after its end");
      return sink->result();
    }};
    try {
      keep = writeResponse(output, request, stream);
    } catch (const std::runtime_error&) {
      // A body that never took its end of input fails the answer: the connection ends.
      check(unfinishedStream, "a whole streamed answer failed");
      return 0;
    }
    const bool hadBody = status.code != 204 && request.method != "HEAD";
    check(!unfinishedStream || !hadBody, "an unfinished streamed body passed as whole");
  }
  check(timer.state.load() == TimerState::active, "the timer is not active after the answer");

  // What the rules say.
  const bool hasBody = status.code != 204 && request.method != "HEAD";
  bool hasLength = false;
  for (const Header& header : headers)
    hasLength = hasLength || lowered(header.name.bytes()) == "content-length";
  const bool chunked = hasBody && request.version == HttpVersion{1, 1} && !hasLength;
  const std::string folded = lowered(connection);
  const bool persists =
      request.version == HttpVersion{1, 1} ? folded != "close" : folded == "keep-alive";
  check(keep == (!hasBody || (persists && (chunked || hasLength))), "the keep decision");

  std::string head = request.version == HttpVersion{1, 1} ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status.code) + " " + status.reason + "\r\n";
  for (const Header& header : headers) head += header.name.bytes() + ": " + header.value + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";

  const std::string all = wire.all();
  check(all.starts_with(head), "the head differs from the rules");
  const std::string_view rest = std::string_view(all).substr(head.size());
  if (!hasBody) {
    check(rest.empty(), "bytes after the head of an answer without a body");
  } else if (chunked) {
    const std::optional<std::string> decoded = decodeChunked(rest);
    check(decoded.has_value(), "broken chunked framing");
    check(*decoded == body, "the chunked body differs from the answer's body");
  } else {
    check(rest == body, "the unframed body differs from the answer's body");
  }

  // Buffers stay near their size; a small answer with no inserted string leaves in one send.
  std::size_t insertCount = 0;
  for (const auto& feed : feeds)
    for (const ByteBuilder& builder : feed)
      for (const Chunk& piece : builder.pieces()) insertCount += isInsertPiece(piece) ? 1 : 0;
  check(insertsSent == (hasBody ? insertCount : 0), "an inserted string was copied or lost");
  const bool inserted = insertCount != 0;
  for (std::size_t buffer : wire.bufferSizes) {
    check(buffer <= kBuilderBufferSize + 32, "an output buffer grew beyond its size");
  }
  check(!wire.sends.empty(), "nothing was sent");
  if (!inserted && all.size() + 15 <= kBuilderBufferSize) {
    check(wire.sends.size() == 1, "a small answer left in more than one send");
  }
  return 0;
}

// A whole answer on its way to the wire: rewritten for HTML (content-length dropped, a gzip
// body inflated, the keep-alive script inserted) and written by the server's writer, for
// builder and streamed answers, any content type, plain or gzip bodies, any pieces and feeds,
// to any request. The wire must carry the edited head and, decoded by the chunked decoder of
// fuzz_input.h when chunked, exactly the expected body: the script after the first "<head>" of
// the (inflated) body, or at its end; non-HTML answers unchanged.
//
// Input: request and answer choice bytes, a four-byte cut seed, then the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/connection_timer.h"
#include "server/html_rewrite.h"
#include "server/http_response.h"
#include "server/keep_alive_script.h"

namespace help::fuzz {
namespace {

std::string withScript(std::string body) {
  const std::size_t at = body.find(kHeadTag);
  body.insert(at == std::string::npos ? body.size() : at + kHeadTag.size(), kKeepAliveScript);
  return body;
}

}  // namespace
}  // namespace help::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace help;
  using namespace help::fuzz;
  FuzzInput input(data, size);

  const Request request = fuzzedRequest(input, {"GET", "GET", "HEAD", "POST"});
  const std::uint8_t kind = input.byte();
  const bool streamed = (kind & 1) != 0;
  const bool gzip = (kind & 2) != 0;
  Status status{(kind & 4) != 0 ? 204 : 200, "OK"};

  // The content type first or after other headers; a length and the gzip marker anywhere.
  Headers headers;
  const std::string type = input.choose(
      {"text/html", "text/html; charset=utf-8", "text/plain", "TEXT/HTML", "", "text/htm"});
  const std::uint8_t layout = input.byte();
  if ((layout & 1) != 0) headers.push_back({"X-Before", "1"});
  if (!type.empty()) headers.push_back({"Content-Type", type});
  if ((layout & 2) != 0) headers.push_back({"Content-Length", "12345"});
  if (gzip) headers.push_back({"Content-Encoding", "gzip"});
  if ((layout & 4) != 0) headers.push_back({"content-type", "text/html"});
  if ((layout & 8) != 0) headers.push_back({"CONTENT-LENGTH", "7"});

  Splitter splitter(input.word());
  const std::string plain(input.rest());
  const std::string sent = gzip ? gzipOf(plain, 6) : plain;

  const std::vector<std::vector<ByteBuilder>> feeds = splitter.builderFeeds(sent, 0);

  Response answer;
  if (!streamed) {
    ByteBuilder whole;
    for (const auto& feed : feeds)
      for (const ByteBuilder& builder : feed)
        for (const Chunk& piece : builder.pieces()) whole.append(piece);
    answer = ResponseBuilder{status, headers, whole};
  } else {
    answer = ResponseStream{[&](const StartResponse& start) {
      SinkPtr<ByteBuilder> sink = start(status, headers);
      for (const auto& feed : feeds) {
        if (!sink->accepting()) break;
        sink->feed(feed);
      }
      if (sink->accepting()) sink->finish();
      check(sink->state() == SinkState::done, "the answer's sink did not end done");
      return sink->result();
    }};
  }

  ConnectionTimer timer;
  timer.endConnection = [] {};
  std::string wire;
  ConnectionOutput output{[&](std::span<const std::string_view> pieces) {
                            for (std::string_view piece : pieces) wire += piece;
                          },
                          timer};
  const bool keep = writeResponse(output, request, rewriteResponse(std::move(answer)));

  // What the rules say: HTML is the first content type beginning with "text/html".
  const std::string* firstType = firstHeader(headers, "content-type");
  const bool html = firstType != nullptr && firstType->starts_with("text/html");
  Headers edited;
  bool inflated = false;
  for (const Header& header : headers) {
    if (html && header.name == HeaderName("content-length")) continue;
    if (html && !inflated && header.name == HeaderName("content-encoding") &&
        header.value == "gzip") {
      inflated = true;
      continue;
    }
    edited.push_back(header);
  }
  const std::string body = !html ? sent : withScript(inflated ? plain : sent);
  const bool hasBody = status.code != 204 && request.method != "HEAD";
  const bool hasLength = firstHeader(edited, "content-length") != nullptr;
  const bool chunked = hasBody && request.version == HttpVersion{1, 1} && !hasLength;
  const bool persists = request.version == HttpVersion{1, 1};
  check(keep == (!hasBody || (persists && (chunked || hasLength))), "the keep decision");

  std::string head = request.version == HttpVersion{1, 1} ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status.code) + " OK\r\n";
  for (const Header& header : edited) head += header.name.bytes() + ": " + header.value + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
  check(wire.starts_with(head), "the head differs from the rules");
  const std::string_view rest = std::string_view(wire).substr(head.size());
  if (!hasBody) {
    check(rest.empty(), "bytes after the head of an answer without a body");
  } else if (chunked) {
    const std::optional<std::string> decoded = decodeChunked(rest);
    check(decoded.has_value(), "broken chunked framing");
    check(*decoded == body, "the decoded body differs from the expected one");
  } else {
    check(rest == body, "the unframed body differs from the expected one");
  }
  return 0;
}

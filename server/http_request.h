// The request half of the HTTP/1.x message layer: reading a request head off a connection,
// the rules that turn it into a Request, and discarding the unread body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/http_types.h"

namespace help {

// A receive asks for at most this many bytes.
inline constexpr std::size_t kReceiveSize = 4096;
// More head bytes than this before the empty line, and the request is refused.
inline constexpr std::size_t kMaxHeaderBytes = 51200;

// Why a request head was refused. The connection is then closed without an answer.
enum class HeadError {
  incompleteHead,  // the input ended before the empty line that ends the head
  headTooLarge,    // more than kMaxHeaderBytes consumed before the empty line
  noRequestLine,   // the head starts with an empty line
  badRequestLine,  // the request line is not exactly three parts at single spaces
  notHttp,         // the request line's third part does not begin with "HTTP/"
};

const char* headErrorText(HeadError error);

// The failure that a refused head raises on the connection.
class HeadFailure : public std::runtime_error {
 public:
  explicit HeadFailure(HeadError kind) : std::runtime_error(headErrorText(kind)), kind_(kind) {}
  HeadError kind() const { return kind_; }

 private:
  HeadError kind_;
};

struct RequestLine {
  std::string method;
  HttpVersion version;
  std::string target;
};

// request-line = method SP target SP "HTTP/" rest, split at every single space: exactly three
// parts. The version is (1, 1) only when rest is exactly "1.1".
std::variant<RequestLine, HeadError> parseRequestLine(std::string_view line);

// Reads a request head from pieces of input as they arrive, with no I/O of its own.
//
// head = *( line LF ) LF-terminated empty line; a line loses one CR directly before its LF,
// also when the CR and the LF arrive in different pieces. The first line is the request line,
// every further line a header line.
class HeadReader {
 public:
  enum class Progress { needMore, complete, malformed };
  struct Step {
    Progress progress;
    std::size_t consumed;  // bytes of this piece that belong to the head (complete: up to LF)
    HeadError error;       // when malformed
  };

  // Feeds the next piece. Bytes after the head's end are not consumed.
  Step feed(std::string_view piece);
  // The input has ended.
  Step finish();

  // Once complete: the request line and the header lines, without their line ends.
  const RequestLine& requestLine() const { return requestLine_; }
  const std::vector<std::string>& headerLines() const { return headerLines_; }

 private:
  enum class State { readingLines, complete, failed };

  // The step of a reader that has already completed or failed; none while it reads lines.
  std::optional<Step> settledStep() const;
  Step fail(HeadError error, std::size_t consumed);
  Step endLine(std::size_t consumed);

  State state_ = State::readingLines;
  std::size_t count_ = 0;  // head bytes consumed so far
  std::string unfinished_;
  RequestLine requestLine_;
  std::vector<std::string> headerLines_;
  HeadError error_ = HeadError::incompleteHead;
};

// header-line = name ":" [" "] value; no ":" gives the whole line as the name.
Header splitHeaderLine(std::string_view line);

// "%" HEXDIG HEXDIG becomes that byte; any other "%" stays. With the plus rule "+" becomes " ".
std::string percentDecode(std::string_view bytes, bool plusRule);

// Bytes to code points; a byte that does not begin a well-formed sequence becomes U+FFFD.
Text decodeUtf8Leniently(std::string_view bytes);

// The raw path split at "/" after one leading "/", each segment percent-decoded (no plus
// rule) and then decoded from UTF-8. "" and "/" give no segments.
std::vector<Text> pathSegmentsOf(std::string_view rawPath);

// The raw query, one leading "?" dropped, split at "&"; name and value percent-decoded with
// the plus rule.
std::vector<QueryItem> queryItemsOf(std::string_view rawQuery);

// The leading decimal digits of the first content-length header; 0 without one. A count too
// large for 64 bits reads as the largest count.
std::uint64_t bodyLength(const Headers& headers);

// Fills every field of the Request from a complete head.
Request requestFromHead(const HeadReader& head, std::string peerAddress, int serverPort);

// The bytes of one connection: what was received and not yet used, then further receives.
class ConnectionInput {
 public:
  // Receives at most `capacity` bytes into `buffer`; 0 at the end of input.
  using Receive = std::function<std::size_t(char* buffer, std::size_t capacity)>;

  explicit ConnectionInput(Receive receive) : receive_(std::move(receive)) {}

  std::string_view pending() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t count) { begin_ += count; }
  // When nothing is pending, receives the next piece. False at the end of input.
  bool fill();

 private:
  Receive receive_;
  std::array<char, kReceiveSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct ReceivedRequest {
  Request request;
  std::uint64_t bodyLength = 0;
};

// Reads the next request head; raises HeadFailure when it is refused. Bytes after the head
// stay in `input`.
ReceivedRequest readRequest(ConnectionInput& input, std::string peerAddress, int serverPort);

// Reads and drops `length` body bytes, those already received first; stops early at the end
// of input.
void discardBody(ConnectionInput& input, std::uint64_t length);

}  // namespace help

/*
 * Turns the bytes of a connection into a Request and skips body bytes on demand. readRequest feeds
 * pending input to a HeadReader until the head is complete or malformed, then requestFromHead
 * splits the target and header lines and decodes path and query. Only the bytes the reader reports
 * as consumed leave the ConnectionInput, so whatever follows the head stays there for discardBody
 * or the next read. Path and query are cut at their separators before percent-decoding, so an
 * encoded separator stays data.
 */
#include "server/http_request.h"

#include <algorithm>
#include <limits>

namespace help {

const char* headErrorText(HeadError error) {
  switch (error) {
    case HeadError::incompleteHead:
      return "incomplete request head";
    case HeadError::headTooLarge:
      return "request head too large";
    case HeadError::noRequestLine:
      return "no request line";
    case HeadError::badRequestLine:
      return "bad request line";
    case HeadError::notHttp:
      return "not an HTTP request";
  }
  return "bad request";
}

// Needs exactly three non-empty parts divided by single spaces; a doubled space yields an empty
// part and so badRequestLine. Any version other than 1.1 after "HTTP/" is taken as 1.0, "HTTP/2.0"
// included.
std::variant<RequestLine, HeadError> parseRequestLine(std::string_view line) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t space = line.find(' ', start);
    // Without a further space the count is npos - start, which substr cuts down to the rest of the
    // line.
    parts.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (parts.size() != 3) return HeadError::badRequestLine;
  for (std::string_view part : parts) {
    if (part.empty()) return HeadError::badRequestLine;
  }
  constexpr std::string_view kHttpPrefix = "HTTP/";
  if (!parts[2].starts_with(kHttpPrefix)) return HeadError::notHttp;
  HttpVersion version =
      parts[2].substr(kHttpPrefix.size()) == "1.1" ? HttpVersion{1, 1} : HttpVersion{1, 0};
  return RequestLine{std::string(parts[0]), version, std::string(parts[1])};
}

HeadReader::Step HeadReader::fail(HeadError error, std::size_t consumed) {
  state_ = State::failed;
  error_ = error;
  return {Progress::malformed, consumed, error};
}

// Gives the stored outcome once the reader has settled, consuming 0 bytes, so later calls to feed
// or finish neither change the result nor take input that follows the head.
std::optional<HeadReader::Step> HeadReader::settledStep() const {
  switch (state_) {
    case State::complete:
      return Step{Progress::complete, 0, error_};
    case State::failed:
      return Step{Progress::malformed, 0, error_};
    case State::readingLines:
      break;
  }
  return std::nullopt;
}

// Takes input split at any point: unfinished_ carries a partial line over to the next call.
// Consumption stops right behind the blank line, so for "GET / HTTP/1.1\r\nHost: a\r\n\r\nxyz" it
// is 16 + 9 + 2 = 27 bytes and "xyz" is left.
HeadReader::Step HeadReader::feed(std::string_view piece) {
  if (std::optional<Step> settled = settledStep()) return *settled;
  std::size_t position = 0;
  while (position < piece.size()) {
    // A lone CR still waiting for its LF is not counted yet, so that whether the limit holds
    // does not depend on where the input was split.
    std::size_t counted = unfinished_ == "\r" ? count_ - 1 : count_;
    // Tested before each line is looked for, so the bytes of a line count against the limit only
    // from the next pass on.
    if (counted > kMaxHeaderBytes) return fail(HeadError::headTooLarge, position);
    std::size_t lineFeed = piece.find('\n', position);
    if (lineFeed == std::string_view::npos) {
      unfinished_.append(piece.substr(position));
      count_ += piece.size() - position;
      return {Progress::needMore, piece.size(), error_};
    }
    unfinished_.append(piece.substr(position, lineFeed - position));
    count_ += lineFeed + 1 - position;
    position = lineFeed + 1;
    // Drops one CR, so both CRLF and a bare LF end a line. Looking in unfinished_ rather than in
    // the piece also finds a CR that came with an earlier piece.
    if (!unfinished_.empty() && unfinished_.back() == '\r') unfinished_.pop_back();
    if (unfinished_.empty()) return endLine(position);
    // The request line is kept with the header lines and checked once the head is complete.
    headerLines_.push_back(std::move(unfinished_));
    // A moved-from string has an unspecified value; the next line must start from an empty one.
    unfinished_.clear();
  }
  return {Progress::needMore, piece.size(), error_};
}

// Runs at the first blank line. Blank lines ahead of the request line are not skipped: they give
// noRequestLine. After a good parse the request line is erased, which leaves only header lines in
// headerLines_.
HeadReader::Step HeadReader::endLine(std::size_t consumed) {
  if (headerLines_.empty()) return fail(HeadError::noRequestLine, consumed);
  auto parsed = parseRequestLine(headerLines_.front());
  if (const HeadError* error = std::get_if<HeadError>(&parsed)) return fail(*error, consumed);
  requestLine_ = std::move(std::get<RequestLine>(parsed));
  headerLines_.erase(headerLines_.begin());
  state_ = State::complete;
  return {Progress::complete, consumed, error_};
}

// End of input before the blank line is a failure, even when no byte arrived at all.
HeadReader::Step HeadReader::finish() {
  if (std::optional<Step> settled = settledStep()) return *settled;
  return fail(HeadError::incompleteHead, 0);
}

// Splits at the first colon and drops a single space after it: "Host: a:80" gives "Host" and
// "a:80". Further blanks stay in the value, and a line without a colon becomes a name with an
// empty value.
Header splitHeaderLine(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {std::string(line), std::string()};
  std::string_view value = line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  return {std::string(line.substr(0, colon)), std::string(value)};
}

namespace {

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

}  // namespace

// Decodes in one pass, so decoded bytes are not looked at again: "%2541" becomes "%41". "%2F"
// gives 2 * 16 + 15 = 47, a slash, while a '%' without two hex digits behind it, as in "a%2" or
// "%zz", is kept as it is.
std::string percentDecode(std::string_view bytes, bool plusRule) {
  std::string decoded;
  decoded.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char byte = bytes[i];
    if (byte == '%' && i + 2 < bytes.size() && hexValue(bytes[i + 1]) >= 0 &&
        hexValue(bytes[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexValue(bytes[i + 1]) * 16 + hexValue(bytes[i + 2])));
      i += 2;
    } else if (byte == '+' && plusRule) {
      decoded.push_back(' ');
    } else {
      decoded.push_back(byte);
    }
  }
  return decoded;
}

// Never fails: a byte that starts no well-formed sequence becomes one U+FFFD and decoding resumes
// at the very next byte, so a cut-off E2 82 yields two of them. The whole E2 82 AC gives 2, then 2
// * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
Text decodeUtf8Leniently(std::string_view bytes) {
  // Well-formed sequences (RFC 3629): the lead byte fixes the length and the range of the
  // first continuation byte; every further continuation byte is 80..BF.
  Text text;
  text.reserve(bytes.size());
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    if (lead < 0x80) {
      text.push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0Fu;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07u;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    // Length 0 marks bytes that cannot lead a sequence (80..C1 and F5..FF). The size test must
    // come before the at() calls, which would otherwise read past the end.
    bool wellFormed =
        length != 0 && i + length <= bytes.size() && isContinuation(at(i + 1), low, high);
    for (std::size_t k = 2; wellFormed && k < length; ++k) wellFormed = isContinuation(at(i + k));
    if (!wellFormed) {
      text.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (at(i + k) & 0x3Fu);
    text.push_back(value);
    i += length;
  }
  return text;
}

// Empty segments are kept: "/a//b/" gives "a", "", "b", "", whereas "" and "/" give none. In
// "/a%2Fb" the encoded slash stays inside one segment.
std::vector<Text> pathSegmentsOf(std::string_view rawPath) {
  std::vector<Text> segments;
  if (rawPath.empty() || rawPath == "/") return segments;
  if (rawPath.starts_with('/')) rawPath.remove_prefix(1);
  for (std::size_t start = 0;;) {
    std::size_t slash = rawPath.find('/', start);
    segments.push_back(
        decodeUtf8Leniently(percentDecode(rawPath.substr(start, slash - start), false)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// An item without '=' has no value, unlike "a=", whose value is empty. "?a=1&&b" gives three
// items, the middle one with an empty name, but a trailing '&' adds none.
std::vector<QueryItem> queryItemsOf(std::string_view rawQuery) {
  std::vector<QueryItem> items;
  if (rawQuery.starts_with('?')) rawQuery.remove_prefix(1);
  if (rawQuery.empty()) return items;
  auto addItem = [&](std::string_view item) {
    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      items.push_back({percentDecode(item, true), std::nullopt});
    } else {
      items.push_back({percentDecode(item.substr(0, equals), true),
                       percentDecode(item.substr(equals + 1), true)});
    }
  };
  for (std::size_t start = 0;;) {
    std::size_t ampersand = rawQuery.find('&', start);
    if (ampersand == std::string_view::npos) {
      if (start < rawQuery.size()) addItem(rawQuery.substr(start));
      break;
    }
    addItem(rawQuery.substr(start, ampersand - start));
    start = ampersand + 1;
  }
  return items;
}

// Reads the leading digits of the first matching header and stops at any other character: "12abc"
// is 12, and an empty or missing value is 0. Too large a number becomes the largest 64-bit value
// instead of wrapping to a small one.
std::uint64_t bodyLength(const Headers& headers) {
  const std::string* value = firstHeader(headers, "content-length");
  if (value == nullptr) return 0;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t length = 0;
  for (char digit : *value) {
    if (digit < '0' || digit > '9') break;
    auto next = static_cast<std::uint64_t>(digit - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits exactly, while a 6 returns kLargest.
    if (length > (kLargest - next) / 10) return kLargest;
    length = length * 10 + next;
  }
  return length;
}

Request requestFromHead(const HeadReader& head, std::string peerAddress, int serverPort) {
  const RequestLine& line = head.requestLine();
  Request request;
  request.method = line.method;
  request.version = line.version;

  std::string_view target = line.target;
  std::size_t question = target.find('?');
  std::string_view pathPart = target.substr(0, question);
  if (question != std::string_view::npos) request.rawQuery = std::string(target.substr(question));
  std::string targetHost;
  constexpr std::string_view kAbsolutePrefix = "http://";
  if (pathPart.empty()) {
    request.rawPath.assign(1, '/');  // (assigning "/" trips a false -Wrestrict in GCC 12)
  } else if (pathPart.starts_with(kAbsolutePrefix)) {
    pathPart.remove_prefix(kAbsolutePrefix.size());
    std::size_t slash = pathPart.find('/');
    targetHost = std::string(pathPart.substr(0, slash));
    if (slash != std::string_view::npos) request.rawPath = std::string(pathPart.substr(slash));
  } else {
    request.rawPath = std::string(pathPart);
  }

  for (const std::string& headerLine : head.headerLines()) {
    request.headers.push_back(splitHeaderLine(headerLine));
  }
  if (const std::string* host = firstHeader(request.headers, "host")) {
    request.serverName = host->substr(0, host->find(':'));
  } else {
    request.serverName = targetHost;
  }
  request.serverPort = serverPort;
  request.secure = false;
  request.peerAddress = std::move(peerAddress);
  request.pathSegments = pathSegmentsOf(request.rawPath);
  request.queryItems = queryItemsOf(request.rawQuery);
  return request;
}

// Receives only when nothing is pending, because new data overwrites the buffer from its start.
// False means that receive_ returned 0 bytes.
bool ConnectionInput::fill() {
  if (begin_ < end_) return true;
  begin_ = 0;
  end_ = receive_(buffer_.data(), buffer_.size());
  return end_ > 0;
}

ReceivedRequest readRequest(ConnectionInput& input, std::string peerAddress, int serverPort) {
  HeadReader head;
  for (;;) {
    HeadReader::Step step = input.fill() ? head.feed(input.pending()) : head.finish();
    // Must come before the switch: on needMore the next fill receives only if this piece is used
    // up, and on complete the body has to be next in the input.
    input.consume(step.consumed);
    switch (step.progress) {
      case HeadReader::Progress::needMore:
        break;
      case HeadReader::Progress::malformed:
        throw HeadFailure(step.error);
      case HeadReader::Progress::complete: {
        // Moving peerAddress inside the loop is fine because this branch returns, so it happens
        // once.
        Request request = requestFromHead(head, std::move(peerAddress), serverPort);
        std::uint64_t length = bodyLength(request.headers);
        return {std::move(request), length};
      }
    }
  }
}

// Drops at most the given length and leaves later bytes pending: with length 10 and pieces of 4
// and 8 bytes it drops 4, then 6, and 2 remain. It stops quietly if input ends first.
void discardBody(ConnectionInput& input, std::uint64_t length) {
  while (length > 0 && input.fill()) {
    std::size_t dropped =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, input.pending().size()));
    input.consume(dropped);
    length -= dropped;
  }
}

}  // namespace help

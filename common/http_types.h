// The values that pass between the HTTP server and the site handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/sink.h"

namespace help {

// A header name: its own bytes, unchanged, and a folded copy in which every byte, read as a
// Latin-1 character, is lower-cased. Names compare through the folded copies.
class HeaderName {
 public:
  HeaderName() = default;
  HeaderName(std::string name);  // NOLINT(google-explicit-constructor): names are written as text
  HeaderName(const char* name) : HeaderName(std::string(name)) {}  // NOLINT

  const std::string& bytes() const { return bytes_; }
  const std::string& folded() const { return folded_; }

  friend bool operator==(const HeaderName& a, const HeaderName& b) {
    return a.folded_ == b.folded_;
  }

 private:
  std::string bytes_;
  std::string folded_;
};

// Lower-cases one byte read as a Latin-1 character.
unsigned char foldLatin1(unsigned char byte);
std::string foldLatin1(std::string_view bytes);

struct Header {
  HeaderName name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header named `name`, if any.
const std::string* firstHeader(const Headers& headers, const HeaderName& name);

struct Status {
  int code = 200;
  std::string reason;
};

struct HttpVersion {
  int major = 1;
  int minor = 1;
  friend bool operator==(const HttpVersion&, const HttpVersion&) = default;
};

// A path segment or site name: Unicode code points.
using Text = std::u32string;

struct QueryItem {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

struct Request {
  std::string method;                 // 1: as sent, no case change
  HttpVersion version;                // 2: (1, 1) only for "HTTP/1.1"
  std::string rawPath;                // 3
  std::string rawQuery;               // 4: from the first "?" (included), or empty
  std::string serverName;             // 5
  int serverPort = 0;                 // 6
  Headers headers;                    // 7: in arrival order, repeats kept
  bool secure = false;                // 8: always false
  std::string peerAddress;            // 9: numeric text of the accepted peer
  std::vector<Text> pathSegments;     // 10
  std::vector<QueryItem> queryItems;  // 11
};

struct FilePart {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

struct ResponseFile {
  Status status;
  Headers headers;
  std::string path;
  std::optional<FilePart> part;
};

struct ResponseBuilder {
  Status status;
  Headers headers;
  ByteBuilder body;
};

// Given status and headers, returns the sink of builder pieces into which the body is written.
using StartResponse = std::function<SinkPtr<ByteBuilder>(const Status&, const Headers&)>;

// A streamed answer: its body function announces status and headers through the StartResponse
// it is handed, writes the body into the sink it gets, and returns that sink's final result.
struct ResponseStream {
  std::function<bool(const StartResponse&)> body;
};

using Response = std::variant<ResponseFile, ResponseBuilder, ResponseStream>;

// The request handler the site provides and the server serves.
using SiteHandler = std::function<Response(const Request&)>;

// An answer with the one header "Content-Type" "text/plain" and `text` as its body, which the
// answer borrows: `text` must outlive it. No length header: the server frames the body itself.
ResponseBuilder plainAnswer(int code, std::string_view reason, std::string_view text);

// 403 "Forbidden", body "Forbidden": the site's answer to a forbidden path, and the server's to
// a request addressed to another host.
ResponseBuilder forbiddenAnswer();

}  // namespace help

// The request-head reader fed arbitrary bytes in arbitrary pieces. It completes with a request
// or refuses the head cleanly; it never takes more than it was given; it refuses a head once
// more than 51,200 head bytes have arrived; and whatever the split, the outcome is the one of
// a plain whole-input reading of the head rules below (split heads may only turn an
// incomplete head into a too-large one: both close the connection without an answer). The
// connection-level reader (readRequest, then the body discarded, request after request) must
// give the same sequence of requests for any split of the same bytes into receives.
//
// Input: a four-byte cut seed, then the bytes of the connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/http_request.h"

namespace help::fuzz {
namespace {

struct HeadOutcome {
  HeadReader::Progress progress = HeadReader::Progress::needMore;
  HeadError error = HeadError::incompleteHead;
  std::size_t consumed = 0;        // complete: the bytes of the head, its empty line included
  std::vector<std::string> lines;  // complete: the request line, then the header lines
};

// The head rules read plainly off the whole input: lines end at LF, lose one CR before it;
// the first empty line ends the head; more than kMaxHeaderBytes before a line start refuses
// it; the request line is three non-empty parts at single spaces, the third beginning "HTTP/".
HeadOutcome referenceHead(std::string_view input) {
  HeadOutcome outcome;
  outcome.progress = HeadReader::Progress::malformed;
  std::size_t at = 0;
  for (;;) {
    if (at == input.size()) {
      outcome.error = HeadError::incompleteHead;
      return outcome;
    }
    if (at > kMaxHeaderBytes) {
      outcome.error = HeadError::headTooLarge;
      return outcome;
    }
    const std::size_t lineFeed = input.find('\n', at);
    if (lineFeed == std::string_view::npos) {
      outcome.error = HeadError::incompleteHead;
      return outcome;
    }
    std::string line(input.substr(at, lineFeed - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = lineFeed + 1;
    if (!line.empty()) {
      outcome.lines.push_back(std::move(line));
      continue;
    }
    if (outcome.lines.empty()) {
      outcome.error = HeadError::noRequestLine;
      return outcome;
    }
    const std::string& requestLine = outcome.lines.front();
    std::vector<std::string> parts(1);
    for (const char byte : requestLine) {
      if (byte == ' ') {
        parts.emplace_back();
      } else {
        parts.back() += byte;
      }
    }
    bool threeParts = parts.size() == 3;
    for (const std::string& part : parts) threeParts = threeParts && !part.empty();
    if (!threeParts) {
      outcome.error = HeadError::badRequestLine;
    } else if (parts[2].rfind("HTTP/", 0) != 0) {
      outcome.error = HeadError::notHttp;
    } else {
      outcome.progress = HeadReader::Progress::complete;
      outcome.consumed = at;
    }
    return outcome;
  }
}

HeadOutcome readPieces(const std::vector<std::string>& pieces) {
  HeadReader reader;
  HeadOutcome outcome;
  std::size_t total = 0;
  HeadReader::Step step{HeadReader::Progress::needMore, 0, HeadError::incompleteHead};
  for (const std::string& piece : pieces) {
    // A block of exactly the piece's size: a read past it is caught.
    const std::vector<char> exact(piece.begin(), piece.end());
    const std::string_view view(exact.data(), exact.size());
    step = reader.feed(view);
    check(step.consumed <= piece.size(), "consumed more than the piece");
    if (step.progress == HeadReader::Progress::needMore) {
      check(step.consumed == piece.size(), "wanted more without taking the whole piece");
      // Once more than the limit has arrived, the next byte must refuse the head.
      check(piece.empty() || total <= kMaxHeaderBytes + 1, "took input beyond the head limit");
    }
    total += step.consumed;
    if (step.progress != HeadReader::Progress::needMore) break;
  }
  if (step.progress == HeadReader::Progress::needMore) step = reader.finish();
  check(step.progress != HeadReader::Progress::needMore, "still wants input after the end");
  outcome.progress = step.progress;
  outcome.error = step.error;
  if (step.progress == HeadReader::Progress::complete) {
    check(total <= kMaxHeaderBytes + 2, "a complete head is longer than the limit allows");
    outcome.consumed = total;
    outcome.lines.push_back(reader.requestLine().method + " " + reader.requestLine().target);
    for (const std::string& line : reader.headerLines()) outcome.lines.push_back(line);
    // Building the request from it never fails.
    const Request request = requestFromHead(reader, "127.0.0.1", 4587);
    check(request.serverPort == 4587, "server port");
    check(request.headers.size() == reader.headerLines().size(), "a header line was lost");
  }
  return outcome;
}

bool sameHead(const HeadOutcome& got, const HeadOutcome& expected) {
  if (got.progress != expected.progress) return false;
  if (got.progress == HeadReader::Progress::complete) return got.consumed == expected.consumed;
  return got.error == expected.error ||
         (got.error == HeadError::headTooLarge && expected.error == HeadError::incompleteHead);
}

// The request line as the reference keeps it, for comparing with the reader's lines.
std::vector<std::string> referenceLines(const HeadOutcome& expected) {
  std::vector<std::string> lines = expected.lines;
  if (!lines.empty()) lines.front() = lines.front().substr(0, lines.front().rfind(' '));
  return lines;
}

// A connection: the pieces as receives of at most kReceiveSize bytes, requests read and their
// bodies dropped until the input ends or a head is refused.
std::vector<std::string> serveConnection(const std::vector<std::string>& pieces) {
  std::size_t next = 0;
  std::size_t offset = 0;
  ConnectionInput input([&](char* buffer, std::size_t capacity) -> std::size_t {
    while (next < pieces.size() && offset == pieces[next].size()) {
      ++next;
      offset = 0;
    }
    if (next == pieces.size()) return 0;
    const std::string_view rest = std::string_view(pieces[next]).substr(offset);
    const std::size_t count = rest.size() < capacity ? rest.size() : capacity;
    rest.copy(buffer, count);
    offset += count;
    return count;
  });
  std::vector<std::string> seen;
  for (int requests = 0; requests < 16; ++requests) {
    try {
      const ReceivedRequest received = readRequest(input, "127.0.0.1", 4587);
      std::string summary = received.request.method + ' ' + received.request.rawPath + ' ' +
                            received.request.rawQuery + ' ' + std::to_string(received.bodyLength);
      for (const Header& header : received.request.headers) {
        summary += '|' + header.name.bytes() + ':' + header.value;
      }
      seen.push_back(std::move(summary));
      discardBody(input, received.bodyLength);
    } catch (const HeadFailure& failure) {
      // Incomplete and too large end the connection alike.
      const bool cutOff =
          failure.kind() == HeadError::headTooLarge || failure.kind() == HeadError::incompleteHead;
      seen.push_back(cutOff ? "incomplete or too large" : failure.what());
      return seen;
    }
  }
  return seen;
}

std::vector<std::string> receivesOf(std::string_view input, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < input.size(); at += size) {
    pieces.emplace_back(input.substr(at, size));
  }
  return pieces;
}

}  // namespace
}  // namespace help::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace help::fuzz;
  FuzzInput input(data, size);
  Splitter splitter(input.word());
  const std::string_view bytes = input.rest();

  const HeadOutcome expected = referenceHead(bytes);
  const HeadOutcome whole = readPieces({std::string(bytes)});
  check(sameHead(whole, expected), "the whole head read differs from the rules");
  std::vector<std::string> split;
  for (const auto& feed : splitter.feeds(bytes))
    for (const help::Chunk& chunk : feed) split.emplace_back(chunk.bytes());
  const HeadOutcome pieces = readPieces(split);
  check(sameHead(pieces, expected), "the head read in pieces differs from the rules");
  // Every CR the last byte of its piece: the CR LF of a line end arrives in two pieces.
  std::vector<std::string> crSplit(1);
  for (const char byte : bytes) {
    crSplit.back() += byte;
    if (byte == '\r') crSplit.emplace_back();
  }
  const HeadOutcome crPieces = readPieces(crSplit);
  check(sameHead(crPieces, expected), "the head read with CR and LF apart differs from the rules");
  if (expected.progress == help::HeadReader::Progress::complete) {
    check(whole.lines == referenceLines(expected), "the whole head's lines differ");
    check(pieces.lines == whole.lines, "the head's lines depend on the split");
    check(crPieces.lines == whole.lines, "the head's lines depend on CR and LF apart");
  }

  check(serveConnection(split) == serveConnection(receivesOf(bytes, help::kReceiveSize)),
        "the requests on a connection depend on how the bytes arrived");
  return 0;
}

// The answer half of the HTTP/1.x message layer: the head, the framing decisions, the output
// buffers with their chunked framing, and the writer of the three kinds of Response.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/http_types.h"
#include "server/connection_timer.h"

namespace help {

inline constexpr std::string_view kChunkTerminator = "0\r\n\r\n";
// Opening a chunk needs this much free room: the widest size field in use, its CR LF, a byte
// of data and the room kept at the back.
inline constexpr std::size_t kMinChunkRoom = 15;
// Kept free at the back of the buffer behind a chunk's data: its CR LF and the head of an
// inserted string that may follow.
inline constexpr std::size_t kChunkBackRoom = 8;

// The status line with the request's version, the headers as given, and either the chunked
// marker and the empty line, or the empty line alone.
std::string renderHead(HttpVersion version, const Status& status, const Headers& headers,
                       bool chunked);

// False for status 204 and for the method "HEAD" (exact bytes).
bool answerHasBody(const Status& status, const Request& request);
// HTTP/1.1: unless the first connection header is "close"; HTTP/1.0: only when it is
// "keep-alive" (whole value, lower-cased as Latin-1).
bool connectionPersists(const Request& request);
// Some header is named content-length (its value is not looked at).
bool hasLengthHeader(const Headers& headers);
// HTTP/1.1 answers without a length header are chunked.
bool isChunkedAnswer(const Request& request, const Headers& headers);

// Where rendered output leaves: each call is one send on the wire, its pieces in order.
using SendPieces = std::function<void(std::span<const std::string_view>)>;

// Renders an answer into buffers of kBuilderBufferSize bytes. A full buffer is sent when the
// next byte needs room; an inserted string is sent in its place, uncopied, together with the
// filled part of the buffer before it.
class OutputBuffer {
 public:
  explicit OutputBuffer(SendPieces send);

  // Copies the bytes.
  void write(std::string_view bytes);
  // Copy pieces are copied, insert pieces inserted.
  void writeBuilder(const ByteBuilder& builder);
  // The same bytes in chunked framing: a size field as wide as the hexadecimal digits of the
  // free room when the chunk opens, never an empty chunk, a new chunk after each buffer sent.
  void chunkFrame(const ByteBuilder& piece);
  // Sends what the buffer holds, if anything.
  void flush();

  std::size_t freeRoom() const;

 private:
  void closeChunk(std::size_t chunkStart, std::size_t width);
  void sendWithInsert(std::string_view inserted);

  SendPieces send_;
  std::string buffer_;
};

// The connection as the writer sees it.
struct ConnectionOutput {
  SendPieces send;  // one send on the socket
  ConnectionTimer& timer;
};

// The StartResponse handed to a streamed answer's body function: given status and headers it
// returns the sink that frames and sends the body; the sink's result is the keep decision.
StartResponse serverStartResponse(ConnectionOutput& output, const Request& request);

// Writes one answer; returns whether the connection waits for another request.
bool writeResponse(ConnectionOutput& output, const Request& request, const Response& response);

}  // namespace help

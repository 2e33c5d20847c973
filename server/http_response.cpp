/*
 * Writes an answer to its connection as HTTP/1.x bytes: the head, then the body, whose end is told
 * by a length header, by chunk framing or by closing the connection. writeResponse picks a writer
 * by the answer's kind. Builder and file answers go straight through a local OutputBuffer, while a
 * streamed answer's body function gets a StartResponse whose sink owns one. Head and body share
 * that buffer, so a small answer can leave in a single send. The returned flag tells whether the
 * connection may carry another request, and failures are raised as exceptions.
 */
#include "server/http_response.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/platform.h"

namespace help {

std::string renderHead(HttpVersion version, const Status& status, const Headers& headers,
                       bool chunked) {
  std::string head = version == HttpVersion{1, 1} ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status.code);
  head += ' ';
  head += status.reason;
  head += "\r\n";
  for (const Header& header : headers) {
    head += header.name.bytes();
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
  return head;
}

bool answerHasBody(const Status& status, const Request& request) {
  return status.code != 204 && request.method != "HEAD";
}

// Without a Connection header the folded value is empty, so HTTP/1.1 persists and any other
// version closes. The whole value is compared, in lower case.
bool connectionPersists(const Request& request) {
  const std::string* value = firstHeader(request.headers, "connection");
  std::string folded = value != nullptr ? foldLatin1(*value) : std::string();
  if (request.version == HttpVersion{1, 1}) return folded != "close";
  return folded == "keep-alive";
}

bool hasLengthHeader(const Headers& headers) {
  return firstHeader(headers, "content-length") != nullptr;
}

// A 1.0 client does not know chunks, so its answer without a length header goes out bare and ends
// with the connection; keepsConnection returns false for it.
bool isChunkedAnswer(const Request& request, const Headers& headers) {
  return request.version == HttpVersion{1, 1} && !hasLengthHeader(headers);
}

namespace {

// Zero still takes one digit: 0 and 15 give 1, 16 gives 2, 32760 (7FF8) gives 4.
std::size_t hexDigits(std::size_t value) {
  std::size_t digits = 1;
  while (value >= 16) {
    value /= 16;
    ++digits;
  }
  return digits;
}

// Upper-case hexadecimal, padded with zeros to `width` digits (at least as many as needed).
std::string hexText(std::size_t value, std::size_t width = 1) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(std::max(width, hexDigits(value)), '0');
  // Digits are set from the right over a text already full of zeros, so whatever is left in front
  // is the padding: 26 at width 4 gives "001A".
  for (auto digit = text.rbegin(); value != 0; ++digit, value /= 16) *digit = kDigits[value % 16];
  return text;
}

}  // namespace

OutputBuffer::OutputBuffer(SendPieces send) : send_(std::move(send)) {
  buffer_.reserve(kBuilderBufferSize);
}

// closeChunk and chunkFrame append to the buffer without asking for room, so the size is compared
// first; an unsigned subtraction below zero would wrap to a huge room.
std::size_t OutputBuffer::freeRoom() const {
  return buffer_.size() < kBuilderBufferSize ? kBuilderBufferSize - buffer_.size() : 0;
}

// Flushes only when more bytes are waiting for a full buffer, so a write that exactly fills it
// stays until the next write or flush. With a 32760-byte buffer, 40000 bytes into an empty one
// send 32760 and leave 7240 behind.
void OutputBuffer::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (freeRoom() == 0) flush();
    std::size_t count = std::min(freeRoom(), bytes.size());
    buffer_.append(bytes.substr(0, count));
    bytes.remove_prefix(count);
  }
}

void OutputBuffer::flush() {
  if (buffer_.empty()) return;
  std::string_view pieces[] = {buffer_};
  send_(pieces);
  // Cleared only after the send, because the piece is a view into this buffer.
  buffer_.clear();
}

// Sends a large piece without copying it. The buffered bytes go in front of it in the same call,
// which keeps the body in order, and the buffer is empty afterwards.
void OutputBuffer::sendWithInsert(std::string_view inserted) {
  std::array<std::string_view, 2> pieces = {std::string_view(buffer_), inserted};
  std::span<const std::string_view> toSend(pieces);
  if (buffer_.empty()) toSend = toSend.subspan(1);
  send_(toSend);
  buffer_.clear();
}

void OutputBuffer::writeBuilder(const ByteBuilder& builder) {
  for (const Chunk& piece : builder.pieces()) {
    if (isInsertPiece(piece)) {
      sendWithInsert(piece.bytes());
    } else {
      write(piece.bytes());
    }
  }
}

// Completes the chunk opened at chunkStart, whose size is known only now. The placeholder is
// overwritten at equal length, so the data does not move: 26 data bytes at width 4 get "001A" and
// CR LF in front. The buffer must not have been flushed since the chunk was opened.
void OutputBuffer::closeChunk(std::size_t chunkStart, std::size_t width) {
  std::size_t dataStart = chunkStart + width + 2;
  std::size_t size = buffer_.size() - dataStart;
  if (size == 0) {
    buffer_.resize(chunkStart);  // no empty chunk: it would read as the end of the body
    return;
  }
  buffer_.replace(chunkStart, width, hexText(size, width));
  buffer_.replace(chunkStart + width, 2, "\r\n");
  buffer_ += "\r\n";
}

// Frames one builder as as many chunks as it needs, without the terminator, which callers write.
// Each round of the outer loop opens a chunk and fills it with copy pieces until the strings end,
// the room is used up or an insert piece comes next. index and offset outlive the round, so a
// string cut at the end of one buffer goes on in the next.
void OutputBuffer::chunkFrame(const ByteBuilder& piece) {
  const std::vector<Chunk>& strings = piece.pieces();
  std::size_t index = 0;   // the byte string being written
  std::size_t offset = 0;  // bytes of it already written
  enum class Stop { pieceEnded, roomFull, insert };
  for (;;) {
    // In a nearly full buffer the framing would leave little or no room for data, so the buffer is
    // sent first.
    if (freeRoom() < kMinChunkRoom) flush();
    // The data is smaller than the free room, so its size never needs more digits than the room
    // itself; an empty 32760-byte buffer gives a width of 4.
    std::size_t width = hexDigits(freeRoom());
    std::size_t chunkStart = buffer_.size();
    buffer_.append(width + 2, ' ');  // the size field and its CR LF, filled in by closeChunk
    // Data stops short of the buffer's end to leave space for what follows it: the closing CR LF
    // and, before an insert piece, that piece's size line.
    std::size_t roomEnd = kBuilderBufferSize - kChunkBackRoom;
    Stop stop = Stop::pieceEnded;
    while (index < strings.size()) {
      const Chunk& string = strings[index];
      if (isInsertPiece(string)) {
        stop = Stop::insert;
        break;
      }
      std::string_view rest = string.bytes().substr(offset);
      // Tested before the room, so a last string that ends exactly at roomEnd ends the piece
      // instead of opening another chunk.
      if (rest.empty()) {
        ++index;
        offset = 0;
        continue;
      }
      if (buffer_.size() >= roomEnd) {
        stop = Stop::roomFull;
        break;
      }
      std::size_t count = std::min(roomEnd - buffer_.size(), rest.size());
      buffer_.append(rest.substr(0, count));
      offset += count;
    }
    closeChunk(chunkStart, width);
    switch (stop) {
      case Stop::pieceEnded:
        return;
      case Stop::roomFull:
        flush();
        break;
      case Stop::insert: {
        // An insert piece is a chunk of its own. Its size line, "2710" for 10000 bytes, goes
        // behind the chunk just closed and leaves together with the piece.
        std::string_view inserted = strings[index].bytes();
        buffer_ += hexText(inserted.size());
        buffer_ += "\r\n";
        sendWithInsert(inserted);
        // The CR LF that ends the insert's chunk starts the emptied buffer and leaves with
        // whatever is sent next.
        buffer_ = "\r\n";
        ++index;
        offset = 0;
        break;
      }
    }
  }
}

namespace {

// Bodies already handed out by a StartResponse that have not yet taken their end of input.
using OpenBodies = std::shared_ptr<int>;

// The sink of a streamed answer that has a body.
class ServerBodySink final : public ChunkSink<ByteBuilder> {
 public:
  ServerBodySink(ConnectionOutput& output, std::string head, bool chunked, bool keep,
                 OpenBodies openBodies)
      : output_(output),
        buffer_([&output](std::span<const std::string_view> pieces) {
          // Only the sends themselves count as activity: while the body function computes its
          // next pieces the connection cannot time out.
          touchTimer(output.timer);
          output.send(pieces);
          pauseTimer(output.timer);
        }),
        chunked_(chunked),
        keep_(keep),
        openBodies_(std::move(openBodies)) {
    // Counted as open until finish succeeds; a body that fails or is abandoned stays counted.
    ++*openBodies_;
    buffer_.write(head);
  }

  std::size_t feed(std::span<const ByteBuilder> items) override {
    if (state_ != SinkState::accepting) return 0;
    guarded([&] {
      if (!chunked_) {
        for (const ByteBuilder& item : items) buffer_.writeBuilder(item);
      } else if (items.size() == 1) {
        buffer_.chunkFrame(items.front());
      } else if (items.size() > 1) {
        // Several items are joined first so that small ones share a chunk instead of each getting
        // its own framing.
        ByteBuilder joined;
        for (const ByteBuilder& item : items) {
          for (const Chunk& piece : item.pieces()) joined.append(piece);
        }
        buffer_.chunkFrame(joined);
      }
    });
    return items.size();
  }

  void finish() override {
    if (state_ != SinkState::accepting) return;
    guarded([&] {
      if (chunked_) buffer_.write(kChunkTerminator);
      buffer_.flush();
      // The send callback leaves the timer paused; touching it puts the connection under its
      // time-out again once the body is out.
      touchTimer(output_.timer);
    });
    // Reached only when the last send succeeded, since guarded rethrows.
    state_ = SinkState::done;
    --*openBodies_;
  }

  SinkState state() const override { return state_; }
  std::exception_ptr failure() const override { return failure_; }
  bool result() const override { return keep_; }

 private:
  template <class Work>
  void guarded(Work work) {
    try {
      work();
    } catch (...) {
      // The failure is both recorded and rethrown: the feeding code is stopped at once, and a
      // later look at state and failure still finds it.
      state_ = SinkState::failed;
      failure_ = std::current_exception();
      throw;
    }
  }

  // Held by reference, also inside the buffer's send callback, so the output must outlive the
  // sink.
  ConnectionOutput& output_;
  OutputBuffer buffer_;
  bool chunked_;
  bool keep_;
  OpenBodies openBodies_;
  SinkState state_ = SinkState::accepting;
  std::exception_ptr failure_;
};

// The sink of an answer without a body: done at once, the connection kept.
class NoBodySink final : public ChunkSink<ByteBuilder> {
 public:
  // Takes nothing. Since the state is done from the start, runFileBody skips its read loop and
  // finishBody returns the result without calling finish.
  std::size_t feed(std::span<const ByteBuilder>) override { return 0; }
  void finish() override {}
  SinkState state() const override { return SinkState::done; }
  std::exception_ptr failure() const override { return nullptr; }
  bool result() const override { return true; }
};

SendPieces sendThenTouch(ConnectionOutput& output) {
  return [&output](std::span<const std::string_view> pieces) {
    output.send(pieces);
    touchTimer(output.timer);
  };
}

// An answer without a body: its head alone, never the chunked marker.
void sendHeadOnly(ConnectionOutput& output, const Request& request, const Status& status,
                  const Headers& headers) {
  OutputBuffer buffer(sendThenTouch(output));
  buffer.write(renderHead(request.version, status, headers, false));
  buffer.flush();
}

// An answer with a body keeps the connection when the request allows it and the body's end
// can be told without a close.
bool keepsConnection(const Request& request, const Headers& headers, bool chunked) {
  // A body with neither chunks nor a length ends only when the connection closes, so keeping it
  // open would leave the client waiting.
  return connectionPersists(request) && (chunked || hasLengthHeader(headers));
}

StartResponse startResponseFor(ConnectionOutput& output, const Request& request,
                               OpenBodies openBodies) {
  // Output and request are captured by reference and must outlive the callback; the count is
  // shared with every body sink it creates.
  return [&output, &request, openBodies](const Status& status,
                                         const Headers& headers) -> SinkPtr<ByteBuilder> {
    if (!answerHasBody(status, request)) {
      sendHeadOnly(output, request, status, headers);
      return std::make_unique<NoBodySink>();
    }
    bool chunked = isChunkedAnswer(request, headers);
    return std::make_unique<ServerBodySink>(
        output, renderHead(request.version, status, headers, chunked), chunked,
        keepsConnection(request, headers, chunked), openBodies);
  };
}

bool writeBuilderResponse(ConnectionOutput& output, const Request& request,
                          const ResponseBuilder& answer) {
  if (!answerHasBody(answer.status, request)) {
    sendHeadOnly(output, request, answer.status, answer.headers);
    return true;
  }
  OutputBuffer buffer(sendThenTouch(output));
  bool chunked = isChunkedAnswer(request, answer.headers);
  buffer.write(renderHead(request.version, answer.status, answer.headers, chunked));
  if (chunked) {
    buffer.chunkFrame(answer.body);
    buffer.write(kChunkTerminator);
  } else {
    buffer.writeBuilder(answer.body);
  }
  buffer.flush();
  return keepsConnection(request, answer.headers, chunked);
}

bool writeStreamResponse(ConnectionOutput& output, const Request& request,
                         const ResponseStream& answer) {
  // Each body sink adds one and its finish takes one away, so zero after the body function returns
  // means that each body started got its end of input. Answers without a body are not counted.
  auto openBodies = std::make_shared<int>(0);
  bool keep = answer.body(startResponseFor(output, request, openBodies));
  // A body left without its end of input never sent its last buffer; its framing is broken.
  if (*openBodies != 0) throw std::runtime_error("answer body ended before its end of input");
  return keep;
}

bool writeFileResponse(ConnectionOutput& output, const Request& request,
                       const ResponseFile& answer) {
  bool withBody = answerHasBody(answer.status, request);
  std::optional<platform::RegularFile> file;
  std::uint64_t offset = answer.part ? answer.part->offset : 0;
  std::uint64_t count = answer.part ? answer.part->count : 0;
  // A bodiless answer opens the file only to learn its size, when neither a part nor a length
  // header gives one.
  bool needFile = withBody || (!answer.part && !hasLengthHeader(answer.headers));
  if (needFile) {
    // Opened before the head is written, so a file that cannot be opened fails the answer while
    // nothing has been sent.
    file.emplace(answer.path);
    if (!answer.part) count = file->size();
  }
  Headers headers = answer.headers;
  if (!hasLengthHeader(headers)) {
    // File answers are never chunked, so the length must be in the head.
    headers.insert(headers.begin(), Header{"Content-Length", std::to_string(count)});
  }
  OutputBuffer buffer(sendThenTouch(output));
  buffer.write(renderHead(request.version, answer.status, headers, false));
  if (withBody) {
    std::string block(kBuilderBufferSize, '\0');
    while (count > 0) {
      // A 100000-byte file with 32760-byte blocks takes three full reads and a last one of 1720.
      auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, block.size()));
      // Less than asked for is an early end (a failed read raises): the answer cannot be
      // completed, and the buffer's bytes never leave.
      if (file->readAt(offset, block.data(), wanted) != wanted) {
        throw std::runtime_error(answer.path + " ends before its answer's length");
      }
      buffer.write(std::string_view(block).substr(0, wanted));
      offset += wanted;
      count -= wanted;
    }
  }
  buffer.flush();
  // The head has a length header by now, so the request alone decides.
  return connectionPersists(request);
}

}  // namespace

StartResponse serverStartResponse(ConnectionOutput& output, const Request& request) {
  return startResponseFor(output, request, std::make_shared<int>(0));
}

bool writeResponse(ConnectionOutput& output, const Request& request, const Response& response) {
  return std::visit(
      [&](const auto& answer) {
        using Kind = std::decay_t<decltype(answer)>;
        if constexpr (std::is_same_v<Kind, ResponseBuilder>) {
          return writeBuilderResponse(output, request, answer);
        } else if constexpr (std::is_same_v<Kind, ResponseStream>) {
          return writeStreamResponse(output, request, answer);
        } else {
          return writeFileResponse(output, request, answer);
        }
      },
      response);
}

}  // namespace help

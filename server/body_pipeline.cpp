#include "server/body_pipeline.h"

#include <zlib.h>

#include <string>
#include <vector>

namespace help {

GzipInflateError::GzipInflateError(int code)
    : std::runtime_error("gzip body cannot be inflated: zlib result " + std::to_string(code)),
      code_(code) {}

namespace {

std::string freshBuffer(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  return buffer;
}

// Builder pieces in, byte chunks out: copy pieces fill buffers of kBuilderBufferSize bytes,
// insert pieces leave as they are, behind the filled part of the buffer.
class BuilderToBytes final : public BodyStage<ByteBuilder, Chunk> {
 public:
  std::size_t feed(std::span<const ByteBuilder> items, ChunkSink<Chunk>& next) override {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (done_) return i;
      for (const Chunk& piece : items[i].pieces()) {
        if (isInsertPiece(piece) ? !insert(piece, next) : !copy(piece.bytes(), next)) {
          return i + 1;
        }
      }
    }
    return items.size();
  }

  void finish(ChunkSink<Chunk>& next) override {
    if (done_) return;
    if (!buffer_.empty()) emit(std::vector<Chunk>{takeBuffer()}, next);
    done_ = true;
  }

  bool done() const override { return done_; }

 private:
  // Each returns false once the stage is done.
  bool copy(std::string_view bytes, ChunkSink<Chunk>& next) {
    while (bytes.size() > kBuilderBufferSize - buffer_.size()) {
      const std::size_t room = kBuilderBufferSize - buffer_.size();
      appendToBuffer(bytes.substr(0, room));
      bytes.remove_prefix(room);
      if (!emit(std::vector<Chunk>{takeBuffer()}, next)) return false;
    }
    appendToBuffer(bytes);
    return true;
  }

  bool insert(const Chunk& piece, ChunkSink<Chunk>& next) {
    std::vector<Chunk> out;
    if (!buffer_.empty()) out.push_back(takeBuffer());
    out.push_back(piece);
    return emit(out, next);
  }

  // A buffer is taken only when bytes are copied into it, so the last emission of a body
  // leaves no unused buffer behind.
  void appendToBuffer(std::string_view bytes) {
    if (bytes.empty()) return;
    if (buffer_.capacity() < kBuilderBufferSize) buffer_.reserve(kBuilderBufferSize);
    buffer_.append(bytes);
  }

  // The buffer belongs to the receiver from now on; later output goes into a fresh one.
  Chunk takeBuffer() {
    Chunk filled(std::move(buffer_));
    buffer_ = std::string();
    return filled;
  }

  bool emit(const std::vector<Chunk>& chunks, ChunkSink<Chunk>& next) {
    if (!next.accepting()) {
      done_ = true;
      return false;
    }
    next.feed(chunks);
    return true;
  }

  std::string buffer_;
  bool done_ = false;
};

// Gzip-encoded chunks in, inflated chunks out: full kInflateChunkSize chunks as the output
// buffer fills, the remainder (possibly empty) at the end of input.
class InflateGzipBody final : public BodyStage<Chunk, Chunk> {
 public:
  InflateGzipBody() {
    // The stream record starts with no allocator functions and no input; it never moves,
    // since zlib keeps a pointer back to it.
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    stream_.next_in = Z_NULL;
    stream_.avail_in = 0;
    const int code = inflateInit2(&stream_, kGzipWindowBits);
    if (code != Z_OK) throw GzipInflateError(code);
  }
  InflateGzipBody(const InflateGzipBody&) = delete;
  InflateGzipBody& operator=(const InflateGzipBody&) = delete;
  ~InflateGzipBody() override { inflateEnd(&stream_); }

  std::size_t feed(std::span<const Chunk> items, ChunkSink<Chunk>& next) override {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (done_) return i;
      std::vector<Chunk> out = inflateChunk(items[i]);
      if (!next.accepting()) {
        done_ = true;
        return i + 1;
      }
      next.feed(out);
    }
    return items.size();
  }

  void finish(ChunkSink<Chunk>& next) override {
    if (done_) return;
    done_ = true;
    if (!next.accepting()) return;
    if (tookInput_ && !streamEnded_) throw TruncatedGzipError();
    next.feed(std::vector<Chunk>{Chunk(std::move(output_))});
  }

  bool done() const override { return done_; }

 private:
  std::vector<Chunk> inflateChunk(const Chunk& input) {
    // Replaces whatever the previous chunk left unread (only bytes after the trailer).
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    tookInput_ = tookInput_ || !input.empty();
    std::vector<Chunk> out;
    while (stream_.avail_in > 0) {
      output_.resize(kInflateChunkSize);
      const std::size_t before = filled_;
      stream_.next_out = reinterpret_cast<Bytef*>(output_.data() + before);
      stream_.avail_out = static_cast<uInt>(kInflateChunkSize - before);
      const int code = inflate(&stream_, Z_NO_FLUSH);
      filled_ = kInflateChunkSize - stream_.avail_out;
      output_.resize(filled_);
      if (code < 0 && code != Z_BUF_ERROR) throw GzipInflateError(code);
      if (code == Z_STREAM_END) streamEnded_ = true;
      if (filled_ < kInflateChunkSize) break;
      out.emplace_back(std::move(output_));
      output_ = freshBuffer(kInflateChunkSize);
      filled_ = 0;
    }
    return out;
  }

  z_stream stream_{};
  std::string output_ = freshBuffer(kInflateChunkSize);
  std::size_t filled_ = 0;
  bool tookInput_ = false;
  bool streamEnded_ = false;
  bool done_ = false;
};

class BytesToBuilder final : public BodyStage<Chunk, ByteBuilder> {
 public:
  std::size_t feed(std::span<const Chunk> items, ChunkSink<ByteBuilder>& next) override {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (done_) return i;
      if (!next.accepting()) {
        done_ = true;
        return i + 1;
      }
      const ByteBuilder piece(items[i]);
      next.feed(std::span<const ByteBuilder>(&piece, 1));
    }
    return items.size();
  }

  void finish(ChunkSink<ByteBuilder>&) override { done_ = true; }
  bool done() const override { return done_; }

 private:
  bool done_ = false;
};

}  // namespace

StagePtr<ByteBuilder, Chunk> builderToBytes() {
  return std::make_unique<BuilderToBytes>();
}
StagePtr<Chunk, Chunk> inflateGzipBody() {
  return std::make_unique<InflateGzipBody>();
}
StagePtr<Chunk, ByteBuilder> bytesToBuilder() {
  return std::make_unique<BytesToBuilder>();
}

}  // namespace help

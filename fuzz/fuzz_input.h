// Shared by the fuzz targets: reading choices (and a request) off the front of an input, cutting
// a body into feeds of chunks or of builders, a sink that keeps what reaches it, a reference gzip
// compressor, and a check that aborts.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/http_types.h"
#include "common/sink.h"

namespace help::fuzz {

// A failed property: printed and turned into a crash, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// The input as choices (taken from its front) and a body (what is left).
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}

  // 0 when the input is used up.
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
  }
  std::uint32_t word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return value;
  }
  // Up to `count` bytes.
  std::string_view take(std::size_t count) {
    const std::string_view taken = bytes_.substr(0, count);
    bytes_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view rest() {
    const std::string_view all = bytes_;
    bytes_ = {};
    return all;
  }
  // One of `choices`, by the next byte.
  std::string choose(std::initializer_list<const char*> choices) {
    return *(choices.begin() + byte() % choices.size());
  }

 private:
  std::string_view bytes_;
};

// A request whose version (1.1 or 1.0) and then method (one of `methods`) the input chooses.
inline Request fuzzedRequest(FuzzInput& input, std::initializer_list<const char*> methods) {
  Request request;
  request.version = input.byte() % 2 == 0 ? HttpVersion{1, 1} : HttpVersion{1, 0};
  request.method = input.choose(methods);
  return request;
}

// A small deterministic generator, seeded from the input, for the many cut points of a body.
class Splitter {
 public:
  explicit Splitter(std::uint32_t seed) : state_(seed | 1u) {}

  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  // A chunk length: mostly short (tags split everywhere), sometimes empty, sometimes long.
  std::size_t chunkLength(std::size_t left) {
    const std::uint32_t kind = next() % 8;
    std::size_t length = 0;
    if (kind == 0) {
      length = 0;
    } else if (kind < 5) {
      length = 1 + next() % 7;
    } else if (kind < 7) {
      length = next() % 200;
    } else {
      length = next() % (left + 1);
    }
    return length < left ? length : left;
  }

  // Cuts `body` into chunks (each its own heap block, so a read past one is caught) and
  // groups them into feeds; some feeds are empty lists.
  std::vector<std::vector<Chunk>> feeds(std::string_view body) {
    std::vector<std::vector<Chunk>> out(1);
    while (!body.empty() || next() % 4 == 0) {
      const std::size_t length = chunkLength(body.size());
      out.back().emplace_back(std::string(body.substr(0, length)));
      body.remove_prefix(length);
      if (next() % 3 == 0) out.emplace_back();
      if (out.size() > 100000) break;
    }
    return out;
  }

  // The same cut as feeds of builders, a feed's chunks shared among its builders at random.
  // With `stretchOneIn` (0: never) about one non-empty piece in that many is doubled past the
  // copy size, so that it travels as an insert piece; the feeds joined are the body as sent.
  std::vector<std::vector<ByteBuilder>> builderFeeds(std::string_view body,
                                                     std::uint32_t stretchOneIn) {
    std::vector<std::vector<ByteBuilder>> out;
    for (const std::vector<Chunk>& cut : feeds(body)) {
      std::vector<ByteBuilder> feed;
      ByteBuilder builder;
      for (const Chunk& chunk : cut) {
        if (stretchOneIn != 0 && !chunk.empty() && next() % stretchOneIn == 0) {
          std::string piece(chunk.bytes());
          while (piece.size() <= kMaxCopySize) piece += piece;
          builder.append(Chunk(std::move(piece)));
        } else {
          builder.append(chunk);
        }
        if (next() % 3 == 0) {
          feed.push_back(std::move(builder));
          builder = ByteBuilder();
        }
      }
      feed.push_back(std::move(builder));
      out.push_back(std::move(feed));
    }
    return out;
  }

 private:
  std::uint32_t state_;
};

inline std::string_view bytesOf(const Chunk& chunk) {
  return chunk.bytes();
}
inline std::string bytesOf(const ByteBuilder& builder) {
  return builder.joined();
}

// A sink that keeps every feed; it may stop (done or failed) after a given number of feeds.
template <class Item>
class KeepingSink final : public ChunkSink<Item> {
 public:
  struct Log {
    std::vector<std::vector<Item>> feeds;
    bool finished = false;
    std::string joined() const {
      std::string all;
      for (const auto& feed : feeds)
        for (const Item& item : feed) all.append(bytesOf(item));
      return all;
    }
  };

  // Never stops when `stopAfterFeeds` is SIZE_MAX.
  KeepingSink(Log& log, std::size_t stopAfterFeeds, bool stopFailed)
      : log_(log), stopAfterFeeds_(stopAfterFeeds), stopFailed_(stopFailed) {
    if (stopAfterFeeds_ == 0) stop();
  }

  std::size_t feed(std::span<const Item> items) override {
    check(state_ == SinkState::accepting, "a sink that stopped accepting was fed");
    log_.feeds.emplace_back(items.begin(), items.end());
    if (log_.feeds.size() == stopAfterFeeds_) stop();
    return items.size();
  }
  void finish() override {
    check(state_ == SinkState::accepting, "a sink that stopped accepting was finished");
    log_.finished = true;
    state_ = SinkState::done;
  }
  SinkState state() const override { return state_; }
  std::exception_ptr failure() const override { return failure_; }
  bool result() const override { return true; }

 private:
  void stop() {
    state_ = stopFailed_ ? SinkState::failed : SinkState::done;
    if (stopFailed_) failure_ = std::make_exception_ptr(std::runtime_error("downstream failed"));
  }

  Log& log_;
  std::size_t stopAfterFeeds_;
  bool stopFailed_;
  SinkState state_ = SinkState::accepting;
  std::exception_ptr failure_;
};

// `plain` as one whole gzip stream (zlib's window bits 15, plus 16 for the gzip wrapper).
inline std::string gzipOf(std::string_view plain, int level) {
  z_stream stream{};
  check(deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "compressor");
  std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  check(deflate(&stream, Z_FINISH) == Z_STREAM_END, "compressing");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Strict reading of a chunked body: size line (upper-case hex, CR LF), data, CR LF, ..., then
// "0" CR LF CR LF and nothing after. Empty chunks before the end are refused, since the
// writer never sends one. Returns nothing when the framing is broken.
inline std::optional<std::string> decodeChunked(std::string_view wire) {
  std::string body;
  for (;;) {
    std::size_t digits = 0;
    std::size_t size = 0;
    while (digits < wire.size()) {
      const char c = wire[digits];
      int value = -1;
      if (c >= '0' && c <= '9') value = c - '0';
      if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
      if (value < 0) break;
      if (size > (SIZE_MAX >> 4)) return std::nullopt;
      size = size * 16 + static_cast<std::size_t>(value);
      ++digits;
    }
    if (digits == 0 || wire.substr(digits, 2) != "\r\n") return std::nullopt;
    wire.remove_prefix(digits + 2);
    if (size == 0) {
      if (wire != "\r\n") return std::nullopt;
      return body;
    }
    if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") return std::nullopt;
    body.append(wire.substr(0, size));
    wire.remove_prefix(size + 2);
  }
}

}  // namespace help::fuzz

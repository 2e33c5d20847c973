#include "site/content_archive.h"

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace help {
namespace {

inline constexpr char32_t kLargestCodePoint = 0x10FFFF;

// Ends the inflate stream however inflation ends.
struct InflateStream {
  z_stream stream{};
  InflateStream() {
    if (inflateInit2(&stream, 15) != Z_OK) {
      throw std::runtime_error("could not start inflating the help content");
    }
  }
  ~InflateStream() { inflateEnd(&stream); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

std::string zlibMessage(const z_stream& stream, const char* fallback) {
  return stream.msg != nullptr ? stream.msg : fallback;
}

// Full output buffers of kInflateBufferSize bytes, the last one filled to `lastSize`. They are
// left uninitialised: zlib writes every byte that is read back.
struct InflatedPieces {
  std::vector<std::unique_ptr<char[]>> buffers;
  std::size_t lastSize = 0;
};

// Releases each piece as soon as it is copied, so the pieces and the joined buffer are not all
// held at once.
std::string joinPieces(InflatedPieces pieces) {
  const std::size_t count = pieces.buffers.size();
  std::string joined;
  joined.reserve((count - 1) * kInflateBufferSize + pieces.lastSize);
  for (std::size_t i = 0; i < count; ++i) {
    joined.append(pieces.buffers[i].get(), i + 1 == count ? pieces.lastSize : kInflateBufferSize);
    pieces.buffers[i].reset();
  }
  return joined;
}

// Reads the archive front to back; every read first requires that enough bytes remain.
class ArchiveCursor {
 public:
  explicit ArchiveCursor(std::string_view bytes) : rest_(bytes) {}

  std::string_view take(std::size_t count) {
    require(count);
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }

  std::uint64_t takeUint64() {
    std::uint64_t value = 0;
    for (const char byte : take(8)) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
  }

  char32_t takePathCharacter() {
    const DecodedCharacter character = decodePathCharacter(rest_);
    rest_.remove_prefix(character.length);
    return character.codePoint;
  }

 private:
  void require(std::size_t count) const {
    if (rest_.size() < count) {
      throw std::runtime_error("help content archive: too few bytes: " + std::to_string(count) +
                               " needed, " + std::to_string(rest_.size()) + " left");
    }
  }

  std::string_view rest_;
};

ContentEntry decodeContentEntry(ArchiveCursor& cursor) {
  ContentEntry entry;
  // Characters are appended one at a time: the length is not trusted to reserve memory.
  for (std::uint64_t left = cursor.takeUint64(); left != 0; --left) {
    entry.path.push_back(cursor.takePathCharacter());
  }
  const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(cursor.takeUint64()));
  if (count > 0) {
    // Its own buffer: the joined archive is not kept after decoding.
    entry.data = Chunk(std::string(cursor.take(static_cast<std::size_t>(count))));
  }
  return entry;
}

}  // namespace

std::string inflatePayload(std::string_view payload) {
  InflateStream inflater;
  z_stream& stream = inflater.stream;
  // An empty payload gives zlib no input at all.
  stream.next_in =
      payload.empty() ? Z_NULL : reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = static_cast<uInt>(payload.size());  // at most the block's room

  InflatedPieces pieces;
  const auto freshBuffer = [&] {
    pieces.buffers.push_back(std::make_unique_for_overwrite<char[]>(kInflateBufferSize));
    stream.next_out = reinterpret_cast<Bytef*>(pieces.buffers.back().get());
    stream.avail_out = static_cast<uInt>(kInflateBufferSize);
  };
  freshBuffer();
  for (;;) {
    switch (inflate(&stream, Z_NO_FLUSH)) {
      case Z_OK:
        if (stream.avail_out == 0) freshBuffer();
        // Otherwise all input is used: the next call answers Z_BUF_ERROR.
        break;
      case Z_STREAM_END:
        pieces.lastSize = kInflateBufferSize - stream.avail_out;
        return joinPieces(std::move(pieces));
      case Z_BUF_ERROR:
        throw std::runtime_error("premature end of compressed stream");
      case Z_NEED_DICT:
        throw std::runtime_error(zlibMessage(stream, "custom dictionary needed"));
      case Z_DATA_ERROR:
        throw std::runtime_error(zlibMessage(stream, "invalid compressed data"));
      case Z_MEM_ERROR:
        throw std::runtime_error(zlibMessage(stream, "out of memory while inflating"));
      default:
        throw std::runtime_error(zlibMessage(stream, "inflating the help content failed"));
    }
  }
}

DecodedCharacter decodePathCharacter(std::string_view bytes) {
  if (bytes.empty()) {
    throw std::runtime_error("help content archive: too few bytes: a path character is missing");
  }
  const auto byteAt = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  const std::uint32_t lead = byteAt(0);
  std::size_t length = 1;
  std::uint32_t value = lead;
  if (lead >= 0xF0) {
    length = 4;
    value = lead ^ 0xF0;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead ^ 0xE0;
  } else if (lead >= 0x80) {
    length = 2;
    value = lead ^ 0xC0;
  }
  if (bytes.size() < length) {
    throw std::runtime_error("help content archive: too few bytes: a path character needs " +
                             std::to_string(length) + ", " + std::to_string(bytes.size()) +
                             " left");
  }
  // OR, not addition: a following byte outside 0x80..0xBF overlaps the bits to its left.
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byteAt(i) ^ 0x80);
  if (value > kLargestCodePoint) {
    throw std::runtime_error("help content archive: path character " + std::to_string(value) +
                             " lies above U+10FFFF");
  }
  return {static_cast<char32_t>(value), length};
}

std::vector<ContentEntry> decodeContentArchive(std::string_view archive) {
  ArchiveCursor cursor(archive);
  std::vector<ContentEntry> entries;
  // Entries are collected one at a time: the count is not trusted to reserve memory.
  for (std::uint64_t left = cursor.takeUint64(); left != 0; --left) {
    entries.push_back(decodeContentEntry(cursor));
  }
  return entries;  // bytes after the last entry are ignored
}

}  // namespace help

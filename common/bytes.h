// Immutable byte chunks and the byte builder: the units that answer bodies are made of.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace help {

// Longest byte string that a builder copies into the current output buffer; anything longer is
// inserted: it ends the buffer and goes out as a block of its own, uncopied.
inline constexpr std::size_t kMaxCopySize = 8176;
// Size of the output buffers that builders are rendered into.
inline constexpr std::size_t kBuilderBufferSize = 32760;

// An immutable byte string that shares its storage: copying or slicing never copies bytes.
// An empty chunk carries no meaning of its own.
class Chunk {
 public:
  Chunk() = default;
  // Takes ownership of the bytes.
  explicit Chunk(std::string bytes);
  // Refers to bytes that outlive every chunk made from them (constants, the loaded image).
  static Chunk borrowed(std::string_view bytes);
  // Refers to `bytes`, which `owner` keeps alive.
  Chunk(std::shared_ptr<const void> owner, std::string_view bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  std::string_view bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const char* data() const { return bytes_.data(); }

  // The bytes [offset, offset + count), clamped to the chunk; shares the storage.
  Chunk slice(std::size_t offset, std::size_t count = std::string_view::npos) const;

  friend bool operator==(const Chunk& a, const Chunk& b) { return a.bytes_ == b.bytes_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
};

// A byte builder: an ordered sequence of byte strings. Each string is a copy piece when it is
// at most kMaxCopySize bytes long and an insert piece otherwise (see isInsertPiece).
class ByteBuilder {
 public:
  ByteBuilder() = default;
  explicit ByteBuilder(Chunk piece) { append(std::move(piece)); }
  explicit ByteBuilder(std::string bytes) : ByteBuilder(Chunk(std::move(bytes))) {}

  ByteBuilder& append(Chunk piece);

  const std::vector<Chunk>& pieces() const { return pieces_; }
  // Total number of bytes the builder writes.
  std::size_t size() const;
  // All bytes in order, joined (tests and small answers).
  std::string joined() const;

 private:
  std::vector<Chunk> pieces_;
};

inline bool isInsertPiece(const Chunk& piece) {
  return piece.size() > kMaxCopySize;
}

}  // namespace help

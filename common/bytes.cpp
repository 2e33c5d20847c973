/*
 * Gathers shared views of bytes in order and copies them together only when joined.
 */
#include "common/bytes.h"

#include <algorithm>

namespace help {

Chunk::Chunk(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  // Viewed after the move: a short string may hold its bytes inside the object itself.
  bytes_ = *owned;
  owner_ = std::move(owned);
}

Chunk Chunk::borrowed(std::string_view bytes) {
  return Chunk(nullptr, bytes);
}

Chunk Chunk::slice(std::size_t offset, std::size_t count) const {
  // substr throws past the end; clamped, offset 9 of 5 bytes gives an empty chunk.
  offset = std::min(offset, bytes_.size());
  return Chunk(owner_, bytes_.substr(offset, count));
}

ByteBuilder& ByteBuilder::append(Chunk piece) {
  pieces_.push_back(std::move(piece));
  return *this;
}

std::size_t ByteBuilder::size() const {
  std::size_t total = 0;
  for (const Chunk& piece : pieces_) total += piece.size();
  return total;
}

std::string ByteBuilder::joined() const {
  std::string out;
  out.reserve(size());
  for (const Chunk& piece : pieces_) out.append(piece.bytes());
  return out;
}

}  // namespace help

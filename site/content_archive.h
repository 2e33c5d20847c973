// The content archive: the payload of the content block inflated, a list of (path, bytes)
// entries with 64-bit big-endian counts and lengths.
//
//   archive: count (8) entry*count [ignored bytes]
//   entry:   path length in characters (8) character*length data length (8) data
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "site/site_tree.h"

namespace help {

// Size of the output buffers the payload is inflated into.
inline constexpr std::size_t kInflateBufferSize = 32760;

// Inflates the zlib stream at the start of `payload` into one contiguous buffer; bytes after the
// end of the stream are not looked at. Fails on a truncated, damaged or empty stream.
std::string inflatePayload(std::string_view payload);

struct DecodedCharacter {
  char32_t codePoint = 0;
  std::size_t length = 0;  // bytes taken
};

// Decodes the path character at the start of `bytes`: the first byte decides the length, the
// following bytes are taken as they come and combined with OR. Fails when too few bytes remain
// or the result lies above U+10FFFF.
DecodedCharacter decodePathCharacter(std::string_view bytes);

// The entries of an inflated archive, in archive order, each with its data in a buffer of its
// own. Fails, with no partial result, when the bytes run out or a character is out of range.
std::vector<ContentEntry> decodeContentArchive(std::string_view archive);

}  // namespace help

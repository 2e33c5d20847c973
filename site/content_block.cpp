#include "site/content_block.h"

#include <stdexcept>

namespace help {
// The block as built: the mark, the room (1,000,000) as 20 digits, and 1,000,000 filler bytes.
// One string literal, so the compiler stores it as one contiguous constant; the mark is written
// in halves in the source and joined only here, its one place in the program.
#define HELP_FILLER_10 "0000000000"
#define HELP_FILLER_100                                                                     \
  HELP_FILLER_10 HELP_FILLER_10 HELP_FILLER_10 HELP_FILLER_10 HELP_FILLER_10 HELP_FILLER_10 \
      HELP_FILLER_10 HELP_FILLER_10 HELP_FILLER_10 HELP_FILLER_10
#define HELP_FILLER_1K                                                                            \
  HELP_FILLER_100 HELP_FILLER_100 HELP_FILLER_100 HELP_FILLER_100 HELP_FILLER_100 HELP_FILLER_100 \
      HELP_FILLER_100 HELP_FILLER_100 HELP_FILLER_100 HELP_FILLER_100
#define HELP_FILLER_10K                                                                     \
  HELP_FILLER_1K HELP_FILLER_1K HELP_FILLER_1K HELP_FILLER_1K HELP_FILLER_1K HELP_FILLER_1K \
      HELP_FILLER_1K HELP_FILLER_1K HELP_FILLER_1K HELP_FILLER_1K
#define HELP_FILLER_100K                                                                          \
  HELP_FILLER_10K HELP_FILLER_10K HELP_FILLER_10K HELP_FILLER_10K HELP_FILLER_10K HELP_FILLER_10K \
      HELP_FILLER_10K HELP_FILLER_10K HELP_FILLER_10K HELP_FILLER_10K
#define HELP_FILLER_1M                                                                 \
  HELP_FILLER_100K HELP_FILLER_100K HELP_FILLER_100K HELP_FILLER_100K HELP_FILLER_100K \
      HELP_FILLER_100K HELP_FILLER_100K HELP_FILLER_100K HELP_FILLER_100K HELP_FILLER_100K

// `used`: kept even though the program reaches it only through a laundered pointer. External
// linkage: with internal linkage the compiler also writes the initial bytes into the debug
// information, a second copy of the mark in the file. The extra byte is the literal's
// terminating zero, outside the block.
extern const char kAsBuiltContentBlock[kContentBlockSize + 1];
// Both compilers of this project take literals of any length.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverlength-strings"
__attribute__((used)) const char kAsBuiltContentBlock[kContentBlockSize + 1] =
    "fe"
    "KV"
    "00000000000001000000" HELP_FILLER_1M;
#pragma GCC diagnostic pop

#undef HELP_FILLER_1M
#undef HELP_FILLER_100K
#undef HELP_FILLER_10K
#undef HELP_FILLER_1K
#undef HELP_FILLER_100
#undef HELP_FILLER_10

namespace {

bool isLengthFieldSpace(unsigned char byte) {
  return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D) || byte == 0xA0;
}

bool isDigit(unsigned char byte) {
  return byte >= '0' && byte <= '9';
}

}  // namespace

std::string_view packContentBlock() {
  // The initial bytes are known to the compiler; without the launder it could fold the length
  // field and never read what the packer wrote into the file.
  return {launderFromOptimiser(&kAsBuiltContentBlock[0]), kContentBlockSize};
}

// Grammar of the field: spaces* ["-" spaces*] digit+ anything*. The value is kept modulo 2^32
// and read as two's complement; the minus sign negates it.
std::int32_t parsePayloadLength(std::string_view field) {
  std::size_t at = 0;
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(field[i]); };
  const auto skipSpaces = [&] {
    while (at < field.size() && isLengthFieldSpace(byteAt(at))) ++at;
  };
  skipSpaces();
  bool negative = false;
  if (at < field.size() && field[at] == '-') {
    negative = true;
    ++at;
    skipSpaces();
  }
  if (at == field.size() || !isDigit(byteAt(at))) {
    throw std::runtime_error("the reserved space for the help content has been corrupted");
  }
  std::uint32_t value = 0;  // unsigned arithmetic wraps modulo 2^32
  for (; at < field.size() && isDigit(byteAt(at)); ++at) {
    value = value * 10u + static_cast<std::uint32_t>(byteAt(at) - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::string_view extractBlockPayload(std::string_view block) {
  // The mark is skipped, not compared: a block with other first bytes is read the same way.
  const std::string_view rest = block.substr(kContentMagicSize);
  const std::int32_t length = parsePayloadLength(rest.substr(0, kPayloadLengthDigits));
  const std::string_view area = rest.substr(kPayloadLengthDigits);
  if (length <= 0) return area.substr(0, 0);
  return area.substr(0, static_cast<std::size_t>(length));  // clamped to the whole area
}

}  // namespace help

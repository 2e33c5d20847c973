/*
 * Checks how the content block inside the program is read: a 4-byte mark, a 20-byte decimal length
 * field, then a payload area of 1,000,000 bytes. parsePayloadLength turns the field into a 32-bit
 * number, extractBlockPayload uses it to choose a view of the area, and inflatePayload then
 * decides whether that view holds a stream. Most cases build a block with blockWith and look at
 * the view's start and size, so they also show that nothing is copied.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "site/content_archive.h"
#include "site/content_block.h"
#include "tools/site_packer.h"

namespace help {
namespace {

// A whole block: the mark, the given 20-byte length field, and a payload area that starts with
// `payloadStart` and is filled with '0'.
std::string blockWith(std::string_view lengthField, std::string_view payloadStart = {}) {
  // A literal of the wrong length would shift the payload area and make later checks misleading,
  // so it is reported here.
  EXPECT_EQ(lengthField.size(), kPayloadLengthDigits);
  std::string block = packer::contentBlockMagic();
  block += lengthField;
  block += payloadStart;
  block.resize(kContentBlockSize, kContentFiller);
  return block;
}

// The area starts after the mark and the length field, 4 + 20 = 24 bytes in.
std::string_view payloadArea(std::string_view block) {
  return block.substr(24);
}

TEST(ContentBlock, AsBuiltBlockIsReadFromTheImageAndFailsAtInflation) {
  const std::string_view block = packContentBlock();
  ASSERT_EQ(block.size(), 1'000'024u);
  EXPECT_EQ(block.substr(0, 4), packer::contentBlockMagic());
  EXPECT_EQ(block.substr(4, 20), "00000000000001000000");
  EXPECT_EQ(block.find_first_not_of('0', 24), std::string_view::npos);
  // A view, not a copy: the same bytes every time.
  EXPECT_EQ(packContentBlock().data(), block.data());

  const std::string_view payload = extractBlockPayload(block);
  EXPECT_EQ(payload.data(), block.data() + 24);
  // The built length field already says 1,000,000, so extraction succeeds and the missing stream
  // shows only when zlib meets the filler.
  EXPECT_EQ(payload.size(), kContentPayloadCapacity);
  try {
    inflatePayload(payload);
    FAIL() << "the as-built payload inflated";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "incorrect header check");
  }
}

TEST(ContentBlock, LengthFieldGivesThePayload) {
  struct Case {
    std::string field;
    std::size_t expectedSize;
  };
  // The number is first wrapped to 32 bits and only then held between 0 and the area's size. That
  // is why 4294967301 gives 5 rather than 1,000,000, while 1,000,001 is cut to 1,000,000 and -5
  // gives 0.
  const Case cases[] = {
      {"00000000000000000000", 0},
      {"0000000000000000000"
       "7",
       7},
      {"-0000000000000000005", 0},          // length -5
      {"  42abcdefghijklmnop", 42},         // characters after the digits are ignored
      {"\t\n\v\f\r\xA0    0000000009", 9},  // every kind of space byte
      {"\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0\xA0"
       "12",
       12},
      {"00000000000000999999", 999'999},
      {"00000000000001000000", 1'000'000},  // as built: the whole area
      {"00000000000001000001", 1'000'000},  // beyond the area: the whole area, filler too
      {"99999999999999999999", 1'000'000},  // modulo 2^32: 1,661,992,959
      {"00000000004294967296", 0},          // 2^32 wraps to 0
      {"00000000004294967301", 5},          // 2^32 + 5 wraps to 5
      {"00000000002147483648", 0},          // 2^31 wraps to -2^31
      {"-0000000004294967295", 1},          // -(2^32 - 1): the value -1 negated
  };
  for (const Case& c : cases) {
    const std::string block = blockWith(c.field);
    const std::string_view payload = extractBlockPayload(block);
    EXPECT_EQ(payload.size(), c.expectedSize) << c.field;
    EXPECT_EQ(payload.data(), block.data() + 24) << c.field;
  }
}

TEST(ContentBlock, LengthFieldValues) {
  EXPECT_EQ(parsePayloadLength("-0000000000000000005"), -5);
  EXPECT_EQ(parsePayloadLength("  42abcdefghijklmnop"), 42);
  EXPECT_EQ(parsePayloadLength("00000000002147483648"), INT32_MIN);
  EXPECT_EQ(parsePayloadLength("00000000002147483647"), INT32_MAX);
  // 2147483648 wraps to INT32_MIN, and negating that in 32 bits gives INT32_MIN again. The digits
  // and the sign need wrapping arithmetic, as signed overflow is undefined.
  EXPECT_EQ(parsePayloadLength("-0000000002147483648"), INT32_MIN);
  // Spaces may also stand between the minus sign and the digits.
  EXPECT_EQ(parsePayloadLength("- 7 xxxxxxxxxxxxxxxx"), -7);
  EXPECT_EQ(parsePayloadLength("99999999999999999999"), 1'661'992'959);
  EXPECT_EQ(parsePayloadLength("00000000004294967301"), 5);
}

// A field is refused when no digit follows the leading spaces and at most one minus sign. A plus
// sign, a second minus sign and a zero byte all count as neither space nor digit.
TEST(ContentBlock, LengthFieldWithoutNumberMeansCorruptedSpace) {
  const std::string fields[] = {
      std::string(20, ' '),
      "a0000000000000000001",
      "+0000000000000000001",
      "--000000000000000001",
      "-                   ",
      std::string(20, '\0'),
      "\x85"
      "0000000000000000001",  // 0x85 is no space here
  };
  for (const std::string& field : fields) {
    const std::string block = blockWith(field);
    try {
      extractBlockPayload(block);
      ADD_FAILURE() << "accepted " << field;
    } catch (const std::runtime_error& failure) {
      EXPECT_NE(std::string(failure.what()).find("corrupted"), std::string::npos) << field;
    }
  }
}

// The reader goes by position alone; the mark matters only to whoever has to find the block within
// an executable.
TEST(ContentBlock, MarkIsNotCompared) {
  const std::string payload = packer::compressPayload("hello");
  std::string block = blockWith(packer::payloadLengthField(payload.size()), payload);
  block.replace(0, 4, "XXXX");
  const std::string_view extracted = extractBlockPayload(block);
  EXPECT_EQ(extracted, payload);
  EXPECT_EQ(inflatePayload(extracted), "hello");
}

TEST(ContentBlock, LengthBeyondTheAreaTakesFillerThatInflationIgnores) {
  const std::string payload = packer::compressPayload("site bytes");
  const std::string block = blockWith("00000000000001000001", payload);
  // The length is cut to the area's size, so the view runs through the filler up to the block's
  // end. Inflation still works because it stops where the stream ends.
  const std::string_view extracted = extractBlockPayload(block);
  EXPECT_EQ(extracted, payloadArea(block));
  EXPECT_EQ(inflatePayload(extracted), "site bytes");
}

}  // namespace
}  // namespace help

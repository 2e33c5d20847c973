/*
 * Checks the two steps that turn a packed payload back into a site's files, inflatePayload and
 * decodeContentArchive, together with the packer functions that write what they read. Round trips
 * go through the packer's own code, while malformed input is put together byte by byte with
 * bytesOf and uint64Field. failureOf turns an exception into its text, so a test can compare the
 * message. The tests share no state, and random data comes from fixed seeds, so a failure repeats
 * with the same bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "site/content_archive.h"
#include "tools/site_packer.h"

namespace help {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error. Zero bytes are
// kept, where a string built from a literal would end at the first one.
std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// Counts and lengths in the hand-built archives come from the packer's own function, so they have
// the byte order that the decoder expects: 1 becomes seven zero bytes and then 01.
std::string uint64Field(std::uint64_t value) {
  std::string out;
  packer::appendUint64(out, value);
  return out;
}

// The message of the failure that `run` raises, or "no failure".
template <typename Run>
std::string failureOf(Run run) {
  try {
    run();
  } catch (const std::exception& failure) {
    // The text is copied into the returned string before the exception object is gone. A type not
    // derived from std::exception is not caught here and fails the test by itself.
    return failure.what();
  }
  return "no failure";
}

// The standard fixes the output of mt19937, so one seed gives the same bytes everywhere. Such
// bytes hardly compress, which keeps the compressed stream about as long as the input.
std::string randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(count, '\0');
  for (char& byte : out) byte = static_cast<char>(generator() & 0xFF);
  return out;
}

TEST(InflatePayload, GivesTheBytesAcrossBufferBoundaries) {
  // One byte below, exactly at and one byte above the buffer size are where a loop that drains the
  // buffer can lose or repeat bytes; the empty input still makes a complete stream.
  const std::size_t sizes[] = {0,
                               1,
                               kInflateBufferSize - 1,
                               kInflateBufferSize,
                               kInflateBufferSize + 1,
                               3 * kInflateBufferSize,
                               250'000};
  for (const std::size_t size : sizes) {
    const std::string original = randomBytes(size, static_cast<unsigned>(size));
    EXPECT_EQ(inflatePayload(packer::compressPayload(original)), original) << size;
  }
  const std::string repetitive(5'000'000, 'x');  // far larger inflated than the payload
  EXPECT_EQ(inflatePayload(packer::compressPayload(repetitive)), repetitive);
}

TEST(InflatePayload, IgnoresEverythingAfterTheStream) {
  const std::string first = packer::compressPayload("first stream");
  EXPECT_EQ(inflatePayload(first + packer::compressPayload("second stream")), "first stream");
  // A content block is filled up with '0' characters behind its payload, so this is the tail that
  // a packed program really has after its stream.
  EXPECT_EQ(inflatePayload(first + std::string(1000, '0')), "first stream");
  EXPECT_EQ(inflatePayload(first + "\xFF garbage"), "first stream");
}

TEST(CompressPayload, RefusesAnArchiveLongerThanOneZlibCallTakes) {
  // The Windows packer's limit, whatever uLong is where the test runs.
  constexpr std::uint64_t largest = packer::largestCompressibleSize(0xFFFFFFFF);
  // Its output buffer's size must fit in 32 bits as well (seen where uLong is wider).
  if constexpr (sizeof(uLong) > 4) {
    EXPECT_LE(compressBound(static_cast<uLong>(largest)), 0xFFFFFFFFu);
  }
  EXPECT_NO_THROW(packer::checkArchiveCompressible(largest, largest));
  EXPECT_NO_THROW(packer::checkArchiveCompressible(packer::kLargestCompressibleSize));
  // The two larger sizes do not fit in 32 bits. Narrowed, they would be 0 and 1705032704, both
  // under the limit, so the check has to compare the full 64-bit value.
  for (const std::uint64_t size :
       {largest + 1, std::uint64_t{0xFFFFFFFF} + 1, std::uint64_t{6'000'000'000}}) {
    EXPECT_EQ(failureOf([&] { packer::checkArchiveCompressible(size, largest); }),
              "the site's archive takes " + std::to_string(size) + " bytes, more than the " +
                  std::to_string(largest) + " bytes that can be compressed at once");
  }
}

TEST(InflatePayload, FailuresCarryTheirMessages) {
  const std::string whole = packer::compressPayload(randomBytes(70'000, 7));
  EXPECT_EQ(failureOf([] { inflatePayload({}); }), "premature end of compressed stream");
  // Cuts of 1 and 2 bytes end within or right after the two-byte zlib header, 4 ends early in the
  // compressed data, and the last one lacks a single byte of the closing checksum.
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{2}, std::size_t{4}, whole.size() / 2, whole.size() - 1}) {
    EXPECT_EQ(failureOf([&] { inflatePayload(std::string_view(whole).substr(0, cut)); }),
              "premature end of compressed stream")
        << cut;
  }
  std::string altered = whole;
  // The last byte belongs to the Adler-32 checksum, so the data still inflates in full and only
  // the final comparison fails.
  altered.back() = static_cast<char>(altered.back() ^ 0x01);
  EXPECT_EQ(failureOf([&] { inflatePayload(altered); }), "incorrect data check");
  // A zlib header, read as a big-endian number, must be a multiple of 31. Two '0' characters are
  // 0x3030, or 12336, which leaves 29.
  EXPECT_EQ(failureOf([] { inflatePayload(std::string(100, '0')); }), "incorrect header check");
  // A valid header, then a block of the reserved type 3.
  EXPECT_EQ(failureOf([] {
              // 0x789C is 30876, or 31 times 996, so the header passes. 0x07 has its three low
              // bits set: the last-block flag and the type bits 11.
              inflatePayload(bytesOf({0x78, 0x9C, 0x07, 0x00}));
            }),
            "invalid block type");
}

TEST(InflatePayload, StreamThatNeedsADictionaryFails) {
  z_stream stream{};
  ASSERT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
  const std::string dictionary = "dictionary";
  // Set after deflateInit and before the first deflate, the dictionary is announced in the
  // stream's header, and that makes inflate ask for it.
  deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                       static_cast<uInt>(dictionary.size()));
  std::string input = "dictionary words";
  std::string out(256, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Drops the unused rest of the 256-byte buffer, so that the stream alone is inflated.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  EXPECT_EQ(failureOf([&] { inflatePayload(out); }), "custom dictionary needed");
}

TEST(DecodeContentArchive, TheTwentySevenByteExample) {
  // Eight bytes of entry count (1), eight of path length (1), "a", eight of data length (2), "hi":
  // 8 + 8 + 1 + 8 + 2 = 27.
  const std::string archive = bytesOf(
      {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x61, 0, 0, 0, 0, 0, 0, 0, 2, 0x68, 0x69});
  ASSERT_EQ(archive.size(), 27u);
  const std::vector<ContentEntry> entries = decodeContentArchive(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, U"a");
  EXPECT_EQ(entries[0].data.bytes(), "hi");
  // The entry's bytes live in a buffer of their own, not in the archive.
  const char* data = entries[0].data.data();
  EXPECT_TRUE(data < archive.data() || data >= archive.data() + archive.size());
  // Bytes after the last entry are ignored.
  EXPECT_EQ(decodeContentArchive(archive + "trailing").size(), 1u);
}

TEST(DecodeContentArchive, CountsAndLengths) {
  EXPECT_TRUE(decodeContentArchive(uint64Field(0)).empty());
  EXPECT_TRUE(decodeContentArchive(uint64Field(0) + "ignored").empty());

  // Only the low 32 bits of a data length count: 00 00 00 01 00 00 00 05 is 5.
  const std::string five =
      uint64Field(1) + uint64Field(1) + "f" + bytesOf({0, 0, 0, 1, 0, 0, 0, 5}) + "12345rest";
  // With the high half counted, the length would be 4294967301 and the bytes would run out. As 5
  // it takes "12345" and leaves "rest" as ignored trailing bytes.
  const std::vector<ContentEntry> fiveEntries = decodeContentArchive(five);
  ASSERT_EQ(fiveEntries.size(), 1u);
  EXPECT_EQ(fiveEntries[0].data.bytes(), "12345");

  // Eight FF bytes are the count -1: empty data, and the next entry starts at the same place.
  const std::string minusOne = uint64Field(2) + uint64Field(1) + "a" + std::string(8, '\xFF') +
                               uint64Field(1) + "b" + uint64Field(0);
  const std::vector<ContentEntry> entries = decodeContentArchive(minusOne);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, U"a");
  EXPECT_TRUE(entries[0].data.empty());
  EXPECT_EQ(entries[1].path, U"b");
  EXPECT_TRUE(entries[1].data.empty());
  // A negative count other than -1 (0x80000000) is empty data too; the high half is dropped.
  const std::string negative =
      uint64Field(1) + uint64Field(0) + bytesOf({0x12, 0x34, 0x56, 0x78, 0x80, 0, 0, 0});
  // The low half, 80 00 00 00, is -2147483648 as a signed 32-bit number. The path length of 0
  // shows as well that an entry may have an empty path.
  ASSERT_EQ(decodeContentArchive(negative).size(), 1u);
  EXPECT_TRUE(decodeContentArchive(negative)[0].data.empty());
}

TEST(DecodeContentArchive, FailsWhenTheBytesRunOut) {
  // Starts at the path length, without the archive's leading count.
  const std::string oneEntry = uint64Field(1) + "a" + uint64Field(2) + "hi";
  const std::string cases[] = {
      "",
      bytesOf({0, 0, 0, 0, 0, 0, 0}),                // a count cut short
      uint64Field(2) + uint64Field(1) + oneEntry,    // more entries counted than present
      uint64Field(1) + uint64Field(5) + "abc",       // more characters than bytes
      uint64Field(1) + uint64Field(1) + "\xE4\xB8",  // a character cut short
      uint64Field(1) + uint64Field(1) + "a" + uint64Field(3) + "hi",  // data longer than left
      uint64Field(1) + uint64Field(1) + "a" + bytesOf({0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}),
      uint64Field(1) + uint64Field(1) + "a" + bytesOf({0, 0, 0}),  // data length cut short
  };
  for (const std::string& archive : cases) {
    // failureOf gives "no failure" when decoding succeeds, and that lacks the phrase too, so an
    // archive wrongly accepted is also caught here.
    EXPECT_NE(failureOf([&] { decodeContentArchive(archive); }).find("too few bytes"),
              std::string::npos)
        << testing::PrintToString(archive);
  }
  // The same entry under a count that matches decodes.
  EXPECT_EQ(decodeContentArchive(uint64Field(1) + oneEntry).size(), 1u);
}

TEST(DecodePathCharacter, CombinesWithOrAndRejectsOnlyAboveTheLastCodePoint) {
  struct Case {
    std::string bytes;
    char32_t codePoint;
  };
  // Overlong forms (C0 80) and surrogates (ED A0 80) are accepted, and a second byte need not be a
  // continuation byte. The value for 80 41 equals (0x80 ^ 0xC0) << 6, which is 0x1000, ORed with
  // 0x41 ^ 0x80, which is 0xC1.
  const Case accepted[] = {
      {"\x41", 0x41},
      {bytesOf({0x00}), 0x00},
      {"\xC0\x80", 0x0000},
      {"\xE0\x80\x80", 0x0000},
      {"\xED\xA0\x80", 0xD800},
      {"\xC3\x41", 0x00C1},
      {"\x80\x41", 0x10C1},
      {"\xC3\xA9", 0xE9},
      {"\xE2\x82\xAC", 0x20AC},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const Case& c : accepted) {
    // The added "tail" shows that the decoder takes no more bytes than the character's own.
    const DecodedCharacter decoded = decodePathCharacter(c.bytes + "tail");
    EXPECT_EQ(decoded.codePoint, c.codePoint) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.length, c.bytes.size()) << testing::PrintToString(c.bytes);
  }
  // F4 90 80 80 encodes 0x110000, or 1114112, one above the last code point; F7 BF BF BF encodes
  // 0x1FFFFF, or 2097151.
  EXPECT_NE(failureOf([] { decodePathCharacter("\xF4\x90\x80\x80"); }).find("1114112"),
            std::string::npos);
  EXPECT_NE(failureOf([] { decodePathCharacter("\xF7\xBF\xBF\xBF"); }).find("2097151"),
            std::string::npos);

  // Through the archive: the path length counts characters, not bytes.
  const std::string archive =
      uint64Field(1) + uint64Field(3) + "\xC3\x41\x80\x41\xED\xA0\x80" + uint64Field(0);
  const std::vector<ContentEntry> entries = decodeContentArchive(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, (Text{0xC1, 0x10C1, 0xD800}));
  EXPECT_NE(
      failureOf([] {
        decodeContentArchive(uint64Field(1) + uint64Field(1) + "\xF4\x90\x80\x80" + uint64Field(0));
      }).find("1114112"),
      std::string::npos);
}

TEST(DecodeContentArchive, ReadsWhatThePackerWrites) {
  const std::vector<packer::SiteFileBytes> files = {
      {"index.html", "<html></html>"}, {"docs/caf\xC3\xA9.txt", "caf\xC3\xA9"}, {"empty", ""}};
  const std::vector<ContentEntry> entries = decodeContentArchive(
      inflatePayload(packer::compressPayload(packer::encodeContentArchive(files))));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, U"index.html");
  // Paths are decoded to code points, so C3 A9 becomes U+00E9, while the data below keeps its two
  // bytes as they were.
  EXPECT_EQ(entries[1].path, U"docs/caf\u00E9.txt");
  EXPECT_EQ(entries[1].data.bytes(), "caf\xC3\xA9");
  EXPECT_TRUE(entries[2].data.empty());
}

}  // namespace
}  // namespace help

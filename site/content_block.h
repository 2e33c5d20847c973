// The content block: a fixed area of the executable's read-only data that carries the help site.
// The build reserves it in its as-built state; the packer (tools/pack-help-site) later writes
// a payload into the executable file in place.
//
// Layout: 4 bytes mark | 20 ASCII digits: payload length n | n bytes payload | '0' filler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace help {

inline constexpr std::size_t kContentMagicSize = 4;
inline constexpr std::size_t kPayloadLengthDigits = 20;
inline constexpr std::size_t kContentPayloadCapacity = 1'000'000;
inline constexpr std::size_t kContentBlockSize =
    kContentMagicSize + kPayloadLengthDigits + kContentPayloadCapacity;
inline constexpr char kContentFiller = '0';

// The mark at the start of the block, kept in two halves: the packer finds the block as the
// first place in the file where the joined mark occurs, so no other data of a program may
// hold it whole. Join them with joinContentMagic.
inline constexpr std::string_view kContentMagicFirstHalf = "fe";
inline constexpr std::string_view kContentMagicSecondHalf = "KV";

// Hides where `pointer` points from the optimiser: reads through the result happen at run time.
template <typename T>
inline T* launderFromOptimiser(T* pointer) {
  asm volatile("" : "+r"(pointer));
  return pointer;
}

// The view of the block in the loaded image: kContentBlockSize bytes, valid for the life of the
// process, never copied. Read at run time, so it shows what the packer wrote into the file.
std::string_view packContentBlock();

// The payload inside a block view (a sub-range of it). Fails when the length field holds no
// number: the reserved space has been corrupted.
std::string_view extractBlockPayload(std::string_view block);

// The signed 32-bit number at the start of a length field (see extractBlockPayload); fails
// when the field holds none.
std::int32_t parsePayloadLength(std::string_view field);

}  // namespace help

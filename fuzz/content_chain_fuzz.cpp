// The content chain on arbitrary bytes: the block's length field (extractBlockPayload against
// a plain reading of its rules), the archive decoder and the site tree on arbitrary archives,
// and the whole chain over a block whose payload is the archive compressed. Every step gives
// a result or fails cleanly with its own error (std::runtime_error); nothing else may leave,
// in particular no allocation error from a count or length that the input merely claims.
//
// Input: a mode byte, then the length field or the archive.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "site/content_archive.h"
#include "site/content_block.h"
#include "site/decoded_site.h"
#include "site/site_tree.h"

namespace help::fuzz {
namespace {

constexpr std::size_t kPayloadOffset = kContentMagicSize + kPayloadLengthDigits;

// The signed 32-bit length a field holds, or nothing: white space, an optional "-" and more
// white space, then at least one digit; the value modulo 2^32, negated after a minus sign.
std::optional<std::int32_t> referenceLength(std::string_view field) {
  std::size_t at = 0;
  const auto space = [&](std::size_t i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D) || byte == 0xA0;
  };
  while (at < field.size() && space(at)) ++at;
  bool negative = false;
  if (at < field.size() && field[at] == '-') {
    negative = true;
    ++at;
    while (at < field.size() && space(at)) ++at;
  }
  if (at == field.size() || field[at] < '0' || field[at] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    value = (value * 10 + static_cast<std::uint64_t>(field[at] - '0')) % (std::uint64_t{1} << 32);
  }
  if (negative) value = ((std::uint64_t{1} << 32) - value) % (std::uint64_t{1} << 32);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// One block for the whole run: the mark, a length field and the filled payload area.
std::string& blockBuffer() {
  static std::string block = [] {
    std::string bytes(kContentBlockSize, kContentFiller);
    bytes.replace(0, kContentMagicSize,
                  std::string(kContentMagicFirstHalf) + std::string(kContentMagicSecondHalf));
    return bytes;
  }();
  return block;
}

void checkLengthField(std::string_view fieldBytes) {
  std::string field(fieldBytes.substr(0, kPayloadLengthDigits));
  field.resize(kPayloadLengthDigits, ' ');
  std::string& block = blockBuffer();
  block.replace(kContentMagicSize, kPayloadLengthDigits, field);
  const std::optional<std::int32_t> expected = referenceLength(field);
  const std::string_view area = std::string_view(block).substr(kPayloadOffset);
  try {
    const std::string_view payload = extractBlockPayload(block);
    check(expected.has_value(), "a field without a number gave a payload");
    check(payload.data() == area.data(), "the payload does not start the payload area");
    const std::size_t length = *expected <= 0 ? 0
                               : static_cast<std::size_t>(*expected) >= area.size()
                                   ? area.size()
                                   : static_cast<std::size_t>(*expected);
    check(payload.size() == length, "the payload length differs from the field's number");
  } catch (const std::runtime_error&) {
    check(!expected.has_value(), "a field with a number was refused");
  }
}

std::vector<Text> componentsOf(const Text& path) {
  std::vector<Text> components(1);
  for (char32_t character : path) {
    if (character == U'/') {
      components.emplace_back();
    } else {
      components.back().push_back(character >= 0xD800 && character <= 0xDFFF ? 0xFFFD : character);
    }
  }
  std::vector<Text> nonEmpty;
  for (Text& component : components)
    if (!component.empty()) nonEmpty.push_back(std::move(component));
  return nonEmpty;
}

bool startsWith(const std::vector<Text>& whole, const std::vector<Text>& start) {
  if (start.size() > whole.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (whole[i] != start[i]) return false;
  return true;
}

// The tree against the entries: an entry whose path no other entry repeats or lies below is a
// file with its bytes; any other entry's path is a folder.
void checkTree(const std::vector<ContentEntry>& entries) {
  std::vector<std::vector<Text>> paths;
  bool named = true;
  for (const ContentEntry& entry : entries) {
    paths.push_back(componentsOf(entry.path));
    named = named && !paths.back().empty();
  }
  std::optional<SiteTree> tree;
  try {
    tree.emplace(buildSiteTree(entries));
  } catch (const std::runtime_error&) {
    check(!named, "a tree of named entries was refused");
    return;
  }
  check(named, "an entry that names no file was accepted");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool file = true;
    for (std::size_t j = 0; j < entries.size() && file; ++j) {
      if (j != i && startsWith(paths[j], paths[i])) file = false;
    }
    const LookupResult found = lookupInTree(*tree, paths[i]);
    if (file) {
      const SiteFile* view = std::get_if<SiteFile>(&found);
      check(view != nullptr, "a single entry is not a file");
      check(view->body == entries[i].data, "a file's bytes differ from its entry");
      check(view->name == paths[i].back(), "a file's name differs from its last component");
    } else {
      check(std::holds_alternative<SiteFolder>(found), "a repeated or parent path is no folder");
    }
  }
}

std::optional<std::vector<ContentEntry>> decodeArchive(std::string_view archive) {
  try {
    std::vector<ContentEntry> entries = decodeContentArchive(archive);
    std::size_t stored = 0;
    for (const ContentEntry& entry : entries) stored += entry.data.size() + entry.path.size();
    check(stored <= archive.size(), "decoded more than the archive holds");
    return entries;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::string zlibOf(std::string_view plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::string out(size, '\0');
  check(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(plain.data()),
                 static_cast<uLong>(plain.size())) == Z_OK,
        "compressing");
  out.resize(size);
  return out;
}

// The whole chain over a block holding the compressed archive gives what the decoder and the
// tree give on the archive itself.
void checkChain(std::string_view archive, const std::optional<std::vector<ContentEntry>>& entries) {
  const std::string payload = zlibOf(archive);
  if (payload.size() > kContentPayloadCapacity) return;
  std::string& block = blockBuffer();
  std::string field = std::to_string(payload.size());
  field.insert(0, kPayloadLengthDigits - field.size(), '0');
  block.replace(kContentMagicSize, kPayloadLengthDigits, field);
  block.replace(kPayloadOffset, payload.size(), payload);
  bool expected = entries.has_value();
  if (entries)
    for (const ContentEntry& entry : *entries)
      expected = expected && !componentsOf(entry.path).empty();
  try {
    const SiteTree tree = decodeSiteBlock(block);
    check(expected, "the chain accepted an archive that the decoder or the tree refuses");
    check(lookupInTree(tree, {}).index() == 1, "the root is no folder");
  } catch (const std::runtime_error&) {
    check(!expected, "the chain refused an archive that the decoder and the tree accept");
  }
  block.replace(kPayloadOffset, payload.size(), std::string(payload.size(), kContentFiller));
}

}  // namespace
}  // namespace help::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace help::fuzz;
  FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  const std::string_view rest = input.rest();
  switch (mode % 4) {
    case 0:
      checkLengthField(rest);
      break;
    case 1: {
      // Arbitrary bytes as a payload: inflated, or refused.
      try {
        const std::string inflated = help::inflatePayload(rest);
        check(!inflated.empty() || !rest.empty(), "an empty payload inflated");
      } catch (const std::runtime_error&) {
      }
      break;
    }
    default: {
      const auto entries = decodeArchive(rest);
      if (entries) checkTree(*entries);
      if (mode % 4 == 3) checkChain(rest, entries);
      break;
    }
  }
  return 0;
}

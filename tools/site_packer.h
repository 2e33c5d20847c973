// The post-build step that writes a help site into a built viewer's content block. Kept in a
// header so the tests can build archives and blocks exactly as the packer does.
//
// The block is found as the first occurrence of its mark in the executable file; length field,
// payload and filler are rewritten there in place, and the result goes to a new file.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "site/content_block.h"

namespace help::packer {

// One file of the site: its path relative to the site folder ("/"-separated UTF-8) and bytes.
struct SiteFileBytes {
  std::string path;
  std::string bytes;
};

class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The block's mark, joined at run time so this program's own file does not hold it whole.
inline std::string contentBlockMagic() {
  std::string magic(launderFromOptimiser(kContentMagicFirstHalf.data()),
                    kContentMagicFirstHalf.size());
  magic.append(launderFromOptimiser(kContentMagicSecondHalf.data()),
               kContentMagicSecondHalf.size());
  return magic;
}

inline void appendUint64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// The number of characters of standard UTF-8 text, or nothing when the bytes are not such text.
inline std::optional<std::uint64_t> utf8CharacterCount(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      length = 1, value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07u;
    } else {
      return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3Fu);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    at += length;
  }
  return count;
}

// The archive of the files in the given order: count, then per file the path's character count,
// its UTF-8 bytes, the data length and the data, all counts 64-bit big-endian.
inline std::string encodeContentArchive(const std::vector<SiteFileBytes>& files) {
  std::string archive;
  appendUint64(archive, files.size());
  for (const SiteFileBytes& file : files) {
    const std::optional<std::uint64_t> characters = utf8CharacterCount(file.path);
    if (!characters) throw PackError("the file name \"" + file.path + "\" is not valid UTF-8");
    // The reader takes a data length as a signed 32-bit count.
    if (file.bytes.size() > 0x7FFFFFFFu) {
      throw PackError("the file \"" + file.path + "\" is too large to store (" +
                      std::to_string(file.bytes.size()) + " bytes)");
    }
    appendUint64(archive, *characters);
    archive += file.path;
    appendUint64(archive, file.bytes.size());
    archive += file.bytes;
  }
  return archive;
}

// The longest input that one zlib call takes when its lengths can count up to `lengthLimit`:
// the input and its compressBound must both fit, and the bound adds under 1/2048 of the input
// and 13 bytes.
inline constexpr std::uint64_t largestCompressibleSize(std::uint64_t lengthLimit) {
  return lengthLimit - lengthLimit / 2048 - 64;
}
// zlib's lengths are uLong, which is 32 bits on Windows.
inline constexpr std::uint64_t kLargestCompressibleSize =
    largestCompressibleSize(std::numeric_limits<uLong>::max());

// Refuses an archive too long to give zlib whole, which a cast to uLong would otherwise cut
// short without a word. Refusing loses nothing: deflate compresses at best about 1032:1, so
// such an archive could never fit the block's room of 1,000,000 bytes.
inline void checkArchiveCompressible(std::uint64_t archiveSize,
                                     std::uint64_t largest = kLargestCompressibleSize) {
  if (archiveSize > largest) {
    throw PackError("the site's archive takes " + std::to_string(archiveSize) +
                    " bytes, more than the " + std::to_string(largest) +
                    " bytes that can be compressed at once");
  }
}

// A zlib stream of the bytes at the best compression level.
inline std::string compressPayload(std::string_view bytes) {
  checkArchiveCompressible(bytes.size());
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  const int result = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                               reinterpret_cast<const Bytef*>(bytes.data()),
                               static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION);
  if (result != Z_OK)
    throw PackError("compressing the site failed (zlib result " + std::to_string(result) + ")");
  out.resize(size);
  return out;
}

// The 20-digit length field for a payload of `length` bytes.
inline std::string payloadLengthField(std::size_t length) {
  std::string digits = std::to_string(length);
  return std::string(kPayloadLengthDigits - digits.size(), '0') + digits;
}

// The block bytes that follow the mark: length field, payload and '0' filler.
inline std::string blockContent(std::string_view payload) {
  if (payload.size() > kContentPayloadCapacity) {
    throw PackError("the compressed site takes " + std::to_string(payload.size()) + " bytes, " +
                    std::to_string(payload.size() - kContentPayloadCapacity) +
                    " bytes more than the block's room of " +
                    std::to_string(kContentPayloadCapacity) + " bytes");
  }
  std::string content = payloadLengthField(payload.size());
  content += payload;
  content.append(kContentPayloadCapacity - payload.size(), kContentFiller);
  return content;
}

// The offset of the block in an executable file's bytes; checks that it is whole and in the
// as-built or a packed state (20 digits giving at most the room, '0' filler after the payload).
inline std::size_t locateContentBlock(std::string_view image) {
  const std::size_t offset = image.find(contentBlockMagic());
  if (offset == std::string_view::npos) {
    throw PackError("no content block found: the executable does not contain the block's mark");
  }
  if (image.size() - offset < kContentBlockSize) {
    throw PackError("the content block at offset " + std::to_string(offset) +
                    " is cut short: " + std::to_string(image.size() - offset) +
                    " bytes remain of " + std::to_string(kContentBlockSize));
  }
  const std::string_view block = image.substr(offset, kContentBlockSize);
  const std::string_view field = block.substr(kContentMagicSize, kPayloadLengthDigits);
  const bool allDigits =
      std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::uint64_t length = allDigits ? std::stoull(std::string(field)) : 0;
  const std::string_view rest = block.substr(kContentMagicSize + kPayloadLengthDigits);
  const bool layoutOk = allDigits && length <= kContentPayloadCapacity &&
                        std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(length), rest.end(),
                                    [](char c) { return c == kContentFiller; });
  if (!layoutOk) {
    throw PackError("the content block at offset " + std::to_string(offset) +
                    " is damaged: its length field \"" + std::string(field) +
                    "\" or its filler is not what a built or packed viewer holds");
  }
  return offset;
}

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError("cannot read the file " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw PackError("cannot read the file " + path.string());
  return bytes;
}

// A relative path as the archive stores it: "/"-separated UTF-8.
inline std::string archivePath(const std::filesystem::path& relative) {
  const std::u8string generic = relative.generic_u8string();
  return std::string(generic.begin(), generic.end());
}

inline bool isLink(const std::filesystem::path& entry) {
  std::error_code ignored;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(entry, ignored));
}

// The names in a folder, listed whole before any of them is visited, so that no folder stays
// open while the folders below it are read.
inline std::vector<std::filesystem::path> folderNames(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::path> names;
  fs::directory_iterator walk(folder, error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
    names.push_back(walk->path().filename());
  }
  if (error) {
    throw PackError("cannot read the folder " + folder.string() + ": " + error.message());
  }
  return names;
}

// What the entry is once links are followed. A link that leads nowhere, or to something that
// cannot be looked at, is refused by its own name rather than left out.
inline std::filesystem::file_type followedType(const std::filesystem::path& entry) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(entry, error);
  if (!error && fs::exists(status)) return status.type();
  if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!isLink(entry)) throw PackError("cannot read " + entry.string() + ": " + error.message());
  std::error_code ignored;
  const fs::path target = fs::read_symlink(entry, ignored);
  throw PackError("cannot follow the link " + entry.string() + " to \"" + target.string() +
                  "\": " + error.message());
}

// The link that closes a loop from the folder `way[from]` back to it as `entry`: the last link
// among the folders after that one and the entry itself, or the entry when none of them is a
// link (a folder mounted inside itself).
inline std::filesystem::path loopLink(const std::filesystem::path& entry,
                                      const std::vector<std::filesystem::path>& way,
                                      std::size_t from) {
  if (isLink(entry)) return entry;
  for (std::size_t at = way.size(); at > from + 1; --at) {
    if (isLink(way[at - 1])) return way[at - 1];
  }
  return entry;
}

// Refuses a folder that is one of the folders it is reached through (the site folder first):
// a link back up the tree, whose contents would repeat without end. Folders are compared as
// the folders they are, not by their names.
inline void checkNotOnTheWay(const std::filesystem::path& entry,
                             const std::vector<std::filesystem::path>& way) {
  for (std::size_t at = 0; at < way.size(); ++at) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(way[at], entry, error);
    if (error) throw PackError("cannot read " + entry.string() + ": " + error.message());
    if (!same) continue;
    const std::filesystem::path link = loopLink(entry, way, at);
    std::string message = (isLink(link) ? "the link " : "the folder ") + link.string() +
                          " leads back to " + way[at].string() + ", a folder it is inside";
    if (link != entry) message += " (" + entry.string() + " is that folder again)";
    throw PackError(message + ": its contents would repeat without end");
  }
}

// Adds the files below `way.back()`, whose path relative to the site folder is `relative`.
inline void collectFolder(const std::filesystem::path& relative,
                          std::vector<std::filesystem::path>& way,
                          std::vector<SiteFileBytes>& files) {
  namespace fs = std::filesystem;
  const fs::path folder = way.back();
  for (const fs::path& name : folderNames(folder)) {
    const fs::path entry = folder / name;
    const fs::file_type type = followedType(entry);
    if (type == fs::file_type::regular) {
      files.push_back({archivePath(relative / name), readWholeFile(entry)});
    } else if (type == fs::file_type::directory) {
      checkNotOnTheWay(entry, way);
      way.push_back(entry);
      collectFolder(relative / name, way, files);
      way.pop_back();
    }
    // Anything else (a FIFO, a socket, a device) is no page: it is left out and never opened,
    // since opening a FIFO would wait for a writer.
  }
}

// The folder's regular files, at any depth and through links to files and folders, in
// ascending byte order of their relative paths, so the same folder always gives the same
// archive. A file listed through a link has the path through the link.
inline std::vector<SiteFileBytes> readSiteFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    throw PackError("cannot read the folder " + folder.string() + ": it is not a folder");
  }
  std::vector<SiteFileBytes> files;
  std::vector<std::filesystem::path> way{folder};
  collectFolder({}, way, files);
  std::sort(files.begin(), files.end(),
            [](const SiteFileBytes& a, const SiteFileBytes& b) { return a.path < b.path; });
  return files;
}

struct PackSummary {
  std::size_t fileCount = 0;
  std::size_t archiveSize = 0;
  std::size_t payloadSize = 0;
};

// Writes a copy of `viewer` with the folder's site in its block to `output` (which may be the
// viewer itself). The new file is written whole beside the output and then renamed over it, so
// a failure leaves every existing file as it was.
inline PackSummary packHelpSite(const std::filesystem::path& viewer,
                                const std::filesystem::path& folder,
                                const std::filesystem::path& output) {
  namespace fs = std::filesystem;
  std::string image = readWholeFile(viewer);
  const std::size_t offset = locateContentBlock(image);
  const std::vector<SiteFileBytes> files = readSiteFolder(folder);
  const std::string archive = encodeContentArchive(files);
  const std::string payload = compressPayload(archive);
  const std::string content = blockContent(payload);
  image.replace(offset + kContentMagicSize, content.size(), content);

  fs::path partial = output;
  partial += ".partial";
  try {
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(image.data(), static_cast<std::streamsize>(image.size()));
      out.close();
      if (!out) throw PackError("cannot write the file " + partial.string());
    }
    fs::permissions(partial, fs::status(viewer).permissions());
    fs::rename(partial, output);
  } catch (const fs::filesystem_error& failure) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw PackError("cannot write " + output.string() + ": " + failure.code().message());
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
  return {files.size(), archive.size(), payload.size()};
}

}  // namespace help::packer

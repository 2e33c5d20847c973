/*
 * Finds a file's media type by trying ever shorter tails of its name against a sorted map.
 * Constant rows fill that map once during start-up. candidateExtensions and mediaTypeOf walk the
 * same tails through nextCandidate, longest first; the former collects them, while the latter
 * stops at the first one the map holds.
 */
#include "site/media_types.h"

#include <optional>

namespace help {
namespace {

// Both views point at string literals, which live as long as the program.
struct MediaTypeRow {
  std::u32string_view extension;
  std::string_view mediaType;
};

// Keep the extensions unique, because emplace ignores a second row with the same key. Their order
// here has no effect on lookups.
constexpr MediaTypeRow kMediaTypeRows[] = {
    {U"apk", "application/vnd.android.package-archive"},
    {U"asc", "text/plain"},
    {U"asf", "video/x-ms-asf"},
    {U"asx", "video/x-ms-asf"},
    {U"avi", "video/x-msvideo"},
    {U"bz2", "application/x-bzip"},
    {U"c", "text/plain"},
    {U"class", "application/octet-stream"},
    {U"conf", "text/plain"},
    {U"cpp", "text/plain"},
    {U"css", "text/css"},
    {U"cxx", "text/plain"},
    {U"dtd", "text/xml"},
    {U"dvi", "application/x-dvi"},
    {U"epub", "application/epub+zip"},
    {U"gif", "image/gif"},
    {U"gz", "application/x-gzip"},
    {U"hs", "text/plain"},
    {U"htm", "text/html"},
    {U"html", "text/html"},
    {U"ico", "image/vnd.microsoft.icon"},
    {U"jar", "application/x-java-archive"},
    {U"jpeg", "image/jpeg"},
    {U"jpg", "image/jpeg"},
    {U"js", "text/javascript"},
    {U"log", "text/plain"},
    {U"m3u", "audio/x-mpegurl"},
    {U"mov", "video/quicktime"},
    {U"mp3", "audio/mpeg"},
    {U"mpeg", "video/mpeg"},
    {U"mpg", "video/mpeg"},
    {U"ogg", "application/ogg"},
    {U"pac", "application/x-ns-proxy-autoconfig"},
    {U"pdf", "application/pdf"},
    {U"png", "image/png"},
    {U"bmp", "image/bmp"},
    {U"ps", "application/postscript"},
    {U"qt", "video/quicktime"},
    {U"sig", "application/pgp-signature"},
    {U"spl", "application/futuresplash"},
    {U"svg", "image/svg+xml"},
    {U"swf", "application/x-shockwave-flash"},
    {U"tar", "application/x-tar"},
    {U"tar.bz2", "application/x-bzip-compressed-tar"},
    {U"tar.gz", "application/x-tgz"},
    {U"tbz", "application/x-bzip-compressed-tar"},
    {U"text", "text/plain"},
    {U"tgz", "application/x-tgz"},
    {U"torrent", "application/x-bittorrent"},
    {U"ttf", "application/x-font-truetype"},
    {U"txt", "text/plain"},
    {U"wav", "audio/x-wav"},
    {U"wax", "audio/x-ms-wax"},
    {U"wma", "audio/x-ms-wma"},
    {U"wmv", "video/x-ms-wmv"},
    {U"xbm", "image/x-xbitmap"},
    {U"xhtml", "application/xhtml+xml"},
    {U"xml", "text/xml"},
    {U"xpm", "image/x-xpixmap"},
    {U"xwd", "image/x-xwindowdump"},
    {U"zip", "application/zip"},
};

MediaTypeTable buildMediaTypeTable() {
  MediaTypeTable table;
  for (const MediaTypeRow& row : kMediaTypeRows) table.emplace(row.extension, row.mediaType);
  return table;
}

// The text after the first dot of `name`, if it has one.
std::optional<std::u32string_view> nextCandidate(std::u32string_view name) {
  std::size_t dot = name.find(U'.');
  // Ends the loops of both callers.
  if (dot == std::u32string_view::npos) return std::nullopt;
  // A dot at the very end gives an empty tail, not nullopt: "notes." yields "" and the following
  // call then stops.
  return name.substr(dot + 1);
}

}  // namespace

// Built during start-up, before any thread exists, and only read afterwards.
const MediaTypeTable kMediaTypeTable = buildMediaTypeTable();

std::vector<Text> candidateExtensions(std::u32string_view name) {
  std::vector<Text> candidates;
  for (auto rest = nextCandidate(name); rest; rest = nextCandidate(*rest)) {
    // The tail is a view into the caller's name, so it is copied into a Text that can outlive it.
    candidates.emplace_back(*rest);
  }
  return candidates;
}

std::string_view mediaTypeOf(std::u32string_view name) {
  // Longest first matters: "a.tar.gz" matches "tar.gz" and gives application/x-tgz, before "gz"
  // could give application/x-gzip. "page.min.js" misses on "min.js", then matches "js".
  for (auto rest = nextCandidate(name); rest; rest = nextCandidate(*rest)) {
    auto row = kMediaTypeTable.find(*rest);
    if (row != kMediaTypeTable.end()) return row->second;
  }
  // Also reached by "photo.JPG", since the match is case-sensitive.
  return kDefaultMediaType;
}

}  // namespace help

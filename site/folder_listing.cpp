/*
 * Builds the HTML page for one site folder as a single string, appended from top to bottom.
 * renderFolderListing derives the icon prefix once from the segment count and uses it for the logo
 * and the folder icons. Files and subfolders are first flattened into one list so that a single
 * sort can order them. Names and path segments pass through escapeHtml, which also encodes them as
 * UTF-8, before they enter the markup.
 */
#include "site/folder_listing.h"

#include <algorithm>

#include "common/text.h"
#include "site/icons.h"

namespace help {
namespace {

struct ListingEntry {
  Text name;
  bool isFolder = false;
  std::uint64_t size = 0;
};

// An empty list and a single empty segment both mean the root, which gets no ".." row.
bool isTopOfSite(const std::vector<Text>& segments) {
  return segments.empty() || (segments.size() == 1 && segments.front().empty());
}

std::string listingTitle(const std::vector<Text>& segments) {
  Text joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) joined.push_back(U'/');
    joined += segments[i];
  }
  return joined.empty() ? std::string("root folder") : escapeHtml(joined);
}

// Each crumb but the last links to its folder, climbing one level per crumb after it.
std::string breadcrumbs(const std::vector<Text>& segments) {
  // Empty segments are dropped before links are counted, so they add no "../": {"a", "b", "c", ""}
  // links a to "../../" and b to "../", and leaves c as plain text.
  std::vector<Text> crumbs;
  for (const Text& segment : segments) {
    if (!segment.empty()) crumbs.push_back(segment);
  }
  if (crumbs.empty()) return "/";
  std::string heading;
  for (std::size_t i = 0; i + 1 < crumbs.size(); ++i) {
    heading += "<a href=\"";
    for (std::size_t up = i + 1; up < crumbs.size(); ++up) heading += "../";
    heading += "\">";
    heading += escapeHtml(crumbs[i]);
    heading += "</a> / ";
  }
  heading += escapeHtml(crumbs.back());
  return heading;
}

std::vector<ListingEntry> sortedEntries(const std::vector<Text>& segments,
                                        const SiteFolder& folder) {
  std::vector<ListingEntry> entries;
  entries.reserve(folder.entries.size() + 1);
  if (!isTopOfSite(segments)) entries.push_back({U"..", true, 0});
  for (const SiteEntry& entry : folder.entries) {
    if (const auto* file = std::get_if<SiteFile>(&entry)) {
      entries.push_back({file->name, false, file->size});
    } else {
      entries.push_back({std::get<SiteFolderEntry>(entry).name, true, 0});
    }
  }
  // ".." is sorted with the other folders by its name, not pinned to the top.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ListingEntry& a, const ListingEntry& b) {
                     // Folders come before files; within each group names compare by code point,
                     // so "Zoo" precedes "apple", and a folder named "-old" precedes "..".
                     if (a.isFolder != b.isFolder) return a.isFolder;
                     return a.name < b.name;
                   });
  return entries;
}

void appendRow(std::string& page, const ListingEntry& entry, bool alternate,
               const std::string& prefix) {
  page += alternate ? "<tr class=\"alt\">" : "<tr>";
  page += "<td class=\"first\">";
  if (entry.isFolder) {
    page += "<img src=\"";
    page += prefix;
    page += kIconFolderPathText;
    page += "\" alt=\"Folder\" />";
  }
  page += "</td><td><a href=\"";
  page += escapeHtml(entry.name);
  // The trailing slash makes relative links on the opened page resolve inside that folder.
  if (entry.isFolder) page += "/";
  page += "\">";
  page += escapeHtml(entry.name);
  page += "</a></td><td class=\"date\"></td><td class=\"size\">";
  if (!entry.isFolder) page += formatFileSize(entry.size);
  page += "</td></tr>";
}

}  // namespace

// A relative link already resolves against the part of the address before its last segment, so
// that segment needs no step up: {"a", "b", ""} gives "../../", while zero or one segment gives an
// empty prefix.
std::string rootRelativePrefix(std::size_t segmentCount) {
  std::string prefix;
  for (std::size_t i = 1; i < segmentCount; ++i) prefix += "../";
  return prefix;
}

std::string escapeHtml(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  // Start of the run not yet written. Ordinary characters only extend the run, which is encoded in
  // one go when a special character or the end is reached: "a<b" writes "a", "&lt;", then "b".
  std::size_t plainStart = 0;
  auto flushPlain = [&](std::size_t end) {
    out += encodeUtf8(text.substr(plainStart, end - plainStart));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* reference = nullptr;
    switch (text[i]) {
      case U'&':
        reference = "&amp;";
        break;
      case U'<':
        reference = "&lt;";
        break;
      case U'>':
        reference = "&gt;";
        break;
      case U'"':
        reference = "&quot;";
        break;
      case U'\'':
        reference = "&#39;";
        break;
      default:
        // Continues the for loop, not the switch, so the flush below runs for special characters
        // only.
        continue;
    }
    flushPlain(i);
    out += reference;
    plainStart = i + 1;
  }
  flushPlain(text.size());
  return out;
}

std::string formatFileSize(std::uint64_t size) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  std::size_t unit = 0;
  // An amount of exactly 1024 stays in its unit.
  while (size > 1024 && unit + 1 < std::size(kUnits)) {
    // Integer division drops the remainder: 2047 becomes "1 KB", while 1048576 stops at "1,024
    // KB".
    size /= 1024;
    ++unit;
  }
  std::string digits = std::to_string(size);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains. GB is the last unit, so its numbers
    // can grow long: 5 * 2^40 bytes gives "5,120 GB".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped + " " + kUnits[unit];
}

std::string renderFolderListing(const std::vector<Text>& segments, const SiteFolder& folder) {
  const std::string prefix = rootRelativePrefix(segments.size());
  std::string page = "<html><head><title>";
  page += listingTitle(segments);
  page += "</title><style>";
  page += kListingStyleSheet;
  page += "</style></head><body><h1>";
  page += breadcrumbs(segments);
  page += "</h1><table><thead><th class=\"first\"><img src=\"";
  page += prefix;
  page += kIconLogoPathText;
  page += "\" /></th><th>Name</th><th>Modified</th><th>Size</th></thead><tbody>";
  const std::vector<ListingEntry> entries = sortedEntries(segments, folder);
  for (std::size_t i = 0; i < entries.size(); ++i) appendRow(page, entries[i], i % 2 == 1, prefix);
  page += "</tbody></table></body></html>";
  return page;
}

}  // namespace help

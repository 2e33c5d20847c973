// The HTML page that lists a folder of the site which has no index page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_types.h"
#include "site/site_tree.h"

namespace help {

// The listing's own style sheet: 13 lines, each ending in a line feed, 688 bytes.
inline constexpr std::string_view kListingStyleSheet =
    "table { margin: 0 auto; width: 760px; border-collapse: collapse; font-family: 'sans-serif'; "
    "}\n"
    "table, th, td { border: 1px solid #353948; }\n"
    "td.size { text-align: right; font-size: 0.7em; width: 50px }\n"
    "td.date { text-align: right; font-size: 0.7em; width: 130px }\n"
    "td { padding-right: 1em; padding-left: 1em; }\n"
    "th.first { background-color: white; width: 24px }\n"
    "td.first { padding-right: 0; padding-left: 0; text-align: center }\n"
    "tr { background-color: white; }\n"
    "tr.alt { background-color: #A3B5BA}\n"
    "th { background-color: #3C4569; color: white; font-size: 1.125em; }\n"
    "h1 { width: 760px; margin: 1em auto; font-size: 1em; font-family: sans-serif }\n"
    "img { width: 20px }\n"
    "a { text-decoration: none }\n";

// "../" repeated (segmentCount - 1) times: from a page whose path has that many segments, it
// leads back to the site's root. Empty for fewer than two segments.
std::string rootRelativePrefix(std::size_t segmentCount);

// The text as UTF-8 with "&", "<", ">", "\"" and "'" written as character references.
std::string escapeHtml(std::u32string_view text);

// The size column's text: "0 B", "1,024 B", "1 KB", ... up to "GB", digits grouped by ",".
std::string formatFileSize(std::uint64_t size);

// The listing page of `folder`, requested with the path `segments`: sub-folders first, then
// files, each group by name; a ".." row below the top of the site; links relative to the page.
std::string renderFolderListing(const std::vector<Text>& segments, const SiteFolder& folder);

}  // namespace help

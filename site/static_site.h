// The static-site handler over the embedded help site.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_types.h"
#include "site/folder_listing.h"
#include "site/media_types.h"
#include "site/site_tree.h"

namespace help {

// The two index names. The handler treats them as a set: a folder's index page is the first of
// its files, in name order, that has one of them, so "index.htm" wins over "index.html".
inline constexpr std::array<std::u32string_view, 2> kIndexFileNames{U"index.html", U"index.htm"};
inline constexpr std::chrono::seconds kCacheAgeSeconds{3600};
inline constexpr std::string_view kRedirectBody = "Redirect";

using SiteLookup = std::function<LookupResult(const std::vector<Text>& segments)>;
// Gives a "Location" value from the prefix count, the target segments and the query items.
using RedirectBuilder = std::function<std::string(
    std::size_t prefixCount, const std::vector<Text>& target, const std::vector<QueryItem>& query)>;
using MediaTypeFunction = std::function<std::string_view(std::u32string_view fileName)>;
using FolderListing =
    std::function<std::string(const std::vector<Text>& segments, const SiteFolder& folder)>;

std::string buildRedirectLocation(std::size_t prefixCount, const std::vector<Text>& target,
                                  const std::vector<QueryItem>& query);

struct SiteHandlerSettings {
  // The only source of files and folders.
  SiteLookup lookup;
  RedirectBuilder redirectBuilder = buildRedirectLocation;
  MediaTypeFunction mediaType = mediaTypeOf;
  // Answers a folder without an index page whose path ends in "/".
  FolderListing listing = renderFolderListing;
  std::vector<Text> indexNames;
  // Cache age and content hashing would only matter for files with a modification time or
  // with hashing on; embedded files have no time and hashing is off, so no caching or
  // validation header is ever written.
  std::chrono::seconds cacheAge = kCacheAgeSeconds;
  bool contentHashing = false;
};

// The default settings with the embedded site's lookup and the two index names; built once.
const SiteHandlerSettings& buildStaticSettings();

// The site handler the program serves: handleSiteRequest over buildStaticSettings. Built once;
// reads nothing of the site until a request needs it.
SiteHandler makeHelpApplication();

// Answers one request; see static_site.cpp for the rules in the order they apply.
Response handleSiteRequest(const SiteHandlerSettings& settings, const Request& request);

// A segment that is never looked up: not empty and starting with "." or holding a "/".
bool isForbiddenSegment(const Text& segment);

}  // namespace help

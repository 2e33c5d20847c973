// The in-memory folder tree of the embedded help site and the views that lookups return.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/http_types.h"

namespace help {

// One decoded file of the site: its path (code points, not yet split) and its bytes.
struct ContentEntry {
  Text path;
  Chunk data;
};

// The view of one stored file. Embedded files carry no date, so `modified` is always absent.
struct SiteFile {
  std::uint64_t size = 0;
  Chunk body;  // the stored bytes, shared with the tree
  Text name;
  std::optional<std::int64_t> modified;
};

struct SiteFolderEntry {
  Text name;
};

using SiteEntry = std::variant<SiteFolderEntry, SiteFile>;

// The view of one folder: its entries in ascending name order.
struct SiteFolder {
  std::vector<SiteEntry> entries;
};

struct NotFound {};

using LookupResult = std::variant<NotFound, SiteFolder, SiteFile>;

struct SiteNode;
// The contents of one folder, in ascending code-point order of the names.
using SiteTree = std::map<Text, SiteNode>;

struct SiteNode {
  SiteNode() = default;
  SiteNode(SiteNode&&) noexcept = default;
  SiteNode& operator=(SiteNode&&) noexcept = default;
  // Takes the folder below apart level by level: a path may nest folders far deeper than a
  // thread's stack has frames for, so no destruction of a tree may recurse once per level.
  ~SiteNode();

  // A file node holds the stored bytes; a folder node a tree of its own.
  std::variant<Chunk, SiteTree> content;
};

// Builds the root folder from the decoded entries (archive order). Fails when an entry's path
// has no non-empty component.
SiteTree buildSiteTree(const std::vector<ContentEntry>& entries);

// Looks the request's path segments up in `root`.
LookupResult lookupInTree(const SiteTree& root, const std::vector<Text>& segments);

// Looks segments up in the embedded site, decoding it on first use; raises the decoding's
// failure, which is remembered and never retried.
LookupResult contentLookup(const std::vector<Text>& segments);

}  // namespace help

#include "site/site_tree.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/text.h"
#include "site/decoded_site.h"

namespace help {
namespace {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One entry on its way into the tree: the components still to place and the stored bytes.
struct PendingItem {
  std::vector<Text> components;
  std::size_t next = 0;  // first component not yet placed
  Chunk data;

  const Text& key() const { return components[next]; }
  bool hasMoreBelow() const { return next + 1 < components.size(); }
};

// Splits at every "/" (only there), drops empty components and turns surrogates into U+FFFD.
std::vector<Text> pathComponents(const Text& path) {
  std::vector<Text> components;
  Text current;
  for (const char32_t character : path) {
    if (character == U'/') {
      if (!current.empty()) components.push_back(std::move(current));
      current.clear();
    } else if (character >= 0xD800 && character <= 0xDFFF) {
      current.push_back(kReplacementCharacter);
    } else {
      current.push_back(character);
    }
  }
  if (!current.empty()) components.push_back(std::move(current));
  return components;
}

// Groups the items by their next component. A group of one item with nothing below is a file;
// any other group is a folder of the items that do have something below (so a path with
// entries below it is a folder, and a duplicated path an empty folder). Folders wait on a work
// list instead of a recursion: an archive path may hold any number of components, far more
// than a thread's stack has frames for.
SiteTree buildFolders(std::vector<PendingItem> rootItems) {
  struct Work {
    SiteTree* folder;  // a node of the tree being built; map nodes never move
    std::vector<PendingItem> items;
  };
  SiteTree root;
  std::vector<Work> work;
  work.push_back({&root, std::move(rootItems)});
  while (!work.empty()) {
    Work next = std::move(work.back());
    work.pop_back();
    std::vector<PendingItem>& items = next.items;
    std::stable_sort(items.begin(), items.end(),
                     [](const PendingItem& a, const PendingItem& b) { return a.key() < b.key(); });
    for (auto groupStart = items.begin(); groupStart != items.end();) {
      const Text key = groupStart->key();  // a copy: the items below are moved away
      const auto groupEnd = std::find_if(
          groupStart, items.end(), [&](const PendingItem& item) { return item.key() != key; });
      SiteNode& node = next.folder->emplace(key, SiteNode{}).first->second;
      if (std::next(groupStart) == groupEnd && !groupStart->hasMoreBelow()) {
        node.content = groupStart->data;
      } else {
        std::vector<PendingItem> below;
        for (auto item = groupStart; item != groupEnd; ++item) {
          if (!item->hasMoreBelow()) continue;
          below.push_back(std::move(*item));
          ++below.back().next;
        }
        node.content = SiteTree();
        work.push_back({&std::get<SiteTree>(node.content), std::move(below)});
      }
      groupStart = groupEnd;
    }
  }
  return root;
}

// Frees the folders of `tree` without recursion and without allocating (it also runs while an
// out-of-memory failure unwinds). The folder in hand is taken apart one entry at a time; when
// an entry's own folder is not empty, that folder becomes the one in hand, and the entry's node,
// renamed to the empty name that no built folder holds, keeps the rest under it. So every node
// is freed with an empty folder, and every destructor runs one level deep.
void dismantle(SiteTree& tree) noexcept {
  SiteTree inHand;
  inHand.swap(tree);
  while (!inHand.empty()) {
    // The node that keeps the rest has the empty name, which sorts first; take it last.
    auto chosen = inHand.begin();
    if (chosen->first.empty() && inHand.size() > 1) ++chosen;
    SiteTree::node_type node = inHand.extract(chosen);
    auto* below = std::get_if<SiteTree>(&node.mapped().content);
    if (below == nullptr || below->empty()) continue;  // freed here, nothing under it
    SiteTree next;
    next.swap(*below);
    if (!inHand.empty()) {
      // Hand-made trees may hold the empty name too: that entry moves to the rest, under the
      // chosen node's name, which is free there because the node was just taken out of it.
      if (auto clash = next.find(Text()); clash != next.end()) {
        SiteTree::node_type moved = next.extract(clash);
        moved.key() = std::move(node.key());
        inHand.insert(std::move(moved));
      }
      node.key().clear();
      below->swap(inHand);
      next.insert(std::move(node));
    }
    inHand.swap(next);
  }
}

SiteFile fileView(const Text& name, const Chunk& bytes) {
  return SiteFile{bytes.size(), bytes, name, std::nullopt};
}

SiteFolder folderView(const SiteTree& folder) {
  SiteFolder view;
  view.entries.reserve(folder.size());
  for (const auto& [name, node] : folder) {
    if (const auto* bytes = std::get_if<Chunk>(&node.content)) {
      view.entries.emplace_back(fileView(name, *bytes));
    } else {
      view.entries.emplace_back(SiteFolderEntry{name});
    }
  }
  return view;
}

}  // namespace

SiteNode::~SiteNode() {
  if (auto* folder = std::get_if<SiteTree>(&content)) dismantle(*folder);
}

SiteTree buildSiteTree(const std::vector<ContentEntry>& entries) {
  std::vector<PendingItem> items;
  items.reserve(entries.size());
  for (const ContentEntry& entry : entries) {
    std::vector<Text> components = pathComponents(entry.path);
    if (components.empty()) {
      throw std::runtime_error("help content archive: the path \"" + encodeUtf8(entry.path) +
                               "\" names no file");
    }
    items.push_back(PendingItem{std::move(components), 0, entry.data});
  }
  return buildFolders(std::move(items));
}

LookupResult lookupInTree(const SiteTree& root, const std::vector<Text>& segments) {
  const SiteTree* folder = &root;
  for (std::size_t at = 0; at < segments.size(); ++at) {
    const bool last = at + 1 == segments.size();
    // A last empty segment (a trailing slash) names the folder itself.
    if (last && segments[at].empty()) break;
    const auto found = folder->find(segments[at]);
    if (found == folder->end()) return NotFound{};
    if (const auto* bytes = std::get_if<Chunk>(&found->second.content)) {
      if (!last) return NotFound{};  // nothing lies below a file, not even an empty segment
      return fileView(found->first, *bytes);
    }
    folder = &std::get<SiteTree>(found->second.content);
  }
  return folderView(*folder);
}

LookupResult contentLookup(const std::vector<Text>& segments) {
  return lookupInTree(decodedSite(), segments);
}

}  // namespace help

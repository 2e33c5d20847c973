// An archive path with a great many components: a few hundred bytes of payload inflate to a
// path nested 200,000 folders deep. Building its tree must not use a stack frame per folder,
// which ended the whole process before.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "site/content_archive.h"
#include "site/content_block.h"
#include "site/decoded_site.h"
#include "site/site_tree.h"

namespace help {
namespace {

constexpr std::size_t kDepth = 200'000;

void putUint64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// An archive of two entries: "a/a/.../a/leaf" (kDepth folders) and "b".
std::string deepArchive() {
  std::string path;
  for (std::size_t i = 0; i < kDepth; ++i) path += "a/";
  path += "leaf";
  std::string archive;
  putUint64(archive, 2);
  putUint64(archive, path.size());
  archive += path;
  putUint64(archive, 4);
  archive += "deep";
  putUint64(archive, 1);
  archive += "b";
  putUint64(archive, 2);
  archive += "up";
  return archive;
}

std::string blockWithPayload(const std::string& archive) {
  uLongf size = compressBound(static_cast<uLong>(archive.size()));
  std::string payload(size, '\0');
  EXPECT_EQ(
      compress(reinterpret_cast<Bytef*>(payload.data()), &size,
               reinterpret_cast<const Bytef*>(archive.data()), static_cast<uLong>(archive.size())),
      Z_OK);
  payload.resize(size);
  std::string length = std::to_string(payload.size());
  length.insert(0, kPayloadLengthDigits - length.size(), '0');
  std::string block(kContentMagicSize, 'm');
  block += length;
  block += payload;
  block.resize(kContentBlockSize, kContentFiller);
  return block;
}

// The tree's own destructor recurses once per level too; the program never destroys its site,
// the test takes the folders apart level by level.
void dismantle(SiteTree tree) {
  std::vector<SiteTree> pending;
  pending.push_back(std::move(tree));
  while (!pending.empty()) {
    SiteTree folder = std::move(pending.back());
    pending.pop_back();
    for (auto& entry : folder) {
      if (auto* below = std::get_if<SiteTree>(&entry.second.content)) {
        pending.push_back(std::move(*below));
      }
    }
  }
}

TEST(DeepSiteTree, BuildsAPathNestedFarDeeperThanTheStackCouldRecurse) {
  const std::string block = blockWithPayload(deepArchive());
  SiteTree tree = decodeSiteBlock(block);

  std::vector<Text> segments(kDepth, U"a");
  segments.push_back(U"leaf");
  const LookupResult leaf = lookupInTree(tree, segments);
  ASSERT_TRUE(std::holds_alternative<SiteFile>(leaf));
  EXPECT_EQ(std::get<SiteFile>(leaf).body.bytes(), "deep");

  segments.pop_back();
  const LookupResult folder = lookupInTree(tree, segments);
  ASSERT_TRUE(std::holds_alternative<SiteFolder>(folder));
  EXPECT_EQ(std::get<SiteFolder>(folder).entries.size(), 1u);

  const LookupResult sibling = lookupInTree(tree, {U"b"});
  ASSERT_TRUE(std::holds_alternative<SiteFile>(sibling));
  EXPECT_EQ(std::get<SiteFile>(sibling).body.bytes(), "up");
  dismantle(std::move(tree));
}

}  // namespace
}  // namespace help

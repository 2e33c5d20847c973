// Site trees nested far deeper than a thread's stack has frames for: a few hundred bytes of
// payload inflate to a path 200,000 folders deep. Neither building such a tree nor destroying
// it, whole or while a failure unwinds, may use a stack frame per folder.
#include <gtest/gtest.h>
#include <pthread.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "site/content_archive.h"
#include "site/content_block.h"
#include "site/decoded_site.h"
#include "site/site_tree.h"

namespace help {
namespace {

constexpr std::size_t kDepth = 200'000;
// Far too small for a recursion over kDepth levels, ample for a loop.
constexpr std::size_t kSmallStack = 256 * 1024;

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

// Runs `work` to its end on a thread whose stack is only kSmallStack bytes.
void onSmallStack(std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStack), 0);
  pthread_t thread;
  const auto run = [](void* job) -> void* {
    (*static_cast<std::function<void()>*>(job))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

SiteTree& addFolder(SiteTree& folder, const Text& name) {
  SiteNode& node = folder[name];
  node.content = SiteTree();
  return std::get<SiteTree>(node.content);
}

// Trees written by hand, each with a spine of kDepth folders; every file holds `bytes`. Every
// hundred levels, each of the `side` names gives a file, an empty folder and a folder with one
// file beside the spine, and now and then a chain a thousand folders deep.
SiteTree spineTree(const Chunk& bytes, const std::vector<Text>& side, const Text& spineName) {
  SiteTree root;
  SiteTree* level = &root;
  for (std::size_t depth = 0; depth < kDepth; ++depth) {
    for (const Text& name : depth % 100 == 0 ? side : std::vector<Text>{}) {
      (*level)[name + U"file"].content = bytes;
      addFolder(*level, name + U"empty");
      addFolder(*level, name)[U"x"].content = bytes;
      if (depth % 5'000 == 0) {
        SiteTree* branch = &addFolder(*level, name + U"branch");
        for (int i = 0; i < 1'000; ++i) branch = &addFolder(*branch, name);
        (*branch)[name + U"leaf"].content = bytes;
      }
    }
    level = &addFolder(*level, spineName);
  }
  (*level)[U"leaf"].content = bytes;
  return root;
}

TEST(DeepSiteTree, BuildsAPathNestedFarDeeperThanTheStackCouldRecurse) {
  const std::string block = blockWithPayload(deepArchive());
  const SiteTree tree = decodeSiteBlock(block);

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
}

// Every shape is destroyed on the small stack, and every stored byte it held is released. The
// empty names are ones the builder never makes (it drops empty components); the tree's
// destruction must not depend on their absence.
TEST(DeepSiteTree, DestroysTreesFarDeeperThanTheStackCouldRecurse) {
  struct Shape {
    const char* name;
    std::vector<Text> side;
    Text spineName;
  };
  const std::vector<Shape> shapes = {
      {"a plain chain", {}, U"a"},
      {"a chain with files, folders and chains beside it", {U"b", U"c"}, U"a"},
      {"empty names beside the chain", {U"", U"b"}, U"a"},
      {"a chain of empty names", {U"b"}, U""},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto owner = std::make_shared<const std::string>("stored bytes");
    {
      auto tree =
          std::make_unique<SiteTree>(spineTree(Chunk(owner, *owner), shape.side, shape.spineName));
      ASSERT_GT(owner.use_count(), 1);
      onSmallStack([&] { tree.reset(); });
    }
    EXPECT_EQ(owner.use_count(), 1);
  }
}

// A build that fails partway leaves a partial tree to the unwinding; on the small stack the
// failure still reaches the once-computed value, which remembers it.
TEST(DeepSiteTree, FailureWithADeepPartialTreeIsRemembered) {
  SiteTree partial = decodeSiteBlock(blockWithPayload(deepArchive()));
  int runs = 0;
  OnceValue<SiteTree> site([&]() -> SiteTree {
    ++runs;
    const SiteTree unwound = std::move(partial);
    throw std::bad_alloc();
  });
  int failures = 0;
  onSmallStack([&] {
    for (int i = 0; i < 2; ++i) {
      try {
        site.get();
      } catch (const std::bad_alloc&) {
        ++failures;
      }
    }
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace help

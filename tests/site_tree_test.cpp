/*
 * Builds site trees from flat lists of paths and bytes and checks what lookups in them yield.
 * entriesOf makes the input, buildSiteTree the tree, and lookUp splits a request path with
 * segmentsOf, searches the tree and has describe turn the result into one line of text. Comparing
 * that line fixes the names, the order and the kind of the entries at once.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "site/site_tree.h"

namespace help {
namespace {

std::vector<ContentEntry> entriesOf(
    std::initializer_list<std::pair<std::u32string, std::string>> items) {
  // The list order is kept, which the tests of duplicates and of a file given before or after its
  // folder depend on.
  std::vector<ContentEntry> entries;
  for (const auto& [path, bytes] : items) entries.push_back({path, Chunk(bytes)});
  return entries;
}

// The segments of a request path: "/" gives none, a trailing "/" a last empty one.
std::vector<Text> segmentsOf(std::u32string_view path) {
  std::vector<Text> segments;
  if (path == U"/") return segments;
  // Skips the leading "/", so "/static/" gives "static" and then an empty last segment.
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find(U'/', start);
    // At the last segment slash is npos, and substr cuts the oversized count down to what is left.
    segments.emplace_back(path.substr(start, slash - start));
    if (slash == std::u32string_view::npos) return segments;
    start = slash + 1;
  }
}

// What a lookup yields, in a form to compare: "not found", "file NAME BYTES" or
// "folder [entries]" where files are written "NAME" and folders "NAME/".
std::string describe(const LookupResult& result) {
  if (std::holds_alternative<NotFound>(result)) return "not found";
  if (const auto* file = std::get_if<SiteFile>(&result)) {
    // A file that is looked up directly is also checked here: its size agrees with its body and it
    // has no modification time.
    EXPECT_EQ(file->size, file->body.size());
    EXPECT_FALSE(file->modified.has_value());
    return "file " + encodeUtf8(file->name) + " " + std::string(file->body.bytes());
  }
  std::string out = "folder [";
  for (const SiteEntry& entry : std::get<SiteFolder>(result).entries) {
    if (out.back() != '[') out += ' ';
    if (const auto* folder = std::get_if<SiteFolderEntry>(&entry)) {
      out += encodeUtf8(folder->name) + "/";
    } else {
      out += encodeUtf8(std::get<SiteFile>(entry).name);
    }
  }
  return out + "]";
}

std::string lookUp(const SiteTree& root, std::u32string_view path) {
  return describe(lookupInTree(root, segmentsOf(path)));
}

TEST(SiteTree, Lookups) {
  const SiteTree root = buildSiteTree(entriesOf({{U"index.html", "home"},
                                                 {U"static/a.css", "css"},
                                                 {U"static/img/x.png", "png"},
                                                 {U"docs/index.html", "docs"}}));
  struct Case {
    std::u32string path;
    std::string expected;
  };
  const Case cases[] = {
      {U"/", "folder [docs/ index.html static/]"},
      {U"/static", "folder [a.css img/]"},
      {U"/static/", "folder [a.css img/]"},
      {U"/static/img/x.png", "file x.png png"},
      {U"/index.html", "file index.html home"},
      {U"/index.html/", "not found"},
      {U"/index.html/x", "not found"},
      {U"/INDEX.HTML", "not found"},
      {U"/missing", "not found"},
      {U"/static//a.css", "not found"},  // no name is empty
      {U"/static/a.css/", "not found"},
      {U"/static/img/", "folder [x.png]"},
      {U"/static/img//", "not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookUp(root, c.path), c.expected) << encodeUtf8(c.path);
  // A single empty segment is the root too.
  EXPECT_EQ(describe(lookupInTree(root, {Text()})), lookUp(root, U"/"));
}

TEST(SiteTree, StoredBytesAreSharedNotCopied) {
  const std::vector<ContentEntry> entries = entriesOf({{U"a/b", "bytes"}});
  const SiteTree root = buildSiteTree(entries);
  const LookupResult result = lookupInTree(root, {U"a", U"b"});
  ASSERT_TRUE(std::holds_alternative<SiteFile>(result));
  // Equal addresses show that the entry and the lookup result refer to the same bytes; comparing
  // contents alone would also pass for a copy.
  EXPECT_EQ(std::get<SiteFile>(result).body.data(), entries[0].data.data());
}

TEST(SiteTree, PathsAreSplitOnlyAtSlashes) {
  // Empty pieces between slashes vanish, a backslash stays part of the name, and a lone surrogate
  // such as U+D800 turns into U+FFFD, under which the file is then found.
  const SiteTree root = buildSiteTree(entriesOf(
      {{U"a//b", "1"}, {U"/c/d/", "2"}, {U"e\\f", "3"}, {U"s\xD800t", "4"}, {U"\xDFFF", "5"}}));
  EXPECT_EQ(lookUp(root, U"/"), "folder [a/ c/ e\\f s\uFFFDt \uFFFD]");
  EXPECT_EQ(lookUp(root, U"/a/b"), "file b 1");
  EXPECT_EQ(lookUp(root, U"/c/d"), "file d 2");
  EXPECT_EQ(lookUp(root, U"/s\uFFFDt"), "file s\uFFFDt 4");
}

TEST(SiteTree, PathWithEntriesBelowIsAFolderInEitherOrder) {
  for (const bool fileFirst : {true, false}) {
    const SiteTree root = buildSiteTree(fileFirst ? entriesOf({{U"x", "hidden"}, {U"x/y", "y"}})
                                                  : entriesOf({{U"x/y", "y"}, {U"x", "hidden"}}));
    // The bytes of "x" cannot be reached once "x/y" exists, whichever of the two came first.
    EXPECT_EQ(lookUp(root, U"/x"), "folder [y]") << fileFirst;
    EXPECT_EQ(lookUp(root, U"/x/"), "folder [y]") << fileFirst;
    EXPECT_EQ(lookUp(root, U"/x/y"), "file y y") << fileFirst;
  }
}

TEST(SiteTree, DuplicatePathsGiveAnEmptyFolder) {
  // Neither copy of the bytes wins: the doubled name turns from a file into a folder without
  // entries.
  EXPECT_EQ(lookUp(buildSiteTree(entriesOf({{U"a/x", "1"}, {U"a/x", "2"}})), U"/a"), "folder [x/]");
  EXPECT_EQ(lookUp(buildSiteTree(entriesOf({{U"a/x", "1"}, {U"a/x", "2"}})), U"/a/x"), "folder []");
  // 'a//b' and '/a/b/' are the same path.
  EXPECT_EQ(lookUp(buildSiteTree(entriesOf({{U"a//b", "1"}, {U"/a/b/", "2"}})), U"/a/b"),
            "folder []");
  // A duplicate beside entries below keeps those entries.
  EXPECT_EQ(lookUp(buildSiteTree(entriesOf({{U"d", "1"}, {U"d/e", "2"}, {U"d", "3"}})), U"/d"),
            "folder [e]");
}

TEST(SiteTree, EntriesComeInCodePointOrderWhateverTheirKind) {
  // A name comes before longer names that begin with it ("index.htm", then "index.html"), and
  // U+FFFF before U+1F600, which a comparison of UTF-16 units would reverse because the latter
  // begins with 0xD83D.
  const SiteTree root = buildSiteTree(entriesOf({{U"index.html", "1"},
                                                 {U"img/a.png", "2"},
                                                 {U"index.htm", "3"},
                                                 {U"\u00E9", "4"},
                                                 {U"Z", "5"},
                                                 {U"\U0001F600", "6"},
                                                 {U"\uFFFF", "7"}}));
  EXPECT_EQ(lookUp(root, U"/"), "folder [Z img/ index.htm index.html \u00E9 \uFFFF \U0001F600]");
}

TEST(SiteTree, PathWithoutNameFailsTheBuild) {
  // Nothing is left of these paths once empty pieces are dropped, and the valid entry beside them
  // does not rescue the build.
  for (const std::u32string path : {U"", U"/", U"//", U"///"}) {
    EXPECT_THROW(buildSiteTree(entriesOf({{U"index.html", "1"}, {path, "x"}})), std::runtime_error)
        << encodeUtf8(path);
  }
  // Having no entries at all is no error and gives a tree without nodes.
  EXPECT_TRUE(buildSiteTree({}).empty());
}

}  // namespace
}  // namespace help

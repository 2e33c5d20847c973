/*
 * Checks the lookup from a file name to its media type, from the table up. The first test checks
 * the table's keys, the second how candidateExtensions splits a name at its dots, and the third
 * the result of mediaTypeOf, where the first candidate that is a key decides. Matching depends on
 * case, and a name without a matching candidate gets application/octet-stream.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "site/media_types.h"

namespace help {
namespace {

TEST(MediaTypes, TableHoldsSixtyOneLowerCaseKeys) {
  EXPECT_EQ(kMediaTypeTable.size(), 61u);
  std::vector<Text> dotted;
  for (const auto& [extension, mediaType] : kMediaTypeTable) {
    EXPECT_FALSE(extension.empty());
    // Names are looked up without changing their case, so a capital in a key would leave the
    // lower-case extension unmatched.
    EXPECT_TRUE(std::none_of(extension.begin(), extension.end(),
                             [](char32_t c) { return c >= U'A' && c <= U'Z'; }));
    EXPECT_FALSE(mediaType.empty());
    if (extension.find(U'.') != Text::npos) dotted.push_back(extension);
  }
  // Also fixes the order in which the table yields these two keys.
  EXPECT_EQ(dotted, (std::vector<Text>{U"tar.bz2", U"tar.gz"}));
}

TEST(MediaTypes, CandidatesAreTheTextsAfterEachDot) {
  struct Case {
    std::u32string_view name;
    std::vector<Text> candidates;
  };
  // Longer candidates come first. A leading dot counts like any other, and a name ending in a dot
  // yields an empty candidate rather than none.
  const Case cases[] = {
      {U"a.tar.gz", {U"tar.gz", U"gz"}},
      {U"x.y.z", {U"y.z", U"z"}},
      {U".htaccess", {U"htaccess"}},
      {U"a.", {U""}},
      {U"a..css", {U".css", U"css"}},
      {U"README", {}},
      {U"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidateExtensions(c.name), c.candidates) << encodeUtf8(c.name);
  }
}

TEST(MediaTypes, FirstCandidateInTheTableDecides) {
  struct Case {
    std::u32string_view name;
    std::string_view mediaType;
  };
  // For archive.tar.gz the key tar.gz is found before gz. page.html.bak offers only html.bak and
  // bak, neither of them a key, so html is not tried.
  const Case cases[] = {
      {U"index.html", "text/html"},
      {U"page.htm", "text/html"},
      {U"style.css", "text/css"},
      {U"app.js", "text/javascript"},
      {U"logo.png", "image/png"},
      {U"photo.jpg", "image/jpeg"},
      {U"photo.jpeg", "image/jpeg"},
      {U"favicon.ico", "image/vnd.microsoft.icon"},
      {U"context.xml", "text/xml"},
      {U"site.min.js", "text/javascript"},  // "min.js" is no key, "js" is
      {U"archive.tar.gz", "application/x-tgz"},
      {U"data.gz", "application/x-gzip"},
      {U"a.tar.bz2", "application/x-bzip-compressed-tar"},
      {U"a.bz2", "application/x-bzip"},
      {U"page.html.bak", "application/octet-stream"},
      {U"README", "application/octet-stream"},
      {U".htaccess", "application/octet-stream"},
      {U"a.", "application/octet-stream"},
      {U"a..css", "text/css"},
      {U"INDEX.HTML", "application/octet-stream"},
      {U"x.Html", "application/octet-stream"},
      {U"x.xhtml", "application/xhtml+xml"},
      {U"Main.class", "application/octet-stream"},
      {U"notes.c", "text/plain"},
      {U"notes.text", "text/plain"},
      {U"caf\u00e9.html", "text/html"},
      {U"movie.mov", "video/quicktime"},
      {U"font.ttf", "application/x-font-truetype"},
      {U"pic.bmp", "image/bmp"},
      {U"a.zip", "application/zip"},
      {U"html", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaTypeOf(c.name), c.mediaType) << encodeUtf8(c.name);
  EXPECT_EQ(kDefaultMediaType.size(), 24u);
}

}  // namespace
}  // namespace help

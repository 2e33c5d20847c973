/*
 * Compares rendered folder pages, byte for byte in most tests, with the HTML expected for a given
 * path and set of entries. The path arrives as segments, where a trailing empty segment stands for
 * the final slash. Two pages are written out in full; later tests assemble theirs from head(), the
 * row builders and kTail, which follow the same markup. The remaining tests cover the helpers for
 * sizes, escaping and the relative prefix on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "site/folder_listing.h"

namespace help {
namespace {

SiteEntry folderEntry(std::u32string_view name) {
  return SiteFolderEntry{Text(name)};
}

SiteEntry fileEntry(std::u32string_view name, std::uint64_t size) {
  // The body really holds `size` bytes, so the stated size and the content agree. Very large sizes
  // are therefore tested on formatFileSize directly and not through an entry.
  return SiteFile{size, Chunk(std::string(size, 'x')), Text(name), std::nullopt};
}

// `title` and `heading` go in as given, so callers pass them already escaped. `prefix` is the way
// back to the top of the site and must match the depth of the page, as the logo is addressed
// relative to it.
std::string head(std::string_view title, std::string_view heading, std::string_view prefix) {
  return "<html><head><title>" + std::string(title) + "</title><style>" +
         std::string(kListingStyleSheet) + "</style></head><body><h1>" + std::string(heading) +
         "</h1><table><thead><th class=\"first\"><img src=\"" + std::string(prefix) +
         ".hidden/logo.png\" /></th><th>Name</th><th>Modified</th><th>Size</th></thead><tbody>";
}

constexpr std::string_view kTail = "</tbody></table></body></html>";

// The icon needs `prefix` because it lives at the top of the site, while the link is relative to
// the page itself and needs none. `name` may also be "..", which gives the link "../".
std::string folderRow(bool alternate, std::string_view prefix, std::string_view name) {
  return std::string(alternate ? "<tr class=\"alt\">" : "<tr>") +
         "<td class=\"first\"><img src=\"" + std::string(prefix) +
         ".hidden/folder.png\" alt=\"Folder\" /></td><td><a href=\"" + std::string(name) + "/\">" +
         std::string(name) + "</a></td><td class=\"date\"></td><td class=\"size\"></td></tr>";
}

// `alternate` is passed by hand for each row because the striping runs on from the folders into
// the files: it depends on the position in the whole table, not within its kind.
std::string fileRow(bool alternate, std::string_view name, std::string_view size) {
  return std::string(alternate ? "<tr class=\"alt\">" : "<tr>") +
         "<td class=\"first\"></td><td><a href=\"" + std::string(name) + "\">" + std::string(name) +
         "</a></td><td class=\"date\"></td><td class=\"size\">" + std::string(size) + "</td></tr>";
}

// The names of the rows in page order, read back from the link texts.
std::vector<std::string> rowNames(const std::string& page) {
  std::vector<std::string> names;
  // The header cells sit in a thead without a tr, so a search for "<tr" meets body rows only.
  // Starting again at `at + 1` moves past the row just read.
  for (std::size_t at = page.find("<tr"); at != std::string::npos; at = page.find("<tr", at + 1)) {
    // The first `">` after the link's start closes its opening tag, and adding 2 steps over those
    // two characters to the link text.
    std::size_t start = page.find("\">", page.find("<a href=", at)) + 2;
    names.push_back(page.substr(start, page.find("</a>", start) - start));
  }
  return names;
}

// The size and line count are fixed because the sheet is part of each page; an edit to it has to
// be made here as well.
TEST(ListingStyleSheet, HasThirteenLinesAnd688Bytes) {
  EXPECT_EQ(kListingStyleSheet.size(), 688u);
  EXPECT_EQ(std::count(kListingStyleSheet.begin(), kListingStyleSheet.end(), '\n'), 13);
  EXPECT_EQ(kListingStyleSheet.back(), '\n');
}

TEST(FolderListing, RootPageByteForByte) {
  SiteFolder folder{{folderEntry(U"img"), fileEntry(U"notes.txt", 1000)}};
  const std::string expected =
      std::string("<html><head><title>root folder</title><style>") +
      std::string(kListingStyleSheet) +
      "</style></head><body><h1>/</h1><table><thead><th class=\"first\"><img "
      "src=\".hidden/logo.png\" /></th><th>Name</th><th>Modified</th><th>Size</th></thead><tbody>"
      "<tr><td class=\"first\"><img src=\".hidden/folder.png\" alt=\"Folder\" /></td><td><a "
      "href=\"img/\">img</a></td><td class=\"date\"></td><td class=\"size\"></td></tr>"
      "<tr class=\"alt\"><td class=\"first\"></td><td><a href=\"notes.txt\">notes.txt</a></td><td "
      "class=\"date\"></td><td class=\"size\">1,000 B</td></tr>"
      "</tbody></table></body></html>";
  EXPECT_EQ(renderFolderListing({}, folder), expected);
  // One empty segment is the top of the site as well; its prefix is still empty.
  EXPECT_EQ(renderFolderListing({U""}, folder), expected);
}

TEST(FolderListing, OneLevelDownByteForByte) {
  // The folder is given last on purpose of the check: the page must still list it before both
  // files. 1234 bytes shows as "1 KB" because the division drops the remainder.
  SiteFolder folder{{fileEntry(U"a.css", 1234), fileEntry(U"b.js", 0), folderEntry(U"img")}};
  const std::string expected =
      std::string("<html><head><title>static/</title><style>") + std::string(kListingStyleSheet) +
      "</style></head><body><h1>static</h1><table><thead><th class=\"first\"><img "
      "src=\"../.hidden/logo.png\" /></th><th>Name</th><th>Modified</th><th>Size</th></thead>"
      "<tbody>"
      "<tr><td class=\"first\"><img src=\"../.hidden/folder.png\" alt=\"Folder\" /></td><td><a "
      "href=\"../\">..</a></td><td class=\"date\"></td><td class=\"size\"></td></tr>"
      "<tr class=\"alt\"><td class=\"first\"><img src=\"../.hidden/folder.png\" alt=\"Folder\" "
      "/></td><td><a href=\"img/\">img</a></td><td class=\"date\"></td><td "
      "class=\"size\"></td></tr>"
      "<tr><td class=\"first\"></td><td><a href=\"a.css\">a.css</a></td><td "
      "class=\"date\"></td><td class=\"size\">1 KB</td></tr>"
      "<tr class=\"alt\"><td class=\"first\"></td><td><a href=\"b.js\">b.js</a></td><td "
      "class=\"date\"></td><td class=\"size\">0 B</td></tr>"
      "</tbody></table></body></html>";
  EXPECT_EQ(renderFolderListing({U"static", U""}, folder), expected);
}

TEST(FolderListing, TwoAndThreeLevelsDown) {
  SiteFolder folder{{fileEntry(U"f.txt", 5)}};
  // Three segments, the last one empty, give two steps up. In the heading the parent "a" is a link
  // one level up, while the current folder "b" is plain text.
  EXPECT_EQ(renderFolderListing({U"a", U"b", U""}, folder),
            head("a/b/", "<a href=\"../\">a</a> / b", "../../") + folderRow(false, "../../", "..") +
                fileRow(true, "f.txt", "5 B") + std::string(kTail));
  std::string deeper = renderFolderListing({U"a", U"b", U"c", U""}, folder);
  EXPECT_NE(deeper.find("<h1><a href=\"../../\">a</a> / <a href=\"../\">b</a> / c</h1>"),
            std::string::npos);
  EXPECT_NE(deeper.find("<img src=\"../../../.hidden/logo.png\" />"), std::string::npos);
}

TEST(FolderListing, EmptyFolders) {
  // The top of the site gets no ".." row, so an empty root has an empty table body. An empty
  // sub-folder still shows the one row that leads back up.
  EXPECT_EQ(renderFolderListing({}, SiteFolder{}),
            head("root folder", "/", "") + std::string(kTail));
  EXPECT_EQ(renderFolderListing({U"e", U""}, SiteFolder{}),
            head("e/", "e", "../") + folderRow(false, "../", "..") + std::string(kTail));
}

TEST(FolderListing, FoldersFirstByCodePointWithDotDotAmongThem) {
  // Code point order puts "-" (0x2D) before "." (0x2E), so the folder "-x" comes ahead of the
  // added "..", and capitals come before small letters. Files are compared as text too, not as
  // numbers: "10.txt" precedes "9.txt".
  SiteFolder folder{{folderEntry(U"-x"), folderEntry(U"A"), fileEntry(U"10.txt", 1),
                     fileEntry(U"9.txt", 1), fileEntry(U"Z.txt", 1), fileEntry(U"a.txt", 1),
                     folderEntry(U"b")}};
  std::string page = renderFolderListing({U"d", U""}, folder);
  EXPECT_EQ(rowNames(page),
            (std::vector<std::string>{"-x", "..", "A", "b", "10.txt", "9.txt", "Z.txt", "a.txt"}));
  EXPECT_EQ(page, head("d/", "d", "../") + folderRow(false, "../", "-x") +
                      folderRow(true, "../", "..") + folderRow(false, "../", "A") +
                      folderRow(true, "../", "b") + fileRow(false, "10.txt", "1 B") +
                      fileRow(true, "9.txt", "1 B") + fileRow(false, "Z.txt", "1 B") +
                      fileRow(true, "a.txt", "1 B") + std::string(kTail));
  // A sub-folder that is itself named ".." stays behind the added one.
  std::string twin = renderFolderListing({U"d", U""}, SiteFolder{{folderEntry(U"..")}});
  EXPECT_EQ(twin, head("d/", "d", "../") + folderRow(false, "../", "..") +
                      folderRow(true, "../", "..") + std::string(kTail));
}

TEST(FolderListing, EscapesNamesTitlesAndCrumbs) {
  const std::string escaped = "a&amp;b &lt;c&gt; &quot;d&quot; &#39;e&#39;.txt";
  // Names with markup characters are used in three places, the title, the crumbs and a file row,
  // since each is written to the page separately. In the row the escaped name must appear both in
  // the link and as its text.
  std::string page = renderFolderListing({U"x<y", U"a&b", U""},
                                         SiteFolder{{fileEntry(U"a&b <c> \"d\" 'e'.txt", 2)}});
  EXPECT_EQ(page, head("x&lt;y/a&amp;b/", "<a href=\"../\">x&lt;y</a> / a&amp;b", "../../") +
                      folderRow(false, "../../", "..") + fileRow(true, escaped, "2 B") +
                      std::string(kTail));
  // A segment that arrived as "/a%3Cb/" reaches the page decoded.
  std::string decoded = renderFolderListing({U"a<b", U""}, SiteFolder{});
  EXPECT_EQ(decoded,
            head("a&lt;b/", "a&lt;b", "../") + folderRow(false, "../", "..") + std::string(kTail));
}

TEST(FolderListing, NamesAreNotPercentEncoded) {
  // Spaces and characters outside ASCII go into the links as plain UTF-8. The sort follows from
  // the code points as well: "c" comes before "m", and ".hidden" is listed like any other folder.
  const Text accented = U"caf\u00e9 \U0001F600";
  std::string page =
      renderFolderListing({}, SiteFolder{{folderEntry(U"docs"), folderEntry(U".hidden"),
                                          fileEntry(U"my file.txt", 3), fileEntry(accented, 4)}});
  const std::string accentedBytes = encodeUtf8(accented);
  EXPECT_EQ(page, head("root folder", "/", "") + folderRow(false, "", ".hidden") +
                      folderRow(true, "", "docs") + fileRow(false, accentedBytes, "4 B") +
                      fileRow(true, "my file.txt", "3 B") + std::string(kTail));
}

TEST(FormatFileSize, DividesWhileAboveOneThousandTwentyFour) {
  struct Case {
    std::uint64_t size;
    std::string_view text;
  };
  // A size is divided by 1024 only while it is above 1024, and each division drops the remainder.
  // So 1048576 becomes 1024 and stops there as "1,024 KB", while 1049600 becomes 1025, is divided
  // once more and gives "1 MB". GB is the last unit, so larger values just grow more digits with
  // thousands separators.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1,000 B"},
      {1024, "1,024 B"},
      {1025, "1 KB"},
      {2047, "1 KB"},
      {2048, "2 KB"},
      {1048576, "1,024 KB"},
      {1049600, "1 MB"},
      {2147483647, "1 GB"},
      {1024ull * 1024 * 1024 * 1024 * 5, "5,120 GB"},
      {1234567ull * 1024 * 1024 * 1024, "1,234,567 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFileSize(c.size), c.text) << c.size;
}

TEST(EscapeHtml, ReplacesFiveCharactersAndWritesUtf8) {
  EXPECT_EQ(escapeHtml(U"&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
  EXPECT_EQ(escapeHtml(U"plain text"), "plain text");
  // The three characters take two, three and four bytes in UTF-8, and the ampersand after them
  // shows that escaping still works behind a long sequence.
  EXPECT_EQ(escapeHtml(U"\u00e9\u20ac\U00010348&"), "\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88&amp;");
  EXPECT_EQ(escapeHtml(U""), "");
}

TEST(RootRelativePrefix, OneStepPerSegmentAfterTheFirst) {
  // A count of 0 and a count of 1 both mean the top of the site, matching an empty segment list
  // and a single empty segment.
  EXPECT_EQ(rootRelativePrefix(0), "");
  EXPECT_EQ(rootRelativePrefix(1), "");
  EXPECT_EQ(rootRelativePrefix(2), "../");
  EXPECT_EQ(rootRelativePrefix(3), "../../");
}

}  // namespace
}  // namespace help

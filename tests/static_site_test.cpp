/*
 * Exercises the handler that answers requests from a tree of stored files with redirects,
 * listings, icons, refusals or file bodies. FakeSite supplies the tree and, through settings(), a
 * lookup callback that counts its calls; request() or requestWithSegments() builds the input, and
 * builderOf, headerList and location take the answer apart. The counter shows the order of the
 * rules: method, icons, forbidden segments and the clean-up redirect are settled without a lookup,
 * and the remaining requests go on to the tree. The last tests cover the encoding of redirect
 * targets and the application's own settings.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/text.h"
#include "site/folder_listing.h"
#include "site/icons.h"
#include "site/static_site.h"

namespace help {
namespace {

// An in-memory site: files given by their paths, folders arising from the paths below them.
class FakeSite {
 public:
  // Folders on the way are made as needed, so "static/a.css" first opens "static" and then stores
  // the bytes under "a.css"; storing the same path again replaces the bytes.
  FakeSite& file(std::string_view path, std::string bytes = "data") {
    SiteTree* folder = &root_;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos;) {
      SiteNode& node = (*folder)[latin1Text(path.substr(start, slash - start))];
      // A node that holds no tree is given an empty one, so bytes stored earlier under a folder's
      // name are lost.
      if (!std::holds_alternative<SiteTree>(node.content)) node.content = SiteTree{};
      folder = &std::get<SiteTree>(node.content);
      start = slash + 1;
    }
    (*folder)[latin1Text(path.substr(start))].content = Chunk(std::move(bytes));
    return *this;
  }
  // Makes an empty folder by storing a placeholder file "x" in it and clearing the tree again; a
  // folder that already has entries loses them too.
  FakeSite& folder(std::string_view path) {
    file(std::string(path) + "/x");
    std::get<SiteTree>(nodeAt(path).content).clear();
    return *this;
  }

  // Follows the segments down from the root. The call is counted before anything else, so lookups
  // that find nothing count as well.
  LookupResult lookup(const std::vector<Text>& segments) {
    ++lookups;
    const SiteTree* folder = &root_;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // Only an empty segment in last place means the folder reached so far; elsewhere it is
      // searched for like a name.
      if (i + 1 == segments.size() && segments[i].empty()) break;
      auto found = folder->find(segments[i]);
      if (found == folder->end()) return NotFound{};
      if (const auto* bytes = std::get_if<Chunk>(&found->second.content)) {
        // A file ends the walk, so "/x.css/" with its segments "x.css" and "" is not found.
        if (i + 1 != segments.size()) return NotFound{};
        return SiteFile{bytes->size(), *bytes, segments[i], std::nullopt};
      }
      folder = &std::get<SiteTree>(found->second.content);
    }
    // Entries come in the tree's own order, and the choice between two index pages depends on that
    // order.
    SiteFolder view;
    for (const auto& [name, node] : *folder) {
      if (const auto* bytes = std::get_if<Chunk>(&node.content)) {
        view.entries.emplace_back(std::in_place_type<SiteFile>, bytes->size(), *bytes, name,
                                  std::nullopt);
      } else {
        view.entries.emplace_back(std::in_place_type<SiteFolderEntry>, name);
      }
    }
    return view;
  }

  const Chunk& stored(std::string_view path) { return std::get<Chunk>(nodeAt(path).content); }

  SiteHandlerSettings settings() {
    SiteHandlerSettings settings;
    // The callback holds a pointer to this object, so the site must stay alive and in place for as
    // long as the settings are used.
    settings.lookup = [this](const std::vector<Text>& segments) { return lookup(segments); };
    settings.indexNames.assign(kIndexFileNames.begin(), kIndexFileNames.end());
    return settings;
  }

  int lookups = 0;

 private:
  // Meant for paths known to be stored: unlike lookup it has no answer for a missing name, and
  // std::get throws if a folder on the way turns out to be a file.
  SiteNode& nodeAt(std::string_view path) {
    SiteTree* folder = &root_;
    SiteNode* node = nullptr;
    std::size_t start = 0;
    while (true) {
      std::size_t slash = path.find('/', start);
      node = &folder->at(latin1Text(path.substr(start, slash - start)));
      if (slash == std::string_view::npos) return *node;
      folder = &std::get<SiteTree>(node->content);
      start = slash + 1;
    }
  }

  SiteTree root_;
};

// A request for an ASCII target, split into segments and query items as the server does
// (these targets hold no percent escapes).
Request request(std::string_view target, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  r.rawPath = std::string(path);
  // Neither "/" nor an empty path has segments, whereas "//" has two empty ones and "/static/" has
  // "static" and an empty one.
  if (path != "/" && !path.empty()) {
    path.remove_prefix(1);
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos;) {
      r.pathSegments.push_back(latin1Text(path.substr(start, slash - start)));
      start = slash + 1;
    }
    r.pathSegments.push_back(latin1Text(path.substr(start)));
  }
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    // rawQuery keeps the "?", while the items below are cut from the text after it.
    r.rawQuery = std::string(target.substr(question));
    std::size_t start = 0;
    // Using <= lets a trailing "&" yield a last empty item: for "a&" the second round starts at 2,
    // which equals the size, and adds an item with an empty name. A bare "?" yields no items.
    while (start <= query.size() && !query.empty()) {
      std::size_t amp = std::min(query.find('&', start), query.size());
      std::string_view item = query.substr(start, amp - start);
      std::size_t equals = item.find('=');
      // "b" and "b=" must stay distinct, since a redirect writes items back as they came: "?a=&b"
      // keeps its one "=".
      if (equals == std::string_view::npos) {
        r.queryItems.push_back({std::string(item), std::nullopt});
      } else {
        // Only the first "=" splits the item, so later ones belong to the value.
        r.queryItems.push_back(
            {std::string(item.substr(0, equals)), std::string(item.substr(equals + 1))});
      }
      start = amp + 1;
    }
  }
  return r;
}

// Takes decoded segments directly, for cases that request() cannot express, such as a "/" within a
// segment. The raw path is not filled in.
Request requestWithSegments(std::vector<Text> segments) {
  Request r;
  r.method = "GET";
  r.pathSegments = std::move(segments);
  return r;
}

ResponseBuilder builderOf(Response response) {
  // ASSERT_TRUE cannot be used in a function that returns a value; if another kind of response
  // arrives, the failure is recorded here and std::get then throws.
  EXPECT_TRUE(std::holds_alternative<ResponseBuilder>(response));
  return std::get<ResponseBuilder>(std::move(response));
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HeaderList headerList(const ResponseBuilder answer) {
  // Order and spelling are kept, so comparing two lists also catches an extra or misplaced header.
  HeaderList list;
  for (const Header& header : answer.headers) list.emplace_back(header.name.bytes(), header.value);
  return list;
}

std::string location(const ResponseBuilder answer) {
  const std::string* value = firstHeader(answer.headers, "location");
  return value ? *value : "(none)";
}

// The site of the worked examples, with a few more files.
FakeSite exampleSite() {
  FakeSite site;
  site.file("index.html", "<html>home</html>")
      .file("static/a.css", "body{}")
      .file("docs/index.html")
      .file("a/b")
      .file("x.css")
      .file("a.b")
      .file("empty.txt", "");
  return site;
}

TEST(SiteHandler, WorkedExamplesOfLocation) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view location;
  };
  // A redirect to or within a folder steps up once for each named segment, so "/docs/" gives one
  // "../". A clean-up steps up once less than the number of segments: "/a///b//c" has six and
  // gives five. The root has nothing to step out of and gets a path that starts with "/". Of
  // several "etag" items the first is dropped and the rest stay.
  const Case cases[] = {
      {"/", 301, "/index%2Ehtml"},
      {"/?lang=en", 301, "/index%2Ehtml?lang=en"},
      {"/static", 301, "../static/"},
      {"/static/", 200, "(none)"},
      {"/docs", 301, "../docs/index%2Ehtml"},
      {"/docs/", 301, "../docs/index%2Ehtml"},
      {"/docs?x=1&etag=2&etag=3", 301, "../docs/index%2Ehtml?x=1&etag=3"},
      {"/static?q", 301, "../static/?q"},
      {"/a//b", 301, "../../a/b"},
      {"/a//", 301, "../../a/"},
      {"//x", 301, "../x"},
      {"/index.html", 200, "(none)"},
      {"/docs?etag=1", 301, "../docs/index%2Ehtml"},
      {"/docs?etag=1&etag=2", 301, "../docs/index%2Ehtml?etag=2"},
      {"/docs?a=&b", 301, "../docs/index%2Ehtml?a=&b"},
      {"/a///b//c", 301, "../../../../../a/b/c"},
      {"//", 301, "../"},
  };
  FakeSite site = exampleSite();
  const SiteHandlerSettings settings = site.settings();
  for (const Case& c : cases) {
    const ResponseBuilder answer = builderOf(handleSiteRequest(settings, request(c.target)));
    EXPECT_EQ(answer.status.code, c.status) << c.target;
    EXPECT_EQ(location(answer), c.location) << c.target;
  }
}

TEST(SiteHandler, EveryAnswerKindHasExactlyItsHeaders) {
  FakeSite site = exampleSite();
  const SiteHandlerSettings settings = site.settings();
  struct Case {
    std::string target;
    std::string method;
    int status;
    std::string_view reason;
    HeaderList headers;
    std::string body;  // empty: not compared here
  };
  // Among these answers only stored files carry a Content-Length; 17 is the byte count of
  // "<html>home</html>".
  const Case cases[] = {
      {"/",
       "HEAD",
       405,
       "Method Not Allowed",
       {{"Content-Type", "text/plain"}},
       "Only GET is supported"},
      {"/.hidden/folder.png",
       "GET",
       200,
       "OK",
       {{"Content-Type", "image/png"}},
       std::string(kFolderIconPng)},
      {"/.hidden/logo.png",
       "GET",
       200,
       "OK",
       {{"Content-Type", "image/png"}},
       std::string(kLogoIconPng)},
      {"/.git/x", "GET", 403, "Forbidden", {{"Content-Type", "text/plain"}}, "Forbidden"},
      {"/static",
       "GET",
       301,
       "Moved Permanently",
       {{"Content-Type", "text/plain"}, {"Location", "../static/"}},
       "Redirect"},
      {"/nothing", "GET", 404, "Not Found", {{"Content-Type", "text/plain"}}, "File not found"},
      {"/index.html",
       "GET",
       200,
       "OK",
       {{"Content-Type", "text/html"}, {"Content-Length", "17"}},
       "<html>home</html>"},
      {"/empty.txt",
       "GET",
       200,
       "OK",
       {{"Content-Type", "text/plain"}, {"Content-Length", "0"}},
       ""},
      {"/static/",
       "GET",
       200,
       "OK",
       {{"Content-Type", "text/html; charset=utf-8"}},
       renderFolderListing({U"static", U""}, std::get<SiteFolder>(site.lookup({U"static"})))},
  };
  for (const Case& c : cases) {
    const ResponseBuilder answer =
        builderOf(handleSiteRequest(settings, request(c.target, c.method)));
    EXPECT_EQ(answer.status.code, c.status) << c.target;
    EXPECT_EQ(answer.status.reason, c.reason) << c.target;
    EXPECT_EQ(headerList(answer), c.headers) << c.target;
    // The body is compared in every case, so for "/empty.txt" the empty text is a real
    // expectation.
    EXPECT_EQ(answer.body.joined(), c.body) << c.target;
  }
}

TEST(SiteHandler, OnlyExactGetIsServed) {
  FakeSite site = exampleSite();
  const SiteHandlerSettings settings = site.settings();
  // The method is compared exactly: other case, a trailing blank or an empty method leads to
  // refusal. With GET these targets would give redirects, a file, an icon and a 403, so the method
  // rule must come before all of those.
  for (const char* method : {"HEAD", "get", "POST", "Get", "GET ", ""}) {
    for (const char* target : {"/", "/index.html", "/.hidden/folder.png", "/.git/x", "/a//b"}) {
      const ResponseBuilder answer =
          builderOf(handleSiteRequest(settings, request(target, method)));
      EXPECT_EQ(answer.status.code, 405) << method << " " << target;
    }
  }
  EXPECT_EQ(site.lookups, 0);
}

TEST(SiteHandler, IconsAndTheirForbiddenNeighbours) {
  FakeSite site = exampleSite();
  site.folder(".hidden");  // a stored folder of that name changes nothing
  const SiteHandlerSettings settings = site.settings();
  const ResponseBuilder folderIcon =
      builderOf(handleSiteRequest(settings, request("/.hidden/folder.png")));
  EXPECT_EQ(folderIcon.status.code, 200);
  EXPECT_EQ(folderIcon.body.joined(), kFolderIconPng);
  // Icons are sent without a Content-Length, unlike stored files.
  EXPECT_EQ(firstHeader(folderIcon.headers, "content-length"), nullptr);
  EXPECT_EQ(builderOf(handleSiteRequest(settings, request("/.hidden/logo.png"))).body.joined(),
            kLogoIconPng);
  // Just the two exact icon paths are exempt from the rule against segments that start with "."; a
  // trailing slash, a further segment or a folder in front ends the exemption.
  for (const char* target : {"/.hidden/folder.png/", "/.hidden/", "/.hidden", "/.hidden/x.png",
                             "/.hidden/folder.png/x", "/x/.hidden/folder.png"}) {
    EXPECT_EQ(builderOf(handleSiteRequest(settings, request(target))).status.code, 403) << target;
  }
  EXPECT_EQ(site.lookups, 0);
}

TEST(SiteHandler, ForbiddenSegmentsAreCheckedDecoded) {
  FakeSite site = exampleSite();
  const SiteHandlerSettings settings = site.settings();
  // The check has to see decoded text, since "%2F" becomes a real "/" inside a segment. The rows
  // with empty segments in the middle show that it precedes the clean-up, which would otherwise
  // answer them with 301.
  const std::vector<Text> forbidden[] = {
      {U"a/b"},               // "/a%2Fb"
      {U".git", U"x"},        // "/.git/x"
      {U"static", U".x"},     // "/static/.x"
      {U"a", U"..", U"b"},    // "/a/../b", unnormalised
      {U"."},                 // "/."
      {U".x", U"", U"y"},     // forbidden before the clean-up redirect
      {U"a", U"", U".x"},     // likewise
      {U"docs", U"a/", U""},  // a "/" at the end of a segment
  };
  for (const std::vector<Text>& segments : forbidden) {
    const ResponseBuilder answer =
        builderOf(handleSiteRequest(settings, requestWithSegments(segments)));
    EXPECT_EQ(answer.status.code, 403) << encodeUtf8(segments[0]);
    EXPECT_EQ(answer.body.joined(), "Forbidden");
  }
  EXPECT_EQ(site.lookups, 0);

  // A dot that is not in first place is allowed, and this is the first request of the test to
  // reach the lookup.
  const ResponseBuilder dotted =
      builderOf(handleSiteRequest(settings, requestWithSegments({U"a.b"})));
  EXPECT_EQ(dotted.status.code, 200);
  EXPECT_EQ(site.lookups, 1);
}

TEST(SiteHandler, IsForbiddenSegment) {
  // An empty segment has to pass, because a trailing or doubled slash produces one and later rules
  // deal with it.
  EXPECT_FALSE(isForbiddenSegment(U""));
  EXPECT_FALSE(isForbiddenSegment(U"a.b"));
  EXPECT_FALSE(isForbiddenSegment(U"a."));
  EXPECT_TRUE(isForbiddenSegment(U"."));
  EXPECT_TRUE(isForbiddenSegment(U".."));
  EXPECT_TRUE(isForbiddenSegment(U".hidden"));
  EXPECT_TRUE(isForbiddenSegment(U"/"));
  EXPECT_TRUE(isForbiddenSegment(U"a/b"));
}

TEST(SiteHandler, CleanUpRedirectNeedsNoLookup) {
  FakeSite site = exampleSite();
  const SiteHandlerSettings settings = site.settings();
  // "/nothing//at/all" is redirected although nothing is stored there, because existence is not
  // looked at yet.
  for (const char* target : {"/a//b", "//x", "//", "/nothing//at/all"}) {
    EXPECT_EQ(builderOf(handleSiteRequest(settings, request(target))).status.code, 301) << target;
  }
  EXPECT_EQ(site.lookups, 0);
}

TEST(SiteHandler, FileFollowedBySlashIsNotFound) {
  FakeSite site = exampleSite();
  const SiteHandlerSettings settings = site.settings();
  // Names match by exact case, and a file cannot be used as a folder.
  for (const char* target : {"/x.css/", "/x.css/y", "/INDEX.HTML", "/static/b.css"}) {
    const ResponseBuilder answer = builderOf(handleSiteRequest(settings, request(target)));
    EXPECT_EQ(answer.status.code, 404) << target;
    EXPECT_EQ(answer.body.joined(), "File not found");
    EXPECT_EQ(location(answer), "(none)");
  }
}

TEST(SiteHandler, FileBodyIsTheStoredBytesUncopied) {
  FakeSite site;
  // One file is smaller than the builder's buffer and the other is three times its size, so that
  // both are shown to reach the body without a copy.
  site.file("small.js", "let a;").file("big.bin", std::string(3 * kBuilderBufferSize, 'b'));
  const SiteHandlerSettings settings = site.settings();
  for (const char* name : {"small.js", "big.bin"}) {
    const ResponseBuilder answer =
        builderOf(handleSiteRequest(settings, request("/" + std::string(name))));
    // This must be ASSERT, because the lines below index the first piece.
    ASSERT_EQ(answer.body.pieces().size(), 1u) << name;
    EXPECT_EQ(answer.body.pieces()[0].data(), site.stored(name).data()) << name;
    EXPECT_EQ(answer.body.pieces()[0].size(), site.stored(name).size()) << name;
  }
  const ResponseBuilder big = builderOf(handleSiteRequest(settings, request("/big.bin")));
  // 98280 is 3 * kBuilderBufferSize written out, so a change of that constant has to be carried
  // over here.
  EXPECT_EQ(headerList(big), (HeaderList{{"Content-Type", "application/octet-stream"},
                                         {"Content-Length", "98280"}}));
}

TEST(SiteHandler, IndexChoiceFollowsTheFolderOrder) {
  FakeSite site;
  site.file("both/index.html").file("both/index.htm").file("both/img/x.png");
  site.folder("sub/index.html").file("sub/page.html");
  site.file("only/index.htm");
  const SiteHandlerSettings settings = site.settings();
  struct Case {
    std::string_view target;
    int status;
    std::string_view location;
  };
  // The folder "both" holds two index pages, and "index.htm" wins because it sorts before
  // "index.html". "/both" is sent there directly, without first being redirected to "/both/".
  const Case cases[] = {
      {"/both", 301, "../both/index%2Ehtm"},
      {"/both/", 301, "../both/index%2Ehtm"},
      {"/only/", 301, "../only/index%2Ehtm"},
      {"/sub", 301, "../sub/"},  // a sub-folder named "index.html" is no index page
      {"/sub/", 200, "(none)"},
      {"/sub/index.html", 301, "../../sub/index%2Ehtml/"},
  };
  for (const Case& c : cases) {
    const ResponseBuilder answer = builderOf(handleSiteRequest(settings, request(c.target)));
    EXPECT_EQ(answer.status.code, c.status) << c.target;
    EXPECT_EQ(location(answer), c.location) << c.target;
  }
}

TEST(SiteHandler, ListingIgnoresTheQueryAndUsesDecodedSegments) {
  FakeSite site;
  site.file("static/a.css").file("a<b/c.txt");
  const SiteHandlerSettings settings = site.settings();
  const std::string plain =
      builderOf(handleSiteRequest(settings, request("/static/"))).body.joined();
  // The query must leave no trace in the page, so both bodies have to be identical.
  EXPECT_EQ(builderOf(handleSiteRequest(settings, request("/static/?a=b&etag=1"))).body.joined(),
            plain);
  EXPECT_EQ(plain, renderFolderListing({U"static", U""},
                                       std::get<SiteFolder>(site.lookup({U"static", U""}))));
  // "/a%3Cb/" reaches the handler as the segments "a<b" and "".
  const std::string decoded =
      builderOf(handleSiteRequest(settings, requestWithSegments({U"a<b", U""}))).body.joined();
  // The title shows the path with its closing slash and the heading shows it without; "<" is
  // escaped in both.
  EXPECT_NE(decoded.find("<title>a&lt;b/</title>"), std::string::npos);
  EXPECT_NE(decoded.find("<h1>a&lt;b</h1>"), std::string::npos);
  // The root without an index is listed too.
  FakeSite bare;
  bare.file("notes.txt");
  const ResponseBuilder root = builderOf(handleSiteRequest(bare.settings(), request("/")));
  EXPECT_EQ(root.status.code, 200);
  EXPECT_NE(root.body.joined().find("<title>root folder</title>"), std::string::npos);
}

TEST(SiteHandler, LookupFailurePassesThroughWhileEarlierRulesStillAnswer) {
  int lookups = 0;
  SiteHandlerSettings settings;
  // Counts before it throws, so the test can tell which requests got as far as the lookup.
  settings.lookup = [&](const std::vector<Text>&) -> LookupResult {
    ++lookups;
    throw std::runtime_error("damaged content block");
  };
  EXPECT_THROW(handleSiteRequest(settings, request("/")), std::runtime_error);
  EXPECT_THROW(handleSiteRequest(settings, request("/index.html")), std::runtime_error);
  EXPECT_EQ(lookups, 2);
  // These four are settled by earlier rules and never meet the throwing callback, so the count
  // stays at 2.
  EXPECT_EQ(builderOf(handleSiteRequest(settings, request("/", "HEAD"))).status.code, 405);
  EXPECT_EQ(builderOf(handleSiteRequest(settings, request("/.hidden/logo.png"))).status.code, 200);
  EXPECT_EQ(builderOf(handleSiteRequest(settings, request("/.x"))).status.code, 403);
  EXPECT_EQ(builderOf(handleSiteRequest(settings, request("/a//b"))).status.code, 301);
  EXPECT_EQ(lookups, 2);
}

TEST(RedirectLocation, EncodesPathAndQueryBytes) {
  struct Case {
    std::size_t prefixCount;
    std::vector<Text> target;
    // The first item named exactly "etag" is dropped, with or without a value. "ETag" is a
    // different name and stays, and so does a second "etag".
    std::vector<QueryItem> query;
    std::string_view location;
  };
  // The location starts with "/" for a count of 0 or 1, and from 2 on with one "../" fewer than
  // the count. In the path ".", "-", "_" and "~" are escaped while ":@&=+$," stay; in the query
  // those four stay, and "+", "/", ":", "&" and "=" inside an item are escaped. Path text is
  // escaped as UTF-8 bytes, so U+00E9 becomes %C3%A9, and a query byte 0xFF becomes %FF even
  // though it is not valid UTF-8.
  const Case cases[] = {
      {0, {U"index.html"}, {}, "/index%2Ehtml"},
      {1, {U"a", U""}, {}, "/a/"},
      {2, {U"docs", U"index.html"}, {}, "../docs/index%2Ehtml"},
      {3, {U"a", U"b"}, {}, "../../a/b"},
      {1, {U".-_~ x"}, {}, "/%2E%2D%5F%7E%20x"},
      {1, {U":@&=+$,"}, {}, "/:@&=+$,"},
      {1, {U"caf\u00e9?#%"}, {}, "/caf%C3%A9%3F%23%25"},
      {1, {U"AZaz09"}, {}, "/AZaz09"},
      {1, {U"x"}, {{"a b", "c&d=e"}}, "/x?a%20b=c%26d%3De"},
      {1, {U"x"}, {{"-_.~", "+/:"}}, "/x?-_.~=%2B%2F%3A"},
      {1, {U"x"}, {{"", std::nullopt}, {"n", ""}}, "/x?&n="},
      {1, {U"x"}, {{"etag", "1"}}, "/x"},
      {1, {U"x"}, {{"a", "1"}, {"etag", std::nullopt}, {"etag", "2"}}, "/x?a=1&etag=2"},
      {1, {U"x"}, {{"ETag", "1"}, {"etag", "2"}}, "/x?ETag=1"},
      {1, {U"x"}, {{"\xC3\xA9", "\xFF"}}, "/x?%C3%A9=%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildRedirectLocation(c.prefixCount, c.target, c.query), c.location) << c.location;
  }
}

TEST(HelpApplication, UsesTheEmbeddedSiteWithTheTwoIndexNames) {
  const SiteHandlerSettings& settings = buildStaticSettings();
  // Equal addresses show that repeated calls hand out one shared object.
  EXPECT_EQ(&settings, &buildStaticSettings());
  EXPECT_EQ(settings.indexNames, (std::vector<Text>{U"index.html", U"index.htm"}));
  EXPECT_EQ(settings.cacheAge, std::chrono::seconds(3600));
  EXPECT_FALSE(settings.contentHashing);
  // Answers settled before the lookup come without touching the embedded site.
  SiteHandler handler = makeHelpApplication();
  EXPECT_EQ(builderOf(handler(request("/", "HEAD"))).status.code, 405);
  EXPECT_EQ(builderOf(handler(request("/.hidden/folder.png"))).body.joined(), kFolderIconPng);
  EXPECT_EQ(builderOf(handler(request("/a//b"))).status.code, 301);
}

}  // namespace
}  // namespace help

#include "site/static_site.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"
#include "site/icons.h"

namespace help {
namespace {

const HeaderName kContentType("Content-Type");
const HeaderName kContentLength("Content-Length");
const HeaderName kLocation("Location");

ResponseBuilder answer(int code, std::string_view reason, Headers headers, ByteBuilder body) {
  return ResponseBuilder{Status{code, std::string(reason)}, std::move(headers), std::move(body)};
}

ResponseBuilder iconAnswer(std::string_view png) {
  return answer(200, "OK", {{kContentType, "image/png"}}, ByteBuilder(Chunk::borrowed(png)));
}

ResponseBuilder redirectAnswer(const SiteHandlerSettings& settings, std::size_t prefixCount,
                               const std::vector<Text>& target, const Request& request) {
  return answer(301, "Moved Permanently",
                {{kContentType, "text/plain"},
                 {kLocation, settings.redirectBuilder(prefixCount, target, request.queryItems)}},
                ByteBuilder(Chunk::borrowed(kRedirectBody)));
}

ResponseBuilder fileAnswer(const SiteHandlerSettings& settings, const SiteFile& file) {
  // The stored bytes go out as they are: the body shares them with the tree.
  return answer(200, "OK",
                {{kContentType, std::string(settings.mediaType(file.name))},
                 {kContentLength, std::to_string(file.size)}},
                ByteBuilder(file.body));
}

template <std::size_t N>
bool segmentsAre(const std::vector<Text>& segments,
                 const std::array<std::u32string_view, N>& path) {
  return std::equal(segments.begin(), segments.end(), path.begin(), path.end());
}

// The first file of the folder, in its name order, whose name is an index name.
const SiteFile* indexFileOf(const SiteFolder& folder, const std::vector<Text>& indexNames) {
  for (const SiteEntry& entry : folder.entries) {
    const auto* file = std::get_if<SiteFile>(&entry);
    if (file && std::find(indexNames.begin(), indexNames.end(), file->name) != indexNames.end()) {
      return file;
    }
  }
  return nullptr;
}

Response folderAnswer(const SiteHandlerSettings& settings, const Request& request,
                      const SiteFolder& folder) {
  const std::vector<Text>& segments = request.pathSegments;
  if (const SiteFile* index = indexFileOf(folder, settings.indexNames)) {
    std::vector<Text> target = segments;
    if (!target.empty() && target.back().empty()) {
      target.back() = index->name;
    } else {
      target.push_back(index->name);
    }
    return redirectAnswer(settings, target.size(), target, request);
  }
  if (!segments.empty() && !segments.back().empty()) {
    std::vector<Text> target = segments;
    target.emplace_back();
    return redirectAnswer(settings, target.size(), target, request);
  }
  return answer(200, "OK", {{kContentType, "text/html; charset=utf-8"}},
                ByteBuilder(settings.listing(segments, folder)));
}

// Besides ASCII letters and digits, the bytes that stand as they are in a redirect's path, and
// in the names and values of its query; every other byte is written as "%" and two hex digits.
constexpr std::string_view kPathMarks = ":@&=+$,";
constexpr std::string_view kQueryMarks = "-_.~";

void appendPercentEncoded(std::string& out, std::string_view bytes, std::string_view keptMarks) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    bool kept = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                (byte >= 'A' && byte <= 'Z') || keptMarks.find(c) != std::string_view::npos;
    if (kept) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0x0F]);
    }
  }
}

}  // namespace

bool isForbiddenSegment(const Text& segment) {
  return !segment.empty() && (segment.front() == U'.' || segment.find(U'/') != Text::npos);
}

std::string buildRedirectLocation(std::size_t prefixCount, const std::vector<Text>& target,
                                  const std::vector<QueryItem>& query) {
  std::string location = rootRelativePrefix(prefixCount);
  std::string path;
  for (const Text& segment : target) {
    path.push_back('/');
    appendPercentEncoded(path, encodeUtf8(segment), kPathMarks);
  }
  // "../" and "/docs" join as "../docs".
  location.append(!location.empty() && !path.empty() ? path.substr(1) : path);

  // Only the first "etag" item is left out; later ones stay.
  bool etagDropped = false;
  bool first = true;
  for (const QueryItem& item : query) {
    if (!etagDropped && item.name == "etag") {
      etagDropped = true;
      continue;
    }
    location.push_back(first ? '?' : '&');
    first = false;
    appendPercentEncoded(location, item.name, kQueryMarks);
    if (item.value) {
      location.push_back('=');
      appendPercentEncoded(location, *item.value, kQueryMarks);
    }
  }
  return location;
}

// The rules, in the order they apply; the first that matches gives the answer. Only rule 5
// needs the site's content, so everything settled before it never decodes the site.
Response handleSiteRequest(const SiteHandlerSettings& settings, const Request& request) {
  const std::vector<Text>& segments = request.pathSegments;

  // 1. Only "GET", exactly.
  if (request.method != "GET")
    return plainAnswer(405, "Method Not Allowed", "Only GET is supported");

  // 2. The built-in icons.
  if (segmentsAre(segments, kIconFolderPath)) return iconAnswer(kFolderIconPng);
  if (segmentsAre(segments, kIconLogoPath)) return iconAnswer(kLogoIconPng);

  // 3. Hidden names, "." and "..", and segments that held an encoded "/".
  if (std::any_of(segments.begin(), segments.end(), isForbiddenSegment)) {
    return forbiddenAnswer();
  }

  // 4. Empty segments before the last are cleaned away; the prefix climbs from the request.
  if (segments.size() >= 2 &&
      std::any_of(segments.begin(), segments.end() - 1, [](const Text& s) { return s.empty(); })) {
    std::vector<Text> target;
    std::copy_if(segments.begin(), segments.end() - 1, std::back_inserter(target),
                 [](const Text& s) { return !s.empty(); });
    target.push_back(segments.back());
    return redirectAnswer(settings, segments.size(), target, request);
  }

  // 5. The lookup; a failure of the site's content passes through unanswered.
  LookupResult found = settings.lookup(segments);
  if (std::holds_alternative<NotFound>(found)) {
    return plainAnswer(404, "Not Found", "File not found");
  }
  // 6. A file.
  if (const auto* file = std::get_if<SiteFile>(&found)) return fileAnswer(settings, *file);
  // 7. A folder: its index page, the trailing slash, or its listing.
  return folderAnswer(settings, request, std::get<SiteFolder>(found));
}

const SiteHandlerSettings& buildStaticSettings() {
  static const SiteHandlerSettings settings = [] {
    SiteHandlerSettings built;
    built.lookup = contentLookup;
    built.indexNames.assign(kIndexFileNames.begin(), kIndexFileNames.end());
    return built;
  }();
  return settings;
}

SiteHandler makeHelpApplication() {
  static const SiteHandler handler = [](const Request& request) {
    return handleSiteRequest(buildStaticSettings(), request);
  };
  return handler;
}

}  // namespace help

// A program that carries a content block of its own, like the viewer, and looks one path up in
// it through the same chain the viewer uses: `content_probe [SEGMENT...]`.
//   a file:     its stored bytes on standard output, exit 0
//   a folder:   "folder:" and one " NAME" per entry ("NAME/" for a sub-folder), exit 0
//   not found:  exit 3
//   a failure:  "failure: MESSAGE" on standard error, exit 2
// Packed with pack-help-site, it shows that the block is read from the file at run time.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/text.h"
#include "site/site_tree.h"

int main(int argc, char** argv) {
  std::vector<help::Text> segments;
  for (int i = 1; i < argc; ++i) segments.push_back(help::latin1Text(argv[i]));
  try {
    const help::LookupResult result = help::contentLookup(segments);
    if (const auto* file = std::get_if<help::SiteFile>(&result)) {
      std::fwrite(file->body.data(), 1, file->body.size(), stdout);
      return 0;
    }
    if (const auto* folder = std::get_if<help::SiteFolder>(&result)) {
      std::string line = "folder:";
      for (const help::SiteEntry& entry : folder->entries) {
        if (const auto* sub = std::get_if<help::SiteFolderEntry>(&entry)) {
          line += " " + help::encodeUtf8(sub->name) + "/";
        } else {
          line += " " + help::encodeUtf8(std::get<help::SiteFile>(entry).name);
        }
      }
      std::puts(line.c_str());
      return 0;
    }
    return 3;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "failure: %s\n", failure.what());
    return 2;
  }
}

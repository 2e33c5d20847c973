// pack-help-site VIEWER SITE-FOLDER OUTPUT: writes the folder's files into the content block of
// a built viewer and saves the result as OUTPUT (which may be VIEWER itself).
#include <cstdio>
#include <exception>
#include <filesystem>

#include "tools/site_packer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pack-help-site <viewer-executable> <site-folder> <output>\n");
    return 2;
  }
  try {
    const help::packer::PackSummary summary =
        help::packer::packHelpSite(std::filesystem::path(argv[1]), std::filesystem::path(argv[2]),
                                   std::filesystem::path(argv[3]));
    std::printf("packed %zu files (%zu bytes, compressed to %zu of %zu bytes) into %s\n",
                summary.fileCount, summary.archiveSize, summary.payloadSize,
                help::kContentPayloadCapacity, argv[3]);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pack-help-site: %s\n", failure.what());
    return 1;
  }
}

// Archives written by hand for tests: shapes the packer itself never writes.
#pragma once

#include <string>
#include <string_view>

#include "tools/site_packer.h"

namespace help::test {

// Two one-byte entries, "index.html" and "/": the second has no name to put in the tree, so
// building the site fails.
inline std::string archiveWithRootEntry() {
  std::string archive;
  packer::appendUint64(archive, 2);
  for (const std::string_view path : {"index.html", "/"}) {
    packer::appendUint64(archive, path.size());
    archive += path;
    packer::appendUint64(archive, 1);
    archive += "x";
  }
  return archive;
}

}  // namespace help::test

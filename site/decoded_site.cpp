#include "site/decoded_site.h"

#include "site/content_archive.h"
#include "site/content_block.h"

namespace help {

SiteTree decodeSiteBlock(std::string_view block) {
  // Each entry owns its data, so the inflated archive is dropped once it is decoded.
  return buildSiteTree(decodeContentArchive(inflatePayload(extractBlockPayload(block))));
}

const SiteTree& decodedSite() {
  static OnceValue<SiteTree> site([] { return decodeSiteBlock(packContentBlock()); });
  return site.get();
}

}  // namespace help

// Media types of the site's files, chosen from their names' extensions.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_types.h"

namespace help {

inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";

// Extension (exact, case-sensitive code points) to media type: 61 rows. Ordered by the
// code points of the extensions; looked up with views of a name's tail, so no text is copied.
using MediaTypeTable = std::map<Text, std::string_view, std::less<>>;
extern const MediaTypeTable kMediaTypeTable;

// Everything after each dot of the name, from the first dot to the last: "a.tar.gz" gives
// "tar.gz", then "gz"; a name without a dot gives none.
std::vector<Text> candidateExtensions(std::u32string_view name);

// The media type of the first candidate extension that is in the table, else the default.
std::string_view mediaTypeOf(std::u32string_view name);

}  // namespace help

// Unicode text helpers shared by the server and the site.
#pragma once

#include <string>
#include <string_view>

#include "common/http_types.h"

namespace help {

// Standard UTF-8 for code points up to U+10FFFF (surrogates are written as their three bytes).
std::string encodeUtf8(std::u32string_view text);

// Each byte becomes one character of the same value (Latin-1): for ASCII test texts and names.
Text latin1Text(std::string_view bytes);

}  // namespace help

// The two built-in icons of the folder listing page, served by the site handler itself.
#pragma once

#include <array>
#include <string_view>

namespace help {

// PNG files, 8-bit RGBA, not interlaced: a folder (20 by 17 pixels) shown in front of every
// folder row, and the logo (16 by 12) in the head of the table.
extern const std::string_view kFolderIconPng;
extern const std::string_view kLogoIconPng;

// The request paths at which the handler answers them, and the same paths as written in links.
inline constexpr std::array<std::u32string_view, 2> kIconFolderPath{U".hidden", U"folder.png"};
inline constexpr std::array<std::u32string_view, 2> kIconLogoPath{U".hidden", U"logo.png"};
inline constexpr std::string_view kIconFolderPathText = ".hidden/folder.png";
inline constexpr std::string_view kIconLogoPathText = ".hidden/logo.png";

}  // namespace help

// Showing a failure that reached the top of a thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace help {

// The caption rule: the word without quotes, from the character after its last backslash or
// slash (the whole word when no such separator follows its first character).
std::string captionFromFirstWord(std::string_view firstWord);

// The text shown for a failure: its own message, or a standard description when it has none.
std::string failureText(std::exception_ptr failure);

// Whether a failure's text is shown at all: only texts of 1 to 511 characters are.
bool isShownErrorText(std::string_view text);

// Shows the failure's text in an error box captioned with the program's file name, when the
// text is 1 to 511 characters long; shows nothing otherwise. Returns once it is dismissed.
void reportUncaughtError(std::exception_ptr failure);

}  // namespace help

#include "common/report_error.h"

#include "platform/platform.h"

namespace help {

namespace {
// Texts of this many characters or more are not shown.
constexpr std::size_t kMaxShownTextLength = 512;
}  // namespace

std::string captionFromFirstWord(std::string_view firstWord) {
  std::string word;
  for (char c : firstWord) {
    if (c != '"') word.push_back(c);
  }
  // A separator in first position does not count: the whole word is then the caption.
  const std::size_t separator = word.find_last_of("\\/");
  if (separator == std::string::npos || separator == 0) return word;
  return word.substr(separator + 1);
}

std::string failureText(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "Unknown exception";
}

bool isShownErrorText(std::string_view text) {
  return !text.empty() && text.size() < kMaxShownTextLength;
}

void reportUncaughtError(std::exception_ptr failure) {
  const std::string text = failureText(failure);
  if (!isShownErrorText(text)) return;
  platform::showErrorBox(captionFromFirstWord(platform::commandLineFirstWord()), text);
}

}  // namespace help

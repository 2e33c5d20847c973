/*
 * Checks the three steps that turn a failure into something to display: a caption cut from a
 * program's first word, the length test a text must pass to be shown, and the text taken from an
 * exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/report_error.h"

namespace help {
namespace {

// Quotes are dropped wherever they stand, not just around the whole word, and what follows the
// last separator is the caption, so "tools\" leaves nothing.
TEST(CaptionFromFirstWord, TakesTheFileNameOfTheProgram) {
  struct Case {
    std::string firstWord;
    std::string caption;
  };
  const std::vector<Case> cases = {
      {"help-viewer.exe", "help-viewer.exe"},
      {"\"help-viewer.exe\"", "help-viewer.exe"},
      {"C:\\Program Files\\Help\\help-viewer.exe", "help-viewer.exe"},
      {"\"C:\\Program Files\\Help\\help-viewer.exe\"", "help-viewer.exe"},
      {"C:\\\"Program Files\"\\help-viewer.exe", "help-viewer.exe"},
      {"/opt/help/help-viewer", "help-viewer"},
      {"..\\tools/help-viewer.exe", "help-viewer.exe"},  // the last of either separator
      {"tools/sub\\help.exe", "help.exe"},
      {"\\help.exe", "\\help.exe"},  // a separator only in first position does not count
      {"/help", "/help"},
      {"\"/help\"", "/help"},
      {"tools\\", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captionFromFirstWord(c.firstWord), c.caption) << c.firstWord;
  }
}

TEST(IsShownErrorText, ShowsOnlyTextsOfOneTo511Characters) {
  EXPECT_FALSE(isShownErrorText(""));
  EXPECT_TRUE(isShownErrorText("x"));
  EXPECT_TRUE(isShownErrorText("Failed to initialise WinSock"));
  EXPECT_TRUE(isShownErrorText(std::string(511, 'x')));
  EXPECT_FALSE(isShownErrorText(std::string(512, 'x')));
  EXPECT_FALSE(isShownErrorText(std::string(4096, 'x')));
}

TEST(FailureText, IsTheMessageOrAStandardDescription) {
  EXPECT_EQ(failureText(std::make_exception_ptr(std::runtime_error("bind failed"))), "bind failed");
  EXPECT_EQ(failureText(std::make_exception_ptr(std::runtime_error(""))), "");
  // An int carries no message, so some description has to take its place; the wording is left open
  // and only its length is checked.
  const std::string described = failureText(std::make_exception_ptr(42));
  EXPECT_TRUE(isShownErrorText(described)) << described;
}

}  // namespace
}  // namespace help

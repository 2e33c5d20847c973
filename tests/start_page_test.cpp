/*
 * Checks that a start page is taken from the arguments just when there is exactly one, and that
 * its bytes come through unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/start_page.h"

namespace help {
namespace {

struct StartPageCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string expected;
};

// The number of arguments decides, not their content: {"", "b.html"} gives "" although one of the
// words is not empty.
TEST(ChooseStartPage, OnlyASingleArgumentBecomesTheStartPage) {
  const std::vector<StartPageCase> cases = {
      {"none", {}, ""},
      {"one", {"docs/setup.html"}, "docs/setup.html"},
      {"one empty word", {""}, ""},
      {"one with a blank, kept as it is", {" a b "}, " a b "},
      {"one with bytes outside ASCII", {"\xE9t\xE9.html"}, "\xE9t\xE9.html"},
      {"two", {"a.html", "b.html"}, ""},
      {"two with the first empty", {"", "b.html"}, ""},
      {"three", {"a.html", "b.html", "c.html"}, ""},
  };
  for (const StartPageCase& c : cases) {
    EXPECT_EQ(chooseStartPage(c.arguments), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace help

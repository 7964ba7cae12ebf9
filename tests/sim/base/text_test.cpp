/*
 * Checks that text wraps at spaces, the newline replacing the space, and that a word longer than
 * the width stays whole.
 */
#include "sim/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Wrapped, BreaksAtTheLastSpaceThatFitsTheWidth) {
  struct Case {
    const char* text;
    std::size_t width;
    const char* lines;
  };
  const Case cases[] = {
      {"", 10, ""},
      {"one", 10, "one"},
      {"one two", 7, "one two"},  // exactly the width
      {"one two", 6, "one\ntwo"},
      {"one two three", 7, "one two\nthree"},
      {"a waytoolongword b", 4, "a\nwaytoolongword\nb"},
  };
  for (const Case& c : cases) {
    // The width tells apart the two "one two" cases, 7 and 6.
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.width));
    EXPECT_EQ(ptz_sim::Wrapped(c.text, c.width), c.lines);
  }
}

}  // namespace

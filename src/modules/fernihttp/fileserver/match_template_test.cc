#include "modules/fernihttp/fileserver/match_template.h"

#include <gtest/gtest.h>

namespace ferni::fernihttp::fileserver {
namespace {

// Whatever the shape of a text, expanding it gives what the replacer gives.
TEST(MatchTemplate, ExpandsAsTheReplacer) {
  Replacer repl{kEmptyReplacer};
  repl.Set("a", PlaceholderValue("x"));
  repl.Set("empty", PlaceholderValue(""));
  repl.Set("n", PlaceholderValue(5));
  const char* texts[] = {
      "",          "plain",     "{a}",          "{a}/index.php", "/{a}/{a}/{n}",  "{unknown}x", "{empty}",
      "x{}y",      "a}b",       "{a",           "{{a}}",         "{a{a}}",        "\\{a}",      "{a}\\}",
      "{file.x}y", "}{a}{",     "{n}{unknown}", "{a}{empty}{a}",
  };
  for (const char* text : texts) {
    for (std::string_view empty : {std::string_view(""), std::string_view(".")}) {
      SCOPED_TRACE(std::string(text) + " empty=" + std::string(empty));
      const matchTemplate t{std::string(text)};
      lookupMemo memo(repl);
      std::string scratch;
      EXPECT_EQ(t.expand(memo, empty, scratch), repl.ReplaceAll(text, empty));
      // Again with the values remembered.
      EXPECT_EQ(t.expand(memo, empty, scratch), repl.ReplaceAll(text, empty));
    }
  }
}

}  // namespace
}  // namespace ferni::fernihttp::fileserver

/*
 * Holds template expansion to one standard: the result must equal what Replacer::ReplaceAll gives
 * for the same text. One test asks a bare replacer, the other reads variables and the path from a
 * request's state.
 */
#include "modules/fernihttp/fileserver/match_template.h"

#include <gtest/gtest.h>

#include "ferni/admin_route_test_support.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::fileserver {
namespace {

// Whatever the shape of a text, expanding it gives what the replacer gives.
TEST(MatchTemplate, ExpandsAsTheReplacer) {
  Replacer repl{kEmptyReplacer};
  repl.Set("a", PlaceholderValue("x"));
  repl.Set("empty", PlaceholderValue(""));
  repl.Set("n", PlaceholderValue(5));
  // Mixes texts that are split into parts with ones handed over whole: an unclosed or nested
  // brace, a backslash, a "file." name.
  const char* texts[] = {
      "",          "plain",     "{a}",          "{a}/index.php", "/{a}/{a}/{n}",  "{unknown}x", "{empty}",
      "x{}y",      "a}b",       "{a",           "{{a}}",         "{a{a}}",        "\\{a}",      "{a}\\}",
      "{file.x}y", "}{a}{",     "{n}{unknown}", "{a}{empty}{a}",
  };
  for (const char* text : texts) {
    for (std::string_view empty : {std::string_view(""), std::string_view(".")}) {
      SCOPED_TRACE(std::string(text) + " empty=" + std::string(empty));
      const matchTemplate t{std::string(text)};
      // Without a state the names go to the replacer, and its answers are remembered for the
      // second expansion below.
      lookupMemo memo(repl);
      std::string scratch;
      EXPECT_EQ(t.expand(memo, empty, scratch), repl.ReplaceAll(text, empty));
      // Again with the values remembered.
      EXPECT_EQ(t.expand(memo, empty, scratch), repl.ReplaceAll(text, empty));
    }
  }
}

// Variables and the path read from the request's state give what its
// replacer gives, whatever kind of value a variable holds.
TEST(MatchTemplate, StateValuesAsTheReplacer) {
  // The escaped space would show a mismatch if one side used the decoded path and the other the
  // path as sent.
  lib::http::Request r = ferni::testing::MakeRequest("GET", "/a%20b/c.php");
  RequestStateHandle st(r);
  // Without this the memo would ignore the state, and the test would compare the replacer with
  // itself.
  st->request = &r;
  SetVar(r, "root", PlaceholderValue("/srv/site"));
  SetVar(r, "n", PlaceholderValue(7));
  // An empty text, a null value and a missing variable must all come out as the "." passed below.
  SetVar(r, "empty", PlaceholderValue(""));
  SetVar(r, "none", PlaceholderValue());
  const char* texts[] = {"{http.vars.root}{http.request.uri.path}", "{http.vars.n}/{http.vars.missing}",
                         "{http.vars.empty}", "{http.vars.none}", "{http.vars.}", "x{http.request.uri.path}/index.php"};
  const Replacer& repl = *GetReplacer(r);
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const matchTemplate t{std::string(text)};
    lookupMemo memo(repl, st.get());
    std::string scratch;
    EXPECT_EQ(t.expand(memo, ".", scratch), repl.ReplaceAll(text, "."));
  }
  r.extension = nullptr;
}

}  // namespace
}  // namespace ferni::fernihttp::fileserver

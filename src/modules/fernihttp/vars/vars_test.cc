/*
 * Runs the vars handler inside a real route and inspects what it leaves on the request, then
 * checks its JSON and config forms on their own. runVars puts the handler in front of a static
 * response, so the body "next" shows that the request was passed on.
 */
#include "modules/fernihttp/vars/vars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::vars {
namespace {

using testing::Generation;
using testing::MakeRequest;
using testing::ServeRoutes;

// The request's variables after a vars handler configured by json ran,
// as name=text, and the replacer's user ID.
struct Seen {
  std::map<std::string, std::string> vars;
  std::map<std::string, PlaceholderValue::Kind> kinds;
  std::string user_id;
  std::string body;
};
Seen runVars(std::string_view json, std::string_view method = "GET") {
  Generation g;
  // The argument is spliced in after a comma as bare object members, without outer braces, so it
  // must hold at least one member or the JSON is invalid.
  RouteList routes = g.Routes(R"([{"handle":[{"handler":"vars",)" + std::string(json) +
                              R"(},{"handler":"static_response","body":"next"}]}])");
  Seen seen;
  auto s = ServeRoutes(routes, MakeRequest(method, "/"), nullptr, [&](lib::http::Request& r) {
    for (const auto& [name, value] : StateOf(r)->vars()) {
      seen.vars[name] = ToString(value);
      seen.kinds[name] = value.kind();
    }
    // The marker "<unknown>" tells a placeholder that was never set from one set to empty text.
    seen.user_id = GetReplacer(r)->GetString("http.auth.user.id").value_or("<unknown>");
  });
  if (s->err) throw std::runtime_error(s->err.message());
  seen.body = s->w.body;
  return seen;
}

TEST(VarsMiddleware, SetsVariablesOfAnyKind) {
  Seen s = runVars(R"("text":"t {http.request.method}","n":5,"f":2.5,"b":true,"nothing":null,
                      "list":[1,"a"],"obj":{"k":1})");
  EXPECT_EQ(s.body, "next");
  EXPECT_EQ(s.vars["text"], "t GET");
  EXPECT_EQ(s.vars["n"], "5");
  // The text "5" alone could also come from a string, so the kind is checked to show that the
  // number stayed a number.
  EXPECT_EQ(s.kinds["n"], PlaceholderValue::Kind::kInt);
  EXPECT_EQ(s.vars["f"], "2.5");
  EXPECT_EQ(s.kinds["b"], PlaceholderValue::Kind::kBool);
  // An empty value keeps the name present.
  ASSERT_TRUE(s.vars.contains("nothing"));
  // Indexing inserts an empty text for an absent name, so this line proves nothing without the
  // contains check before it.
  EXPECT_EQ(s.vars["nothing"], "");
  EXPECT_EQ(s.vars["list"], "[1 a]");
  EXPECT_EQ(s.vars["obj"], "map[k:1]");
  EXPECT_EQ(s.user_id, "<unknown>");
}

TEST(VarsMiddleware, NamesWithPlaceholders) {
  Seen s = runVars(R"("{http.request.method}_seen":"yes","{no.such}":"nameless","http.auth.user.id":"{http.request.method}")",
                   "PUT");
  EXPECT_EQ(s.vars["PUT_seen"], "yes");
  // The unknown placeholder "{no.such}" expands to nothing, which leaves a variable with an empty
  // name.
  EXPECT_EQ(s.vars[""], "nameless");
  EXPECT_EQ(s.vars["http.auth.user.id"], "PUT");
  EXPECT_EQ(s.user_id, "PUT");
}

TEST(VarsMiddleware, JSONForm) {
  VarsMiddleware v;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"({"b":1,"a":"x","c":[true,null]})", v));
  EXPECT_EQ(testing::JSONOf(v), R"({"a":"x","b":1,"c":[true,null]})");
  // The handler's form is an object of variables, so an array is refused.
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"(["a"])", v));
  EXPECT_EQ(testing::JSONOf(VarsMiddleware()), "{}");
}

TEST(VarsMiddleware, Voviridod) {
  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  // Quoting decides the type: a bare 5 becomes a number, "5" stays text. Entries in the block are
  // applied after the one on the line, so "a 1" followed by "a 3" leaves 3.
  const Case cases[] = {
      {"vars", "{}"},
      {"vars a 5", R"({"a":5})"},
      {"vars a \"5\"", R"({"a":"5"})"},
      {"vars a 5.5", R"({"a":5.5})"},
      {"vars a true", R"({"a":true})"},
      {"vars a 1", R"({"a":1})"},
      {"vars a {http.request.host}", R"({"a":"{http.request.host}"})"},
      {"vars a 1 {\n  b two\n  a 3\n}", R"({"a":3,"b":"two"})"},
      {"vars {\n  b two\n}", R"({"b":"two"})"},
      {"vars a", "wrong argument count or unexpected line ending after 'a', at Testfile:1"},
      {"vars a b c", "wrong argument count or unexpected line ending after 'c', at Testfile:1"},
      {"vars {\n  lonely\n}", "wrong argument count or unexpected line ending after 'lonely', at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    VarsMiddleware v;
    lib::Error err = v.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(v), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::vars

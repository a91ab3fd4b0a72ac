#include "lib/http/url.h"

#include <gtest/gtest.h>

namespace ferni::lib::http {
namespace {

TEST(URLTest, RequestTargets) {
  struct Case {
    const char* in;
    const char* path;
    const char* raw_path;
    const char* query;
    const char* escaped;
    const char* request_uri;
  };
  const Case cases[] = {
      {"/", "/", "", "", "/", "/"},
      {"/a%2Fb", "/a/b", "/a%2Fb", "", "/a%2Fb", "/a%2Fb"},
      {"/a b", "/a b", "/a b", "", "/a%20b", "/a%20b"},  // not valid escaping: re-escaped
      {"/a%20b?x=%20", "/a b", "", "x=%20", "/a%20b", "/a%20b?x=%20"},
      {"/caf%C3%A9", "/café", "", "", "/caf%C3%A9", "/caf%C3%A9"},
      {"/a(b)", "/a(b)", "/a(b)", "", "/a(b)", "/a(b)"},
      {"/x?", "/x", "", "", "/x", "/x?"},
      {"/p#frag", "/p#frag", "/p#frag", "", "/p%23frag", "/p%23frag"},
  };
  for (const Case& c : cases) {
    auto u = ParseRequestURI(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->EscapedPath(), c.escaped) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
  }
  for (const char* bad : {"", "a/b", "/%zz", "/%2", "/\x01"}) EXPECT_FALSE(ParseRequestURI(bad).ok()) << bad;
}

// URLs that handlers build or change field by field, and what a request
// line makes of them (appended to what is there already).
TEST(URLTest, RequestURIOfBuiltURLs) {
  auto built = [](std::string path, std::string raw_path, std::string query, bool force_query = false) {
    URL u;
    u.path = std::move(path);
    u.raw_path = std::move(raw_path);
    u.raw_query = std::move(query);
    u.force_query = force_query;
    return u;
  };
  URL opaque;
  opaque.scheme = "http";
  opaque.opaque = "//other/x";
  const std::pair<URL, const char*> cases[] = {
      {built("", "", ""), "/"},
      {built("", "", "a=1"), "/?a=1"},
      {built("/plain/path.txt", "", ""), "/plain/path.txt"},
      {built("/a b/ü", "", "q", false), "/a%20b/%C3%BC?q"},
      {built("/a/b", "/a%2Fb", ""), "/a%2Fb"},
      {built("/x", "", "", true), "/x?"},
      {opaque, "http://other/x"},
  };
  for (const auto& [u, want] : cases) {
    EXPECT_EQ(u.RequestURI(), want);
    std::string line = "GET ";
    u.AppendRequestURI(line);
    EXPECT_EQ(line, std::string("GET ") + want);
  }
}

TEST(URLTest, ParsingIntoAReusedURLAgreesWithAFreshParse) {
  URL dirty;
  ASSERT_FALSE(ParseRequestURIInto("http://u:p@old.example:81/old%2Fpath?old=1", dirty));
  dirty.fragment = "frag";
  dirty.raw_fragment = "fr%61g";
  for (const char* in : {"/", "/small", "/a%2Fb", "/a b", "/a%20b?x=%20", "/x?", "/x??", "/a?b?c", "/a?b?",
                         "//double/slash", "/p#frag", "/a(b)", "/~user/-_.!$&'*+,;=:@", "/q?\x01", "/q?a\x7f",
                         "http://h:8080/p?q", "*", "", "a/b", "/%zz"}) {
    URL reused = dirty;
    auto fresh = ParseRequestURI(in);
    Error err = ParseRequestURIInto(in, reused);
    ASSERT_EQ(fresh.ok(), !err) << in;
    if (fresh.ok()) {
      EXPECT_EQ(reused, *fresh) << in;
    }
  }
}

TEST(URLTest, AbsoluteURLs) {
  auto u = ParseURL("HTTPS://user:p%40ss@[::1]:8443/a/b?c=d#top");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->String(), "https://user:p%40ss@[::1]:8443/a/b?c=d#top");
  EXPECT_FALSE(ParseURL("http://h:port/").ok());
  EXPECT_FALSE(ParseURL(":nothing").ok());
  auto rel = ParseURL("../x?y");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->path, "../x");
  EXPECT_EQ(ParseURL("mailto:a@b").value().opaque, "a@b");
}

TEST(URLTest, QueriesAndEscaping) {
  auto q = ParseQuery("a=1&a=2&b=x+y%21&empty=&flag");
  EXPECT_FALSE(q.error);
  EXPECT_EQ(q.values.GetAll("a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(q.values.Get("b"), "x y!");
  EXPECT_TRUE(q.values.Has("flag"));
  EXPECT_EQ(q.values.Encode(), "a=1&a=2&b=x+y%21&empty=&flag=");
  EXPECT_TRUE(ParseQuery("a=1;b=2").error);
  EXPECT_EQ(QueryEscape("/a b&"), "%2Fa+b%26");
  EXPECT_EQ(PathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(PathUnescape("a%2Fb+c").value(), "a/b+c");
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
}

TEST(URLTest, RedactURLHidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"https://u:p@a@host/path?q=x@y", "https://u:xxxxx@host/path?q=x@y"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://{env.USER}:{env.PASS}@{env.HOST}", "http://{env.USER}:xxxxx@{env.HOST}"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ferni::lib::http

/*
 * Checks pattern compiling and matching, URL parsing and component canonicalisation, mostly
 * through tables that pair an input with the exact text expected. A match row goes through Compile
 * and then Exec, and namedGroups flattens the captured groups into one string, so that the outcome
 * and the captures are compared in one step. Other tables read generated regexps or error
 * messages, which pins their exact form and not only their effect. The parser and canonicaliser
 * tables call those functions directly, so a difference there shows apart from the matcher. The
 * tests share no state, and one MatchResult is reused within a test to look for leftovers.
 */
#include "lib/urlpattern/urlpattern.h"

#include <gtest/gtest.h>

#include "lib/urlpattern/pattern_parser.h"
#include "lib/urlpattern/url.h"

namespace ferni::lib::urlpattern {
namespace {

// Rows are filled by position, so a new field belongs at the end with a default value; put
// elsewhere, it would shift the values of the existing rows.
struct MatchCase {
  std::string pattern;
  // Goes to Compile only. Exec gets an empty base in this table, so url has to be absolute.
  std::string base;  // for the pattern
  std::string url;
  // "" for no match; otherwise the groups of the components that have
  // named groups or wildcards other than the ones "*" fills in.
  std::string want;
  bool ignore_case = false;
};

// Groups of the components whose pattern is not a lone "*".
std::string namedGroups(const MatchResult& m) {
  std::string out;
  for (size_t i = 0; i < kComponents; ++i) {
    const auto& groups = m.components[i].groups;
    if (groups.size() == 1 && groups[0].first == "0" && groups[0].second == m.components[i].input) continue;
    for (const auto& [name, value] : groups) {
      if (!out.empty()) out += ' ';
      out += std::string(ComponentName(Component(i))) + "." + name + "=" + (value ? *value : "-");
    }
  }
  // A match without groups to show still needs a text of its own, because the empty string stands
  // for no match in the table.
  return out.empty() ? "match" : out;
}

TEST(URLPattern, MatchTable) {
  // The "/" before a group belongs to the group's optional part. So "/books/:id?" takes "/books"
  // and "/books/7" but not "/books/", where the slash is there and the name has no text. With "+"
  // or "*" the repeats land in one capture, separators included: "/books/a/b" gives id "a/b". A
  // relative pattern resolves like a relative URL: "foo/:x" on the base path "/base/dir" replaces
  // "dir" and becomes "/base/foo/:x".
  const MatchCase cases[] = {
      // Named groups stop at the delimiter of their component.
      {"https://example.com/books/:id", "", "https://example.com/books/123", "pathname.id=123"},
      {"https://example.com/books/:id", "", "https://example.com/books/123/x", ""},
      {"https://example.com/books/:id", "", "https://example.com/books/", ""},
      {"https://example.com/books/:id", "", "http://example.com/books/1", ""},
      {"https://*.example.com/*", "", "https://api.example.com/a/b", "hostname.0=api pathname.0=a/b"},
      {"https://*.example.com/*", "", "https://example.com/a", ""},
      // Modifiers take the "/" prefix with them.
      {"https://e.com/books/:id?", "", "https://e.com/books", "pathname.id=-"},
      {"https://e.com/books/:id?", "", "https://e.com/books/7", "pathname.id=7"},
      {"https://e.com/books/:id?", "", "https://e.com/books/", ""},
      {"https://e.com/books/:id+", "", "https://e.com/books/a/b", "pathname.id=a/b"},
      {"https://e.com/books/:id+", "", "https://e.com/books", ""},
      {"https://e.com/books/:id*", "", "https://e.com/books", "pathname.id=-"},
      {"https://e.com/books/:id*", "", "https://e.com/books/a/b/c", "pathname.id=a/b/c"},
      // Regexp groups, named and numbered.
      {"https://e.com/books/(\\d+)", "", "https://e.com/books/123", "pathname.0=123"},
      {"https://e.com/books/(\\d+)", "", "https://e.com/books/abc", ""},
      {"https://e.com/:café/:$x_1", "", "https://e.com/a/b", "pathname.café=a pathname.$x_1=b"},
      {"https://e.com/books/:id(\\d+)/:part", "", "https://e.com/books/9/x", "pathname.id=9 pathname.part=x"},
      {"https://e.com/(a|b(?:c|d))/*", "", "https://e.com/bd/x", "pathname.0=bd pathname.1=x"},
      // Braces group text; with a modifier the whole group is optional.
      {"https://e.com/books{/old}?", "", "https://e.com/books", "match"},
      {"https://e.com/books{/old}?", "", "https://e.com/books/old", "match"},
      {"https://e.com/books{/old}?", "", "https://e.com/books/new", ""},
      {"https://e.com/x{/:lang}?/about", "", "https://e.com/x/fr/about", "pathname.lang=fr"},
      {"https://e.com/x{/:lang}?/about", "", "https://e.com/x/about", "pathname.lang=-"},
      {"https://e.com/x{-:n}+", "", "https://e.com/x-1-2", "pathname.n=1-2"},
      {"https://e.com/foo/*", "", "https://e.com/foo/", "pathname.0="},
      {"https://e.com/foo/*", "", "https://e.com/foo", ""},
      // Escaped characters are literal.
      {"https://e.com/a\\:b\\*", "", "https://e.com/a:b*", "match"},
      // Letter case: hostnames are canonical, paths only with ignore_case.
      {"https://EXAMPLE.com/FOO", "", "https://example.COM/FOO", "match"},
      {"https://example.com/FOO", "", "https://example.com/foo", ""},
      {"https://example.com/FOO", "", "https://example.com/foo", "match", true},
      // The protocol selects how the path is read.
      {"http{s}?://e.com/", "", "http://e.com/", "match"},
      {"http{s}?://e.com/", "", "https://e.com/", "match"},
      {"http{s}?://e.com/", "", "ftp://e.com/", ""},
      {"data\\:text/*", "", "data:text/plain,hi", "pathname.0=plain,hi"},
      {"data\\:text/*", "", "data:image/png", ""},
      // Ports: the default port is no port; a hostname without port allows none.
      {"https://e.com:443/", "", "https://e.com/", "match"},
      {"https://e.com/", "", "https://e.com:8443/", ""},
      {"https://e.com:8443/", "", "https://e.com:8443/", "match"},
      {"https://e.com:8(0|1)/", "", "https://e.com:81/", "port.0=1"},
      // Fixed text is canonicalised like the URL it is compared with.
      {"https://e.com/a b/./c/../d", "", "https://e.com/a%20b/d", "match"},
      {"https://münchen.de/", "", "https://xn--mnchen-3ya.de/", "match"},
      {"http://127.0.0.1/", "", "http://127.1/", "match"},
      {"http://127.0.0.1/", "", "http://0x7f.0.0.1/", "match"},
      // Colons of IPv6 literals are escaped, or they would start named groups.
      {"http://[\\:\\:1]:8080/", "", "http://[0:0::1]:8080/", "match"},
      {"http://[\\:\\:1]/", "", "http://[::2]/", ""},
      {"https://e.com/?q=:x", "", "https://e.com/?q=a/b", "search.x=a/b"},
      {"https://e.com/?q=:x", "", "https://e.com/", ""},
      {"https://e.com/#:frag", "", "https://e.com/#top", "hash.frag=top"},
      {"https://:user@e.com/", "", "https://bob@e.com/", "username.user=bob"},
      {"https://:user::pass@e.com/", "", "https://bob:pw@e.com/", "username.user=bob password.pass=pw"},
      // Components the pattern leaves open match anything.
      {"*://*:*/users/:id", "", "http://h:8080/users/7?x#y", "pathname.id=7"},
      {"*://*:*/users/:id", "", "ftp://h/users/7", "pathname.id=7"},
      {"https://e.com/users/:id", "", "https://e.com/users/7?x=1#h", "pathname.id=7"},
      // A base URL fills in what a relative pattern leaves out.
      {"/users/:id", "https://example.com", "https://example.com/users/5", "pathname.id=5"},
      {"/users/:id", "https://example.com", "http://example.com/users/5", ""},
      {"/users/:id", "https://example.com:8443", "https://example.com/users/5", ""},
      {"foo/:x", "https://e.com/base/dir", "https://e.com/base/foo/1", "pathname.x=1"},
      {"?q=:v", "https://e.com/p", "https://e.com/p?q=1", "search.v=1"},
      // Special characters of the base are escaped, not read as syntax.
      {"?q", "https://e.com/(a)", "https://e.com/(a)?q", "match"},
  };
  for (const MatchCase& c : cases) {
    Result<URLPattern> p = URLPattern::Compile(c.pattern, c.base, {c.ignore_case});
    // A failed compile ends the whole test here, since there is no pattern to run. The streamed
    // text is evaluated only on failure, so error() is not read from a successful result.
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().message();
    MatchResult m;
    const bool matched = p->Exec(c.url, "", m);
    // The groups are read only after a match, as Exec promises to fill m only then. A mismatch is
    // recorded and the loop goes on to the next row.
    EXPECT_EQ(matched ? namedGroups(m) : "", c.want) << c.pattern << " against " << c.url;
  }
}

TEST(URLPattern, ExecResolvesAgainstBase) {
  Result<URLPattern> p = URLPattern::Compile("*://*:*/users/:id");
  ASSERT_TRUE(p.ok());
  MatchResult m;
  // The reference has only a path and a query, so scheme, host and port come from the base, while
  // the query is its own.
  ASSERT_TRUE(p->Exec("/users/42?x=1", "https://example.com:8443", m));
  EXPECT_EQ(m[Component::kProtocol].input, "https");
  EXPECT_EQ(m[Component::kHostname].input, "example.com");
  EXPECT_EQ(m[Component::kPort].input, "8443");
  EXPECT_EQ(m[Component::kSearch].input, "x=1");
  EXPECT_EQ(m[Component::kPathname].Group("id"), "42");
  // Unnamed groups are numbered from "0" within each component, so the port's "0" is separate from
  // the hostname's.
  EXPECT_EQ(m[Component::kPort].Group("0"), "8443");
  // A reference without a base, or a bad base, matches nothing.
  EXPECT_FALSE(p->Test("/users/42"));
  // The space makes the host invalid, and a bad base fails the call even though the reference
  // itself is well formed.
  EXPECT_FALSE(p->Test("/users/42", "https://exa mple.com"));
  // The storage of a previous result is reused without leftovers.
  ASSERT_TRUE(p->Exec("http://h/users/1", "", m));
  // m still held the search "x=1" from the first Exec. This URL has no query, so the old text has
  // to be cleared and not merely left unwritten.
  EXPECT_EQ(m[Component::kSearch].input, "");
  EXPECT_EQ(m[Component::kPathname].Group("id"), "1");
}

TEST(URLPattern, GeneratedRegexps) {
  // One pattern covers a wildcard, a plain name, a repeated brace group and an optional regexp
  // group, so the different regexp shapes show up side by side.
  Result<URLPattern> p = URLPattern::Compile("https://*.example.com/books/:id{-:v}*/(\\d+)?#x");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->RegexpOf(Component::kProtocol), "^https$");
  EXPECT_EQ(p->RegexpOf(Component::kHostname), "^(.*)\\.example\\.com$");
  // In the part for "{-:v}*" the first "-" stands outside the capture and later ones inside it, so
  // "-1-2" captures "1-2". The closing "?" allows zero repeats; without it the group would act
  // like "+". A name without a modifier, such as ":id", gets the same wrapping but no "?" after
  // it.
  EXPECT_EQ(p->RegexpOf(Component::kPathname),
            "^\\/books(?:\\/([^\\/]+?))(?:-((?:[^\\/]+?)(?:-(?:[^\\/]+?))*))?(?:\\/(\\d+))?$");
  EXPECT_EQ(p->RegexpOf(Component::kPort), "^$");
  // The hash is given and the search before it is not, so the search is fixed to empty. A
  // component left open after the last one given would become "^(.*)$" instead.
  EXPECT_EQ(p->RegexpOf(Component::kSearch), "^$");
  EXPECT_EQ(p->RegexpOf(Component::kHash), "^x$");
  EXPECT_TRUE(p->MatchesSpecialScheme());
  // The backslash keeps ":bar" from being read as a named group, so the colon ends the protocol.
  // "foo" is not a special scheme, which makes the path opaque.
  Result<URLPattern> opaque = URLPattern::Compile("foo\\:bar/:x");
  ASSERT_TRUE(opaque.ok());
  EXPECT_FALSE(opaque->MatchesSpecialScheme());
  // An opaque path has no segments: "/" is plain text before the group and not part of it, and the
  // name may run across slashes and newlines, which "(?s:.)" admits.
  EXPECT_EQ(opaque->RegexpOf(Component::kPathname), "^bar\\/((?s:.)+?)$");
}

TEST(URLPattern, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"/users/:id", "relative pattern \"/users/:id\" needs a base URL"},
      {"https://e.com/(", "invalid pathname pattern \"/(\": unterminated regexp group at index 1"},
      {"https://e.com/()", "invalid pathname pattern \"/()\": empty regexp group at index 1"},
      {"https://e.com/{(?:a)}", "invalid pathname pattern \"/{(?:a)}\": a regexp group may not begin with '?' at index 2"},
      // Outside braces the "?" after an unusable "(" starts the search.
      {"https://e.com/(?:a)", "invalid pathname pattern \"/(\": unterminated regexp group at index 1"},
      {"https://e.com/(a(b))",
       "invalid pathname pattern \"/(a(b))\": a nested regexp group must be non-capturing, as in (?:...) at index 1"},
      {"https://e.com/:id/:id", "invalid pathname pattern \"/:id/:id\": duplicate group name \"id\""},
      {"https://e.com/a\\", "invalid pathname pattern \"/a\\\\\": a backslash escapes nothing at index 2"},
      {"https://e.com/:", "invalid pathname pattern \"/:\": missing group name after ':' at index 1"},
      {"https://e.com/{a", "invalid pathname pattern \"/{a\": expected '}' but found end of pattern at index 3"},
      {"https://e.com/a}", "invalid pathname pattern \"/a}\": expected end of pattern but found '}' at index 2"},
      {"https://e.com/(a(?=b))", "invalid pathname pattern \"/(a(?=b))\": invalid perl operator: (?="},
      {"https://e.com/(a(?P<x>b))",
       "invalid pathname pattern \"/(a(?P<x>b))\": a regexp group may not hold capturing groups"},
      {"https://exa mple.com/", "invalid hostname pattern \"exa mple.com\": invalid hostname \"exa mple.com\""},
      {"https://e.com:99999/", "invalid port pattern \"99999\": invalid port \"99999\""},
      {"https://e.com:8a/", "invalid port pattern \"8a\": invalid port \"8a\""},
      {"https://[\\:\\:1x]/", "invalid hostname pattern \"[\\\\:\\\\:1x]\": invalid IPv6 hostname \"[::1x]\""},
      {"https://[::1]/", "invalid hostname pattern \"[::1]\": missing group name after ':' at index 1"},
      {"1http://e.com/", "invalid protocol pattern \"1http\": invalid protocol \"1http\""},
  };
  for (const auto& [pattern, want] : cases) {
    Result<URLPattern> p = URLPattern::Compile(pattern);
    // A pattern that compiles against expectation yields "compiled", so the row fails with a
    // readable difference and error() is not called on a success.
    EXPECT_EQ(p.ok() ? "compiled" : p.error().message(), want) << pattern;
  }
  Result<URLPattern> bad_base = URLPattern::Compile("/x", "not a url");
  EXPECT_EQ(bad_base.error().message(), "invalid base URL \"not a url\"");
  // The prefix adds 14 bytes, so the text is 8206 bytes long and over the limit. The expected
  // message spells out 8192 and has to change along with kMaxPatternLength.
  Result<URLPattern> long_pattern = URLPattern::Compile("https://e.com/" + std::string(kMaxPatternLength, 'a'));
  EXPECT_EQ(long_pattern.error().message(), "pattern longer than 8192 bytes");
}

TEST(URLPattern, ConstructorSplitsComponents) {
  // What the text splitter hands each component, seen through the regexps.
  struct Case {
    std::string pattern;
    Component component;
    // The full text with its anchors, compared as a string, so even an equivalent regexp written
    // differently fails the row.
    std::string regexp;
  };
  // Some patterns appear twice with different components, to show both sides of a split. In
  // "/:id?" the "?" is used up as a modifier, so the search stays open as "^(.*)$"; in "/a?b" it
  // ends the path, and the search becomes "^b$".
  const Case cases[] = {
      // A "?" after a group is a modifier; elsewhere it starts the search.
      {"https://e.com/:id?", Component::kPathname, "^(?:\\/([^\\/]+?))?$"},
      {"https://e.com/:id?", Component::kSearch, "^(.*)$"},
      {"https://e.com/a?b", Component::kSearch, "^b$"},
      {"https://e.com/a?b", Component::kPathname, "^\\/a$"},
      // A hostname given fixes the port to none; "#" starts the hash even
      // without a path, which is then "/" for special schemes.
      {"https://e.com#x", Component::kPathname, "^\\/$"},
      {"https://e.com#x", Component::kSearch, "^$"},
      {"https://e.com#x", Component::kPort, "^$"},
      {"https://u\\:p@e.com/", Component::kPassword, "^p$"},
      {"https://u\\:p@e.com/", Component::kUsername, "^u$"},
      {"https://[\\:\\:1]:8/", Component::kHostname, "^\\[::1\\]$"},
      // Inside braces nothing splits.
      {"https://e.com/x{/a\\?b}?", Component::kSearch, "^(.*)$"},
      {"https://e.com/x{/a\\?b}?", Component::kPathname, "^\\/x(?:\\/a%3Fb)?$"},
  };
  for (const Case& c : cases) {
    Result<URLPattern> p = URLPattern::Compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().message();
    EXPECT_EQ(p->RegexpOf(c.component), c.regexp) << c.pattern << " " << ComponentName(c.component);
  }
}

TEST(URLParser, Table) {
  struct Case {
    std::string input;
    std::string base;
    std::string want;  // "scheme|user|pass|host|port|path|query|fragment" or "failure"
  };
  const Case cases[] = {
      {"HTTP://User:Pa ss@EXAMPLE.com:80/a/./b/../c?q r#f g", "", "http|User|Pa%20ss|example.com||/a/c|q%20r|f%20g"},
      {"https://e.com", "", "https|||e.com||/||"},
      {"https://e.com:0443/", "", "https|||e.com||/||"},
      {"https://e.com:8443/x", "", "https|||e.com|8443|/x||"},
      {"http://e.com/%2e%2E/a/.%2e/b", "", "http|||e.com||/b||"},
      {"http:\\\\e.com\\a\\b", "", "http|||e.com||/a/b||"},
      {"http://e.com/a'b?c'd", "", "http|||e.com||/a'b|c%27d|"},
      {"foo://host/a'b?c'd", "", "foo|||host||/a'b|c'd|"},
      {"mailto:Joe@e.com?s=1", "", "mailto|||||Joe@e.com|s=1|"},
      {"http://0x7F.1/", "", "http|||127.0.0.1||/||"},
      {"http://1.2.3.4.5/", "", "failure"},
      {"http://256.0.0.1/", "", "failure"},
      {"http://[1:0:0:0:0:0:0:1]/", "", "http|||[1::1]||/||"},
      {"http://[1:0:0:2:0:0:0:1]/", "", "http|||[1:0:0:2::1]||/||"},
      {"http://[::ffff:1.2.3.4]/", "", "http|||[::ffff:102:304]||/||"},
      {"http://e.com:65536/", "", "failure"},
      {"http://e.com:8x/", "", "failure"},
      {"http://", "", "failure"},
      {"http://u@/", "", "failure"},
      {"http://a b/", "", "failure"},
      {"http://e.com/\xff", "", "http|||e.com||/%EF%BF%BD||"},
      {"http://e.com/é", "", "http|||e.com||/%C3%A9||"},
      {"/p?q", "https://e.com:8443/x/y", "https|||e.com|8443|/p|q|"},
      {"z", "https://e.com/x/y?q", "https|||e.com||/x/z||"},
      {"../z", "https://e.com/x/y", "https|||e.com||/z||"},
      {"?n", "https://e.com/x/y?q#f", "https|||e.com||/x/y|n|"},
      {"#n", "https://e.com/x/y?q#f", "https|||e.com||/x/y|q|n"},
      {"//other/p", "https://e.com/x", "https|||other||/p||"},
      {"http:z", "http://e.com/x/y", "http|||e.com||/x/z||"},
      {"x", "mailto:a", "failure"},
      {"/x", "", "failure"},
      {"file:///etc/hosts", "", "file|||||/etc/hosts||"},
      {"file://localhost/x", "", "file|||||/x||"},
      {"  \thttp://e.\ncom/ ", "", "http|||e.com||/||"},
  };
  for (const Case& c : cases) {
    std::optional<URLRecord> base;
    // An empty base in the row means none at all: the optional stays unset and the parser gets a
    // null pointer.
    if (!c.base.empty()) base = ParseURL(c.base);
    std::optional<URLRecord> u = ParseURL(c.input, base ? &*base : nullptr);
    std::string got = "failure";
    if (u) {
      // An absent host, query or fragment prints like an empty one. The port is blank when it
      // equals the scheme's default, as with ":80" on "http".
      got = u->scheme + "|" + u->username + "|" + u->password + "|" + u->host.value_or("") + "|" +
            (u->port ? std::to_string(*u->port) : "") + "|" + u->path + "|" + u->query.value_or("") + "|" +
            u->fragment.value_or("");
    }
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(Canonicalize, PathPieces) {
  // Pieces from the middle of a path keep their dots; whole paths resolve them.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/../b", "/b"}, {"..", ".."}, {"/./", "/"}, {"a b?#", "a%20b%3F%23"}, {"/x\\y", "/x/y"}, {"", ""},
  };
  // A leading "/" marks a whole path, so "/a/../b" becomes "/b" while a bare ".." is kept. "?" and
  // "#" are encoded, since in a URL they would end the path.
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalizePathname(in), want) << in;
  EXPECT_EQ(CanonicalizeSearch("a b'#"), "a%20b%27%23");
  // "#" is kept here but encoded in a search, where it would start the hash.
  EXPECT_EQ(CanonicalizeHash("a b`#"), "a%20b%60#");
  // ":" and "@" are encoded because they separate the user name, password and host.
  EXPECT_EQ(CanonicalizeUserinfo("a:b@c"), "a%3Ab%40c");
  // Leading zeros are dropped before the default port is checked: "0080" is 80, which is no port
  // for "http" but stays "80" for "https".
  EXPECT_EQ(*CanonicalizePort("0080", "http"), "");
  EXPECT_EQ(*CanonicalizePort("0080", "https"), "80");
}

}  // namespace
}  // namespace ferni::lib::urlpattern

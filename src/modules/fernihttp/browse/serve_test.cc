// Listings served through the file server, as a request sees them.
#include <gtest/gtest.h>

#include <regex>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/value.h"
#include "lib/json/parse.h"
#include "lib/time/http_date.h"
#include "modules/fernihttp/fileserver/test_site.h"
#include "modules/fernihttp/handler_error.h"

namespace ferni::fernihttp::browse {
namespace {

using fernihttp::testing::MakeRequest;
using fileserver::testing::ServeOptions;
using fileserver::testing::ServeWith;
using fileserver::testing::StatusOf;
using fileserver::testing::TempSite;

// Each test gets a fresh site and generation. It builds routes from a browse setting, sends
// requests through them, and checks the recorded response.
class BrowseTest : public ::testing::Test {
 protected:
  BrowseTest() {
    // The names cover special cases: secret.key is hidden by every route, "<i>.txt" needs
    // escaping, and LICENSE is a directory despite its name. One link leads to a directory and the
    // other to nothing.
    site.file("files/a.txt", "aaaa");
    site.file("files/B.md", "bb");
    site.file("files/secret.key", "hidden");
    site.file("files/image.PNG", "png");
    site.file("files/<i>.txt", "x");
    site.mkdir("files/sub");
    site.mkdir("files/LICENSE");
    site.symlink("sub", "files/to-sub");
    site.symlink("nowhere", "files/broken");
    site.mkdir("empty");
    // Each file contains its own one-letter name, so all five have a size of one byte.
    for (const char* n : {"a", "b", "c", "d", "e"}) site.file(lib::Sprintf("five/%s", n), n);
    // Times are set once everything exists, because creating an entry changes the time of its
    // directory. The two links are not listed, so they keep their creation time.
    for (const char* n : {"files", "files/a.txt", "files/B.md", "files/image.PNG", "files/<i>.txt", "files/sub",
                          "files/LICENSE", "empty"})
      site.mtime(n, 1700000000);
    site.mtime("files/B.md", 1700000500);
  }

  // browse is raw JSON for the handler's "browse" member, and extra is appended as further members
  // after a comma.
  RouteList routes(std::string_view browse = "{}", std::string_view extra = "") {
    std::string handler =
        lib::Sprintf(R"({"handler":"file_server","root":"%s","hide":["secret.key"],"browse":%s)", site.dir(), browse);
    if (!extra.empty()) handler += "," + std::string(extra);
    handler += "}";
    return gen.Routes("[{\"handle\":[" + handler + "]}]");
  }

  std::unique_ptr<fileserver::testing::Served> get(const RouteList& rl, std::string_view target,
                                                   std::initializer_list<std::pair<std::string_view, std::string_view>> h = {},
                                                   const ServeOptions& o = {}) {
    return ServeWith(rl, MakeRequest("GET", target, {}, h), o);
  }
  std::unique_ptr<fileserver::testing::Served> json(const RouteList& rl, std::string_view target,
                                                    std::string_view cookie = "") {
    // Without a cookie the header is left out altogether rather than sent empty.
    if (cookie.empty()) return get(rl, target, {{"Accept", "application/json"}});
    return get(rl, target, {{"Accept", "application/json"}, {"Cookie", cookie}});
  }

  // Returns the names in the order of the body. A body that is not JSON gives an empty list, so
  // the comparison in the test fails instead of the test crashing.
  static std::vector<std::string> names(const std::string& body) {
    lib::Result<lib::json::Value> v = lib::json::Parse(body);
    std::vector<std::string> out;
    if (!v) return out;
    for (const lib::json::Value& item : v->array()) out.push_back(std::string(item.find("name")->string()));
    return out;
  }

  // Declared before gen, so it is destroyed after gen and the directory outlasts the routes that
  // serve it.
  TempSite site;
  fernihttp::testing::Generation gen;
};

TEST_F(BrowseTest, JSONListsEntriesWithLinksAndHiding) {
  RouteList rl = routes(R"({"reveal_symlinks":true})");
  auto s = json(rl, "/files/?sort=name");
  ASSERT_EQ(StatusOf(*s), 200) << s->err.message();
  EXPECT_EQ(s->w.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(s->w.header.Get("Vary"), "Accept, Accept-Encoding");
  lib::Result<lib::Time> modified = lib::ParseHTTPDate(s->w.header.Get("Last-Modified"));
  ASSERT_TRUE(modified);
  EXPECT_FALSE(modified->Before(lib::Time::FromUnix(1700000500)));  // the links' own times are newer
  // Sorting by name ignores case, so "a.txt" precedes "B.md" and "broken" follows it, and
  // directories are mixed in among the files. The link to a directory has a trailing slash, the
  // broken one has none, and secret.key is absent.
  EXPECT_EQ(lib::Join(names(s->w.body), " "), "<i>.txt a.txt B.md broken image.PNG LICENSE/ sub/ to-sub/");
  EXPECT_TRUE(s->w.body.ends_with("]\n"));
  // The same name is escaped in two ways: as JSON string escapes in "name" and percent-encoded in
  // "url".
  EXPECT_NE(s->w.body.find(R"("name":"\u003ci\u003e.txt","size":1,"url":"./%3Ci%3E.txt")"), std::string::npos);

  lib::Result<lib::json::Value> v = lib::json::Parse(s->w.body);
  ASSERT_TRUE(v);
  for (const lib::json::Value& item : v->array()) {
    const std::string_view name = item.find("name")->string();
    if (name == "to-sub/") {
      EXPECT_TRUE(item.find("is_dir")->boolean());
      EXPECT_TRUE(item.find("is_symlink")->boolean());
      EXPECT_EQ(item.find("symlink_path")->string(), "sub");
    } else if (name == "broken") {
      EXPECT_FALSE(item.find("is_dir")->boolean());
      // The target's name, "nowhere", has seven characters, which is the size of the link itself.
      EXPECT_EQ(item.find("size")->number().text(), "7");  // the link's own size
      // The member is missing even though revealing is on, since the target is read just for links
      // that resolve.
      EXPECT_EQ(item.find("symlink_path"), nullptr);
    } else if (name == "B.md") {
      // This is 1700000500 in UTC, 500 seconds after the 22:13:20 given to the other entries.
      EXPECT_EQ(item.find("mod_time")->string(), "2023-11-14T22:21:40Z");
    }
  }

  // Without revealing, no target is reported.
  RouteList plain = routes();
  EXPECT_EQ(json(plain, "/files/")->w.body.find("symlink_path"), std::string::npos);

  // An empty directory.
  auto e = json(plain, "/empty/");
  EXPECT_EQ(e->w.body, "[]\n");
}

TEST_F(BrowseTest, AcceptPicksTheForm) {
  RouteList rl = routes();
  const std::pair<std::string, std::string> cases[] = {
      {"text/plain, application/json", "application/json; charset=utf-8"},
      {"TEXT/PLAIN", "text/plain; charset=utf-8"},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", "text/html; charset=utf-8"},
      {"", "text/html; charset=utf-8"},
  };
  for (const auto& [accept, type] : cases) {
    auto s = accept.empty() ? get(rl, "/empty/") : get(rl, "/empty/", {{"Accept", accept}});
    EXPECT_EQ(StatusOf(*s), 200) << accept << ": " << s->err.message();
    EXPECT_EQ(s->w.header.Get("Content-Type"), type) << accept;
  }
  auto text = get(rl, "/empty/", {{"Accept", "text/plain"}});
  // The heading lines are written even when there are no entries.
  EXPECT_EQ(text->w.body, "Name\tSize\tModified\n----\t----\t--------\n");
}

TEST_F(BrowseTest, RedirectsToTheSlashOnlyForTheReceivedName) {
  RouteList rl = routes();
  auto s = get(rl, "/files?x=1");
  EXPECT_EQ(s->w.status, 308);
  EXPECT_EQ(s->w.header.Get("Location"), "/files/?x=1");

  // A rewrite that changed the last element: no redirect.
  ServeOptions rewritten;
  // received is the URL the client sent, while the target is the path after the rewrite. Their
  // last elements, "listing" and "files", differ.
  rewritten.received = "/listing";
  auto r = get(rl, "/files", {{"Accept", "application/json"}}, rewritten);
  EXPECT_EQ(StatusOf(*r), 200);

  // The same name received with its slash: no redirect either.
  ServeOptions slashed;
  slashed.received = "/files/";
  EXPECT_EQ(StatusOf(*get(rl, "/files", {{"Accept", "application/json"}}, slashed)), 200);
}

TEST_F(BrowseTest, SortOrderAndCookies) {
  RouteList rl = routes();
  auto s = json(rl, "/five/?sort=name&order=desc");
  EXPECT_EQ(lib::Join(names(s->w.body), ""), "edcba");
  // The sort cookie comes first because it is chosen first. Neither has Secure, as the request did
  // not come over TLS.
  EXPECT_EQ(s->w.header.Values("Set-Cookie"),
            (std::vector<std::string_view>{"sort=name; HttpOnly; SameSite=Lax", "order=desc; HttpOnly; SameSite=Lax"}));

  // The cookies steer a request without parameters, and are not set again.
  auto c = json(rl, "/five/", "sort=name; order=desc");
  EXPECT_EQ(lib::Join(names(c->w.body), ""), "edcba");
  EXPECT_FALSE(c->w.header.Has("Set-Cookie"));

  // Unknown words from the query or a cookie are not used (nor stored).
  auto q = json(rl, "/five/?sort=bogus&order=sideways", "order=desc");
  EXPECT_EQ(lib::Join(names(q->w.body), ""), "edcba");
  EXPECT_FALSE(q->w.header.Has("Set-Cookie"));
  auto k = json(rl, "/five/", "sort=%3Cscript%3E; order=<x>");
  EXPECT_EQ(lib::Join(names(k->w.body), ""), "abcde");

  // A configured key wins over the cookie and is written on every request.
  RouteList configured = routes(R"({"sort":["name","desc"]})");
  // Both cookies hold valid words, yet the configured "name" and "desc" are used.
  auto d = json(configured, "/five/", "sort=time; order=asc");
  EXPECT_EQ(lib::Join(names(d->w.body), ""), "edcba");
  EXPECT_EQ(d->w.header.Values("Set-Cookie").size(), 2u);
  // ... the query still wins over it.
  auto o = json(configured, "/five/?order=asc");
  // Just the order is overridden; the key is still the configured "name".
  EXPECT_EQ(lib::Join(names(o->w.body), ""), "abcde");

  // Paging after sorting.
  auto p = json(rl, "/five/?sort=name&offset=1&limit=2");
  // Sorted, the names are "abcde"; skipping one and taking two leaves "bc".
  EXPECT_EQ(lib::Join(names(p->w.body), ""), "bc");
}

TEST_F(BrowseTest, NotModifiedSinceTheLatestEntry) {
  RouteList rl = routes();
  auto first = json(rl, "/files/");
  const std::string last_modified(first->w.header.Get("Last-Modified"));
  ASSERT_FALSE(last_modified.empty());
  // The date check comes before the query is applied, so another sort key still gets a 304 and
  // stores no cookie.
  auto again = get(rl, "/files/?sort=size", {{"Accept", "application/json"}, {"If-Modified-Since", last_modified}});
  EXPECT_EQ(again->w.status, 304);
  EXPECT_TRUE(again->w.body.empty());
  EXPECT_FALSE(again->w.header.Has("Set-Cookie"));

  lib::Result<lib::Time> t = lib::ParseHTTPDate(last_modified);
  ASSERT_TRUE(t);
  // One second is the smallest step an HTTP date can express, so this is the nearest date that
  // must produce a full answer.
  const std::string earlier = lib::FormatHTTPDate(t->Add(-lib::kSecond));
  EXPECT_EQ(get(rl, "/files/", {{"Accept", "application/json"}, {"If-Modified-Since", earlier}})->w.status, 200);
  // A date that cannot be parsed is ignored, as if the header were absent.
  EXPECT_EQ(get(rl, "/files/", {{"Accept", "application/json"}, {"If-Modified-Since", "yesterday"}})->w.status, 200);
}

TEST_F(BrowseTest, FileLimitBoundsTheEntriesRead) {
  // Just the number is checked: the limit cuts the entries in the order the system returns them,
  // before sorting, so which three remain is not fixed.
  EXPECT_EQ(names(json(routes(R"({"file_limit":3})"), "/five/")->w.body).size(), 3u);
  EXPECT_EQ(names(json(routes(R"({"file_limit":-1})"), "/five/")->w.body).size(), 5u);
  EXPECT_EQ(names(json(routes(), "/five/")->w.body).size(), 5u);
}

TEST_F(BrowseTest, TemplateFiles) {
  site.file("tpl/custom.html",
            "{{.RespHeader.Set \"X-Listing\" .Name}}{{range .Items}}[{{html .Name}} {{.HumanSize}} "
            "{{if .Tpl.Layout}}{{.Tpl.Layout}}{{end}}]{{end}} {{.NumDirs}}/{{.NumFiles}} {{len .Breadcrumbs}}");
  RouteList rl = routes(lib::Sprintf(R"({"template_file":"%s","sort":["name"]})", site.path("tpl/custom.html")));
  auto s = get(rl, "/five/?limit=2&layout=grid");
  ASSERT_EQ(StatusOf(*s), 200) << s->err.message();
  // The limit cuts the items to two, but the counts still cover the whole directory: no
  // directories and five files. The two breadcrumbs are the root and "five".
  EXPECT_EQ(s->w.body, "[a 1 B grid][b 1 B grid] 0/5 2");
  EXPECT_EQ(s->w.header.Get("X-Listing"), "five");

  RouteList missing = routes(lib::Sprintf(R"({"template_file":"%s"})", site.path("tpl/none.html")));
  auto m = get(missing, "/five/");
  ASSERT_TRUE(m->err);
  EXPECT_EQ(AsHandlerError(m->err), nullptr);  // a plain error: the server answers 500
  EXPECT_TRUE(m->err.message().starts_with("parsing browse template: parsing browse template file: ")) << m->err.message();
  EXPECT_TRUE(m->w.body.empty());
  // The JSON form does not touch the template, so a missing template file does no harm here.
  EXPECT_EQ(StatusOf(*json(missing, "/five/")), 200);

  // A failing execution keeps the status of a handler error it raised.
  site.file("tpl/broken.html", "before{{.NoSuchMember}}");
  RouteList broken = routes(lib::Sprintf(R"({"template_file":"%s"})", site.path("tpl/broken.html")));
  auto b = get(broken, "/five/");
  EXPECT_EQ(StatusOf(*b), 500);
  EXPECT_TRUE(b->w.body.empty());
  site.file("tpl/gone.html", "before{{httpError 404}}");
  RouteList gone = routes(lib::Sprintf(R"({"template_file":"%s"})", site.path("tpl/gone.html")));
  auto g = get(gone, "/five/");
  EXPECT_EQ(StatusOf(*g), 404);
  EXPECT_TRUE(g->w.body.empty());
}

TEST_F(BrowseTest, BuiltInPage) {
  RouteList rl = routes();
  auto s = get(rl, "/files/?sort=name", {{"Accept", "text/html"}});
  ASSERT_EQ(StatusOf(*s), 200) << s->err.message();
  const std::string& page = s->w.body;
  const std::string csp(s->w.header.Get("Content-Security-Policy"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(csp, m, std::regex("script-src 'nonce-([0-9a-f-]{36})'; style-src 'nonce-([0-9a-f-]{36})'")))
      << csp;
  // One nonce serves both the script and the style, and the tags in the page must repeat it or the
  // browser would block them.
  EXPECT_EQ(m[1], m[2]);
  EXPECT_NE(page.find("<script nonce=\"" + m[1].str() + "\">"), std::string::npos);
  EXPECT_NE(page.find("<style nonce=\"" + m[1].str() + "\">"), std::string::npos);
  auto again = get(rl, "/files/", {{"Accept", "text/html"}});
  // The policy differs between two requests because each response gets a new nonce.
  EXPECT_NE(again->w.header.Get("Content-Security-Policy"), csp);

  // Every name is escaped; none is taken as markup.
  EXPECT_EQ(page.find("<i>.txt"), std::string::npos);
  EXPECT_NE(page.find("&lt;i&gt;.txt"), std::string::npos);
  // The three are sub, LICENSE and the link to-sub. The five files include the broken link but not
  // secret.key.
  EXPECT_NE(page.find("3 directories"), std::string::npos);
  EXPECT_NE(page.find("5 files"), std::string::npos);
  EXPECT_NE(page.find("<title>files</title>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/files/\""), std::string::npos);  // canonical
  EXPECT_EQ(page.find("entries are displayed"), std::string::npos);
  // A folder named LICENSE is a folder; an image is an icon in the list.
  EXPECT_EQ(page.find("class=\"thumb\""), std::string::npos);

  auto grid = get(rl, "/files/?layout=grid&limit=2&sort=name", {{"Accept", "text/html"}});
  EXPECT_NE(grid->w.body.find("only 2 entries are displayed"), std::string::npos);
  // The page is sorted by name ascending, so the link for that column offers descending and keeps
  // the limit and layout. Its ampersands are escaped for the attribute.
  EXPECT_NE(grid->w.body.find("href=\"?sort=name&amp;order=desc&amp;limit=2&amp;layout=grid\""), std::string::npos);
  // Sent without the limit, as the first two names, "<i>.txt" and "a.txt", would leave the image
  // out. Its upper-case extension is still recognized as an image.
  auto images = get(rl, "/files/?layout=grid", {{"Accept", "text/html"}});
  EXPECT_NE(images->w.body.find("<img class=\"thumb\" loading=\"lazy\" src=\"image.PNG\""), std::string::npos);
}

}  // namespace
}  // namespace ferni::fernihttp::browse

/*
 * Builds one file_server route per configuration from JSON, sends it requests against a temporary
 * directory tree, and checks the recorded status, body and headers. The fixture fills the tree
 * before any test body runs, and tests then add their own files, links or file times. Request
 * state that other handlers would normally set, such as variables, an earlier error or the path
 * first received, comes in through ServeOptions. The plain tests near the end check provisioning
 * errors and two helpers without a site.
 */
#include "modules/fernihttp/fileserver/file_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/format.h"
#include "ferni/config.h"
#include "lib/fs/os_fs.h"
#include "modules/fernihttp/fileserver/test_site.h"
#include "lib/http/header.h"
#include "lib/http/mime.h"
#include "modules/fernihttp/handler_error.h"

namespace ferni::fernihttp::fileserver {
namespace {

using testing::ServeOptions;
using testing::ServeWith;
using testing::StatusOf;
using testing::TempSite;
using fernihttp::testing::MakeRequest;

// The tests share this tree of pages, indexes, sidecars, a file to hide and an empty directory.
// GoogleTest makes a new fixture object for each test, so what one test adds is not seen by the
// next.
class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() {
    site.file("index.html", "<p>home</p>");
    site.file("docs/index.html", "<p>docs</p>");
    site.file("docs/index.txt", "docs text");
    site.file("page.html", "<p>page</p>");
    site.file("notes.unknownext", "plain bytes");
    site.file("app.js", "console.log('plain')");
    site.file("app.js.gz", "GZ-BYTES");
    // The sidecars hold readable text instead of compressed data, so a body alone tells which file
    // was served. The zstd one is longer than the gzip one, so choosing it cannot be explained by
    // size.
    site.file("app.js.zst", "ZSTD-BYTES-LONGER");
    site.file("secret/key.txt", "key");
    site.file("a.bak/b.txt", "backup");
    site.file("old.txt", "old");
    // EtagsVaryAndConditionalRequests relies on this time: a file dated this early gets neither an
    // ETag nor a Last-Modified header.
    site.mtime("old.txt", 1);
    site.mkdir("empty");
  }

  // A file server route with these extra members.
  RouteList routes(std::string_view extra = "") {
    // The members in extra are spliced in as raw JSON after a comma, so they must be valid members
    // without a leading or trailing comma. For example, "pass_thru":true yields
    // {"handler":"file_server","root":"...","pass_thru":true}.
    std::string handler = lib::Sprintf(R"({"handler":"file_server","root":"%s")", site.dir());
    if (!extra.empty()) handler += "," + std::string(extra);
    handler += "}";
    return gen.Routes("[{\"handle\":[" + handler + "]}]");
  }

  // Sends one request through rl. With the defaults it is a GET without extra headers or prepared
  // request state.
  std::unique_ptr<testing::Served> get(const RouteList& rl, std::string_view target,
                                       std::initializer_list<std::pair<std::string_view, std::string_view>> h = {},
                                       std::string_view method = "GET", const ServeOptions& o = {}) {
    return ServeWith(rl, MakeRequest(method, target, {}, h), o);
  }

  // Declared before gen, so it is constructed first and destroyed last; the directory that the
  // routes name as their root outlives the generation.
  TempSite site;
  testing::Generation gen;
};

// The table pairs plain hits with paths that must not resolve. Refused requests are expected to
// leave the body and Content-Type empty, since the handler returns an error instead of writing a
// page.
TEST_F(FileServerTest, ServesFilesIndexesAndNotFound) {
  RouteList rl = routes();
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {"/page.html", 200, "<p>page</p>", "text/html; charset=utf-8"},
      {"/", 200, "<p>home</p>", "text/html; charset=utf-8"},
      {"/docs/", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"/missing.html", 404, "", ""},
      {"/empty/", 404, "", ""},                  // a directory without index and no browse
      {"/page.html/x", 404, "", ""},             // through a regular file: does not exist
      {"/%2e%2e/%2e%2e/etc/passwd", 404, "", ""},  // cleaned inside the root
      {"/../../../index.html", 200, "<p>home</p>", "text/html; charset=utf-8"},
      {"/%00", 404, "", ""},                      // NUL: not found, never a redirect
      {"/index.html%00.txt", 404, "", ""},
      {"/" + std::string(5000, 'a'), 400, "", ""},  // longer than a file name may be
      {"/PROGRA~1.TXT", 400, "", ""},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters so that the 5001-character target does not flood a failure message.
    SCOPED_TRACE(c.target.substr(0, 60));
    auto s = get(rl, c.target);
    EXPECT_EQ(StatusOf(*s), c.status) << s->err.message();
    EXPECT_EQ(s->w.body, c.body);
    EXPECT_EQ(s->w.header.Get("Content-Type"), c.content_type);
    EXPECT_TRUE(s->w.header.Get("Location").empty());
  }
}

TEST_F(FileServerTest, NoMediaTypeMeansNoContentType) {
  auto s = get(routes(), "/notes.unknownext");
  EXPECT_EQ(s->w.status, 200);
  EXPECT_EQ(s->w.body, "plain bytes");
  // Holds when the header is absent and also when it is present but empty.
  EXPECT_FALSE(s->w.header.Has("Content-Type") && !s->w.header.Get("Content-Type").empty());
}

TEST_F(FileServerTest, CanonicalRedirects) {
  RouteList rl = routes();
  // The directory lacks its trailing slash, so the redirect adds one and must carry the query
  // along.
  auto dir = get(rl, "/docs?x=1");
  EXPECT_EQ(dir->w.status, 308);
  EXPECT_EQ(dir->w.header.Get("Location"), "/docs/?x=1");
  auto file = get(rl, "/page.html/");
  EXPECT_EQ(file->w.status, 308);
  EXPECT_EQ(file->w.header.Get("Location"), "/page.html");
  // Encoded characters stay encoded in the location.
  site.file("a b/index.html", "spaced");
  auto spaced = get(rl, "/a%20b");
  EXPECT_EQ(spaced->w.header.Get("Location"), "/a%20b/");
  // A leading "//" never names another host.
  site.file("evil.com/index.html", "x");
  // A Location of "//evil.com/" would be a reference without a scheme, which browsers resolve to
  // the host evil.com. Reducing it to one slash keeps the redirect on this site.
  auto evil = get(rl, "//evil.com");
  EXPECT_EQ(evil->w.status, 308);
  EXPECT_EQ(evil->w.header.Get("Location"), "/evil.com/");

  // After a rewrite that changed the name: no redirect, whatever the slashes.
  ServeOptions rewritten;
  // The path received ends in "a" while the rewritten one ends in "page.html". Because the last
  // elements differ, the trailing slash is tolerated and the file is served.
  rewritten.received = "/a";
  auto s = get(rl, "/page.html/", {}, "GET", rewritten);
  EXPECT_EQ(s->w.status, 200);
  EXPECT_EQ(s->w.body, "<p>page</p>");

  // With canonical URIs off, a directory without its slash gets its index directly instead of a
  // 308.
  RouteList off = routes(R"("canonical_uris":false)");
  auto d = get(off, "/docs");
  EXPECT_EQ(d->w.status, 200);
  EXPECT_EQ(d->w.body, "<p>docs</p>");
}

TEST_F(FileServerTest, HideList) {
  // A bare name at any level, a directory path, a glob.
  RouteList rl = routes(lib::Sprintf(R"("hide":["index.html","%s/secret","*.bak"])", site.dir()));
  auto docs = get(rl, "/docs/");
  EXPECT_EQ(docs->w.body, "docs text");  // index.txt stands in for the hidden index.html
  EXPECT_EQ(StatusOf(*get(rl, "/index.html")), 404);
  EXPECT_EQ(StatusOf(*get(rl, "/secret/key.txt")), 404);
  // The glob matches the element "a.bak" in the middle of the path, which hides the files beneath
  // that directory too.
  EXPECT_EQ(StatusOf(*get(rl, "/a.bak/b.txt")), 404);
  EXPECT_EQ(StatusOf(*get(rl, "/page.html")), 200);
}

TEST_F(FileServerTest, EtagsVaryAndConditionalRequests) {
  RouteList rl = routes();
  auto s = get(rl, "/page.html");
  // Copied into a string of its own because it is sent back as If-None-Match and compared again
  // later.
  const std::string etag(s->w.header.Get("Etag"));
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(s->w.header.Values("Vary"), std::vector<std::string_view>{"Accept-Encoding"});
  const std::string modified(s->w.header.Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  auto again = get(rl, "/page.html", {{"If-None-Match", etag}});
  EXPECT_EQ(again->w.status, 304);
  EXPECT_EQ(again->w.body, "");
  // A 304 names the content by its tag alone, and keeps Vary.
  EXPECT_EQ(again->w.header.Get("Etag"), etag);
  EXPECT_EQ(again->w.header.Values("Vary"), std::vector<std::string_view>{"Accept-Encoding"});
  for (const char* dropped : {"Content-Type", "Content-Length", "Last-Modified"})
    EXPECT_FALSE(again->w.header.Has(dropped)) << dropped;
  // Not modified by date: a tag that does not match wins over the date.
  auto stale_tag = get(rl, "/page.html", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}});
  EXPECT_EQ(stale_tag->w.status, 200);
  EXPECT_EQ(stale_tag->w.header.Get("Content-Type"), s->w.header.Get("Content-Type"));
  // Both ends of a byte range are inclusive: in "<p>page</p>" offsets 3 to 6 are the letters p, a,
  // g and e.
  auto range = get(rl, "/page.html", {{"Range", "bytes=3-6"}});
  EXPECT_EQ(range->w.status, 206);
  EXPECT_EQ(range->w.body, "page");

  // A time at the epoch: neither ETag nor Last-Modified.
  auto old = get(rl, "/old.txt");
  EXPECT_EQ(old->w.status, 200);
  EXPECT_FALSE(old->w.header.Has("Etag"));
  EXPECT_FALSE(old->w.header.Has("Last-Modified"));
}

TEST_F(FileServerTest, VaryIsNotRepeated) {
  ServeOptions o;
  // Written in lower case on purpose: the value already present must be recognised regardless of
  // case, or a second Vary value would appear.
  o.response_header.Add("Vary", "accept-encoding");
  auto s = get(routes(), "/page.html", {}, "GET", o);
  EXPECT_EQ(s->w.header.Values("Vary").size(), 1u);
  ServeOptions other;
  other.response_header.Add("Vary", "Origin");
  auto t = get(routes(), "/page.html", {}, "GET", other);
  // An unrelated Vary value stays, and Accept-Encoding is added after it.
  EXPECT_EQ(t->w.header.Values("Vary"), (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));
}

// A sidecar supplies the body, length and encoding, while the media type and modification time
// still come from the file that was asked for.
TEST_F(FileServerTest, Sidecars) {
  RouteList rl = routes(R"("precompressed":{"gzip":{},"zstd":{}},"precompressed_order":["zstd","gzip"])");
  site.mtime("app.js.gz", 1000);  // the sidecar's own time is not the answer's
  auto gz = get(rl, "/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz->w.status, 200);
  EXPECT_EQ(gz->w.body, "GZ-BYTES");
  EXPECT_EQ(gz->w.header.Get("Content-Encoding"), "gzip");
  // The length is that of the sidecar: "GZ-BYTES" has 8 bytes, whereas the plain script has 20.
  EXPECT_EQ(gz->w.header.Get("Content-Length"), "8");
  EXPECT_EQ(gz->w.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(gz->w.header.Get("Vary"), "Accept-Encoding");
  const std::string gz_etag(gz->w.header.Get("Etag"));
  auto gz_again = get(rl, "/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gz_etag}});
  EXPECT_EQ(gz_again->w.status, 304);
  for (const char* dropped : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified"})
    EXPECT_FALSE(gz_again->w.header.Has(dropped)) << dropped;

  // The client accepts both without a preference and names gzip first, so the configured order,
  // zstd before gzip, decides.
  auto both = get(rl, "/app.js", {{"Accept-Encoding", "gzip, zstd"}});
  EXPECT_EQ(both->w.body, "ZSTD-BYTES-LONGER");
  EXPECT_EQ(both->w.header.Get("Content-Encoding"), "zstd");
  EXPECT_NE(both->w.header.Get("Etag"), gz_etag);

  auto plain = get(rl, "/app.js");
  EXPECT_EQ(plain->w.body, "console.log('plain')");
  EXPECT_FALSE(plain->w.header.Has("Content-Encoding"));
  // Each encoding needs its own tag. With a shared one, a cache holding the gzip bytes could be
  // told by a 304 that they match the plain file.
  EXPECT_NE(plain->w.header.Get("Etag"), gz_etag);
  EXPECT_FALSE(plain->w.header.Get("Last-Modified").empty());
  // The sidecar's time was set to 1000 above, so equal headers show that the time was taken from
  // app.js.
  EXPECT_EQ(gz->w.header.Get("Last-Modified"), plain->w.header.Get("Last-Modified"));

  // No sidecar for this file: the plain file.
  auto page = get(rl, "/page.html", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(page->w.body, "<p>page</p>");
  EXPECT_FALSE(page->w.header.Has("Content-Encoding"));
}

TEST_F(FileServerTest, EtagFiles) {
  // The trailing newline, which editors and shell tools tend to leave, must not reach the header;
  // the quotes belong to the tag and stay.
  site.file("page.html.etag", "\"from-file\"\n");
  // A directory under the tag file's name exists but cannot be read as a file. That has to surface
  // as an error naming the path, not fall back to a computed tag.
  site.mkdir("app.js.etag");
  RouteList rl = routes(R"("etag_file_extensions":[".etag"])");
  EXPECT_EQ(get(rl, "/page.html")->w.header.Get("Etag"), "\"from-file\"");
  auto broken = get(rl, "/app.js");
  EXPECT_NE(broken->err.message().find("cannot read etag from file " + site.path("app.js.etag")), std::string::npos)
      << broken->err.message();
}

TEST_F(FileServerTest, MethodsAndStatusOverride) {
  RouteList rl = routes();
  auto post = get(rl, "/page.html", {}, "POST");
  EXPECT_EQ(StatusOf(*post), 405);
  EXPECT_EQ(post->w.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post->w.header.Get("Vary"), "Accept-Encoding");

  // Inside an error route every method is served, with the error's status.
  ServeOptions in_error;
  // A chain error marks the request as being inside an error route: the same POST that got 405
  // above now receives the page, with 404 as its status.
  in_error.handler_chain_error = Error(404);
  auto err_page = get(rl, "/page.html", {}, "POST", in_error);
  EXPECT_EQ(err_page->w.status, 404);
  EXPECT_EQ(err_page->w.body, "<p>page</p>");

  struct Case {
    std::string status_code;
    int want;
  };
  // The values are raw JSON, so the option is tried both as a number and as a quoted string.
  // Placeholders are replaced per request, which is why bad values show up as a 500 when serving
  // and not when the route is built.
  const Case cases[] = {
      {"202", 202},
      {"\"{http.vars.code}\"", 418},
      {"\"{http.vars.nothing}\"", 500},  // empty after replacement
      {"\"abc\"", 500},
      {"99", 500},  // outside what a status line can carry
      {"1000", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_code);
    RouteList overridden = routes("\"status_code\":" + c.status_code);
    ServeOptions o;
    // Sets the variable behind {http.vars.code} before the route runs; the integer 418 has to
    // survive being turned into text and parsed back.
    o.before = [](lib::http::Request& r) { SetVar(r, "code", 418); };
    auto s = get(overridden, "/page.html", {}, "GET", o);
    EXPECT_EQ(StatusOf(*s), c.want) << s->err.message();
    if (c.want < 500) {
      EXPECT_EQ(s->w.body, "<p>page</p>");
    }
  }
  // A conditional hit goes out with the override too.
  RouteList overridden = routes("\"status_code\":202");
  const std::string etag(get(rl, "/page.html")->w.header.Get("Etag"));
  // The request would otherwise end in a 304. The override replaces whatever status is written, so
  // 202 goes out instead.
  EXPECT_EQ(get(overridden, "/page.html", {{"If-None-Match", etag}})->w.status, 202);
}

TEST_F(FileServerTest, PassThruAndBrowse) {
  // The chain's end answers nothing: the request went on.
  RouteList rl = routes(R"("pass_thru":true)");
  auto missing = get(rl, "/missing");
  // Status 0 means that nobody wrote a response: file_server handed the request on instead of
  // returning its 404.
  EXPECT_EQ(StatusOf(*missing), 0) << missing->err.message();
  EXPECT_EQ(StatusOf(*get(rl, "/empty/")), 0);
  EXPECT_EQ(get(rl, "/page.html")->w.body, "<p>page</p>");

  RouteList browse = routes(R"("browse":{})");
  // Without a listing implementation linked in, a listing is 501.
  const int listed = GetDirectoryLister() ? 200 : 501;
  EXPECT_EQ(StatusOf(*get(browse, "/empty/")), listed);
  // Browsing applies only where no index file is found, and docs has one.
  EXPECT_EQ(StatusOf(*get(browse, "/docs/")), 200);
  // An empty list differs from an absent one: the default index names no longer apply, so docs is
  // listed although it holds index.html.
  RouteList no_index = routes(R"("browse":{},"index_names":[])");
  EXPECT_EQ(StatusOf(*get(no_index, "/docs/")), listed);
}

TEST_F(FileServerTest, RootFromVariablesAndSymlinks) {
  TempSite outside;
  outside.file("shared.txt", "shared by the owner");
  // Both links lead out of the site root, one to a file and one to a directory, so following the
  // final element and one in the middle are both covered.
  site.symlink(outside.path("shared.txt"), "linked.txt");
  site.symlink(outside.dir(), "linked-dir");
  // No root is configured here, so the request's "root" variable, set by the hook below, decides
  // which tree is served.
  RouteList rl = gen.Routes(R"([{"handle":[{"handler":"file_server"}]}])");
  ServeOptions o;
  o.before = [this](lib::http::Request& r) { SetVar(r, "root", site.dir()); };
  EXPECT_EQ(get(rl, "/page.html", {}, "GET", o)->w.body, "<p>page</p>");
  // Links the site's owner placed are followed.
  EXPECT_EQ(get(rl, "/linked.txt", {}, "GET", o)->w.body, "shared by the owner");
  EXPECT_EQ(get(rl, "/linked-dir/shared.txt", {}, "GET", o)->w.body, "shared by the owner");
}

// The system's files, except that opening a name ending in "busy" or ".gz"
// fails the way a full descriptor table would make it fail.
class BusyFS final : public lib::fs::FS {
 public:
  lib::Result<std::unique_ptr<lib::fs::File>> Open(std::string_view name) const override {
    // The suffix "busy" makes a requested file fail, and ".gz" makes a sidecar fail while the
    // plain file beside it still opens.
    if (name.ends_with("busy") || name.ends_with(".gz")) return lib::Error("too many open files");
    return os_.Open(name);
  }

 private:
  lib::fs::OsFS os_;
};

TEST_F(FileServerTest, TransientFailuresAskForARetry) {
  site.file("now.busy", "x");
  // The configuration gets a map of its own, with "busy" registered in it before the routes that
  // name it are built.
  gen.ctx().config()->file_systems = std::make_shared<FileSystemMap>();
  gen.ctx().FileSystems()->Register("busy", std::make_shared<BusyFS>());
  RouteList rl = routes(R"("fs":"busy")");
  auto s = get(rl, "/now.busy");
  EXPECT_EQ(StatusOf(*s), 503);
  const std::string retry(s->w.header.Get("Retry-After"));
  // The delay may be any of three values, so the test accepts 2, 3 and 4 instead of one fixed
  // number.
  EXPECT_TRUE(retry == "2" || retry == "3" || retry == "4") << retry;
  EXPECT_EQ(get(rl, "/page.html")->w.body, "<p>page</p>");
  // A sidecar that cannot be opened for such a reason fails the request.
  RouteList sidecars = routes(R"("fs":"busy","precompressed":{"gzip":{}})");
  // The plain app.js could be opened, but the request fails all the same: a sidecar that cannot be
  // opened for now is not treated as one that does not exist.
  EXPECT_EQ(StatusOf(*get(sidecars, "/app.js", {{"Accept-Encoding", "gzip"}})), 503);
  // Without Accept-Encoding the gzip sidecar is not needed, so its failure does not matter.
  EXPECT_EQ(get(sidecars, "/app.js")->w.body, "console.log('plain')");
}

TEST_F(FileServerTest, UnknownFileSystem) {
  RouteList rl = routes(R"("fs":"nosuchfs")");
  auto s = get(rl, "/page.html");
  EXPECT_EQ(StatusOf(*s), 404);
  // The file itself exists under the root, so the message is what ties this 404 to the file
  // system's name.
  EXPECT_NE(s->err.message().find("filesystem not found"), std::string::npos);
}

// Without "fs" configured, the request's "fs" variable names the file
// system, whether a replacer was made for the request or not.
TEST_F(FileServerTest, FileSystemFromTheVariable) {
  gen.ctx().config()->file_systems = std::make_shared<FileSystemMap>();
  gen.ctx().FileSystems()->Register("busy", std::make_shared<BusyFS>());
  // Puts a vars handler in front of file_server in the same route, so the variables are set by the
  // time the file is looked up. The vars text is spliced in as raw JSON members.
  auto with_vars = [&](std::string_view vars) {
    return gen.Routes(lib::Sprintf(R"([{"handle":[{"handler":"vars",%s},{"handler":"file_server","root":"%s"}]}])",
                                   vars, site.dir()));
  };
  RouteList busy = with_vars(R"("fs":"busy")");
  site.file("now.busy", "x");
  // The default file system would serve this file with 200, so a 503 proves that BusyFS was chosen
  // through the variable.
  EXPECT_EQ(StatusOf(*get(busy, "/now.busy")), 503);
  RouteList missing = with_vars(R"("fs":"nosuchfs")");
  EXPECT_EQ(StatusOf(*get(missing, "/page.html")), 404);
  // A placeholder in another value makes the replacer first.
  RouteList made = with_vars(R"("fs":"nosuchfs","other":"{http.request.uri}")");
  EXPECT_EQ(StatusOf(*get(made, "/page.html")), 404);
  // When the variables do not include "fs", the default file system is used.
  EXPECT_EQ(get(with_vars(R"("other":"x")"), "/page.html")->w.body, "<p>page</p>");
}

// These options are checked while the route is provisioned, so a bad value stops the configuration
// from loading and no request is needed to find it.
TEST(FileServerProvision, Failures) {
  testing::Generation gen;
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"("browse":{"sort":["color"]})", "the first option must be one of the following: name, namedirfirst, size, "
                                         "time, but got color"},
      {R"("browse":{"sort":["size","up"]})", "the second option must be one of the following: asc, desc, but got up"},
      {R"("browse":{"sort":["size","desc","name"]})", "only max 2 sort options are allowed, but got 3"},
      {R"("precompressed":{"gzip":{"level":99}})", "loading encoder modules"},
  };
  for (const Case& c : cases) {
    // Each entry is spliced in as a further handler member, and only part of the message is
    // compared because outer layers may add their own context.
    const std::string err = gen.RoutesError(R"([{"handle":[{"handler":"file_server",)" + c.json + "}]}]");
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
}

// Trailing slashes are dropped before the last element is taken, so "/a/b/" and "/a/b" both give
// "b". A path made only of slashes gives "/", and an empty one gives ".".
TEST(LastPathElement, Table) {
  EXPECT_EQ(lastPathElement(""), ".");
  EXPECT_EQ(lastPathElement("/"), "/");
  EXPECT_EQ(lastPathElement("//"), "/");
  EXPECT_EQ(lastPathElement("/a/b/"), "b");
  EXPECT_EQ(lastPathElement("/a/b"), "b");
  EXPECT_EQ(lastPathElement("b"), "b");
}

// Many more extensions than the cache holds, asked for in turns: every answer
// is the table's, whichever entries pushed each other out meanwhile.
TEST(CachedTypeByExtension, AnswersAsTheTableDoes) {
  // Besides common types, this covers the empty extension, upper case and a double extension,
  // where the cache must agree with the table even if the table knows no type.
  std::vector<std::string> exts = {".html", ".css", ".js", ".png", ".txt", "", ".HTML", ".tar.gz", ".gz", ".svg"};
  for (int i = 0; i < 300; ++i) exts.push_back(".x" + std::to_string(i));
  // Later rounds ask again for extensions that the 300 invented ones may have displaced, so
  // entries are also checked after being filled anew.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& ext : exts) {
      // The reference points into the cache, so it is used before the next lookup can replace the
      // entry.
      const CachedType& got = cachedTypeByExtension(ext);
      ASSERT_EQ(got.value, lib::http::TypeByExtension(ext)) << ext;
      EXPECT_EQ(got.checked, lib::http::ValidHeaderFieldValue(got.value)) << ext;
    }
  }
  EXPECT_EQ(cachedTypeByExtension(".html").value, "text/html; charset=utf-8");
}

}  // namespace
}  // namespace ferni::fernihttp::fileserver

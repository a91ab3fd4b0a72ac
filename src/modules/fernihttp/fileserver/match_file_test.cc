/*
 * Tests the file matcher from its small helpers up to its use in matcher sets and expressions. The
 * helpers are checked by tables; the matcher itself runs against real files in a temporary site
 * that the fixture fills anew for each test. The fixture's matcher() turns JSON into a provisioned
 * matcher, and run() sends one request through it and collects the result, the error and the
 * published placeholders as plain strings. Tests that need a matcher set, the plain Match call or
 * an expression build their request themselves, with the same steps of attaching a state and
 * setting the root variable.
 */
#include "modules/fernihttp/fileserver/match_file.h"

#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "modules/fernihttp/fileserver/test_site.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/matchers/expression.h"
#include "modules/fernihttp/matchers/path.h"
#include "modules/fernihttp/route.h"

namespace ferni::fernihttp::fileserver {
namespace {

using fernihttp::testing::MakeRequest;
using testing::TempSite;

TEST(FirstSplit, Table) {
  struct Case {
    std::vector<std::string> split;
    std::string path, file, rest;
  };
  // The delimiter stays on the file's side, and both halves keep the path's own spelling. With
  // {".phpx", ".php"} and "/a.php/b" the first value does not occur, so the second decides. In the
  // Kelvin row the match covers bytes 2 to 6 of the path although ".K" is two bytes long, so the
  // split point has to be counted in the path's bytes: 2 + 2 would fall inside the character.
  const Case cases[] = {
      {{".php"}, "/index.php/foo/bar", "/index.php", "/foo/bar"},
      {{".php"}, "/INDEX.PHP/x", "/INDEX.PHP", "/x"},
      {{".php"}, "/a.phpx/b.php", "/a.phpx/b.php", ""},  // only the first occurrence counts
      {{".php"}, "/index.php", "/index.php", ""},
      {{".phpx", ".php"}, "/a.php/b", "/a.php", "/b"},
      {{}, "/a.php/b", "/a.php/b", ""},
      {{".K"}, "/x.\u212a/y", "/x.\u212a", "/y"},  // the Kelvin sign folds to k
      {{".php"}, "/\u00fc.Php/x", "/\u00fc.Php", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [file, rest] = firstSplit(c.split, c.path);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(rest, c.rest);
  }
}

// Both ends of the range, 100 and 999, are statuses. 0 says that the entry is an ordinary file
// pattern, which "404" without its "=" is.
TEST(ParseErrorCode, Table) {
  EXPECT_EQ(parseErrorCode("=404"), 404);
  EXPECT_EQ(parseErrorCode("=100"), 100);
  EXPECT_EQ(parseErrorCode("=999"), 999);
  EXPECT_EQ(parseErrorCode("=99"), 0);
  EXPECT_EQ(parseErrorCode("=1000"), 0);
  EXPECT_EQ(parseErrorCode("=40x"), 0);
  EXPECT_EQ(parseErrorCode("404"), 0);
  EXPECT_EQ(parseErrorCode("="), 0);
}

class MatchFileTest : public ::testing::Test {
 protected:
  MatchFileTest() {
    site.file("about", "about file");
    site.file("dir/index.html", "dir");
    site.file("index.php", "<?php");
    // The sizes and times give each policy a clear answer: small.txt has 1 byte and is the newest,
    // while big.txt and big2.txt tie at 10 bytes and the same time, which shows how a tie is
    // settled.
    site.file("small.txt", "1");
    site.file("big.txt", "1234567890");
    site.file("big2.txt", "abcdefghij");
    site.mtime("small.txt", 2000000000);
    site.mtime("big.txt", 1000000000);
    site.mtime("big2.txt", 1000000000);
  }

  // Throws on failure because the fatal ASSERT macros work only in functions returning void.
  // Validate is not called, which lets a test run a matcher whose policy is unknown.
  MatchFile matcher(std::string_view json) {
    MatchFile m;
    if (lib::Error err = lib::json::StrictUnmarshalJSON(json, m)) throw std::runtime_error(err.message());
    Context ctx;
    if (lib::Error err = m.Provision(ctx)) throw std::runtime_error(err.message());
    return m;
  }

  struct Outcome {
    bool matched = false;
    std::string error;
    std::string relative, absolute, remainder, type;
  };

  // With set_root false the root variable stays absent, and the matcher falls back to the root
  // ".".
  Outcome run(MatchFile& m, std::string_view target, bool set_root = true) {
    lib::http::Request r = MakeRequest("GET", target);
    RequestStateHandle st(r);
    st->request = &r;
    if (set_root) SetVar(r, "root", site.dir());
    Outcome o;
    lib::Result<bool> got = m.MatchWithError(r);
    if (!got) {
      o.error = got.error().message();
      // A handler error is written as its status and message, so a "=404" entry reads "404 404".
      if (const HandlerError* he = AsHandlerError(got.error())) o.error = lib::Sprintf("%d %s", he->status_code, he->err.message());
    } else {
      o.matched = *got;
    }
    Replacer& repl = *GetReplacer(r);
    // "-" stands for a placeholder that was never set, to tell it from one set to an empty text,
    // such as the remainder when nothing was split off.
    o.relative = repl.GetString("http.matchers.file.relative").value_or("-");
    o.absolute = repl.GetString("http.matchers.file.absolute").value_or("-");
    o.remainder = repl.GetString("http.matchers.file.remainder").value_or("-");
    o.type = repl.GetString("http.matchers.file.type").value_or("-");
    r.extension = nullptr;
    return o;
  }

  TempSite site;
};

TEST_F(MatchFileTest, FirstExist) {
  MatchFile m = matcher(R"({"try_files":["{http.request.uri.path}","{http.request.uri.path}/","/index.php"]})");
  struct Case {
    std::string target;
    std::string relative, type;
  };
  // "/dir" passes over the first pattern, since a directory does not satisfy a pattern without a
  // trailing slash, and matches the second. "/../../etc/passwd" cannot climb out of the root;
  // nothing under the root has that name, so the last entry is taken.
  const Case cases[] = {
      {"/about", "/about", "file"},
      {"/dir", "/dir/", "directory"},
      {"/nothing", "/index.php", "file"},
      {"/dir/", "/dir/", "directory"},  // from the pattern written with its own slash
      {"/../../etc/passwd", "/index.php", "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Outcome o = run(m, c.target);
    EXPECT_TRUE(o.matched);
    EXPECT_EQ(o.relative, c.relative);
    EXPECT_EQ(o.type, c.type);
    EXPECT_EQ(o.absolute, site.dir() + c.relative);
  }

  // The default list: only files; the root is a directory.
  MatchFile plain = matcher("{}");
  EXPECT_TRUE(run(plain, "/about").matched);
  EXPECT_FALSE(run(plain, "/dir").matched);
  EXPECT_FALSE(run(plain, "/").matched);
  // The slash comes from the placeholder's value alone, for which candidate() gives nothing;
  // above, "/dir/" matched through the slash written in the pattern.
  EXPECT_FALSE(run(plain, "/dir/").matched);

  // An explicitly empty list never matches.
  MatchFile none = matcher(R"({"try_files":[]})");
  EXPECT_FALSE(run(none, "/about").matched);
}

// In a matcher set, a cheap matcher that says no spares the file lookup,
// whatever order the configuration names them in.
TEST_F(MatchFileTest, RunsAfterTheCheapMatchersOfItsSet) {
  for (const std::string_view path : {"/about", "/elsewhere"}) {
    SCOPED_TRACE(path);
    auto by_path = std::make_shared<matchers::MatchPath>();
    ASSERT_FALSE(lib::json::StrictUnmarshalJSON(lib::Sprintf(R"(["%s"])", path), *by_path));
    Context ctx;
    ASSERT_FALSE(by_path->Provision(ctx));
    LoadedModules loaded;
    // The file matcher is named first, so running the set in the order given would look the file
    // up before the path is compared.
    loaded.maps.push_back({{"file", std::make_shared<MatchFile>(matcher("{}"))}, {"path", by_path}});
    MatcherSets sets;
    ASSERT_FALSE(sets.FromInterface(loaded));

    lib::http::Request r = MakeRequest("GET", "/about");
    RequestStateHandle st(r);
    st->request = &r;
    SetVar(r, "root", site.dir());
    lib::Result<bool> got = sets.AnyMatchWithError(r);
    ASSERT_TRUE(got.ok());
    const bool same = path == "/about";
    EXPECT_EQ(*got, same);
    // The file exists in both rounds. For "/elsewhere" the unset placeholder is therefore the
    // proof that the lookup was not made; the result alone would be false either way.
    EXPECT_EQ(GetReplacer(r)->GetString("http.matchers.file.relative").value_or("-"), same ? "/about" : "-");
    r.extension = nullptr;
  }
}

TEST_F(MatchFileTest, FallbackAndStatusEntries) {
  MatchFile fallback = matcher(R"({"try_files":["{http.request.uri.path}","/missing.php"],"try_policy":"first_exist_fallback"})");
  // Neither candidate exists. This policy takes its last entry without finding it on disk, and
  // still reports the type "file".
  Outcome o = run(fallback, "/nothing");
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.relative, "/missing.php");
  EXPECT_EQ(o.type, "file");

  MatchFile status = matcher(R"({"try_files":["{http.request.uri.path}","=404"]})");
  Outcome s = run(status, "/nothing");
  EXPECT_FALSE(s.matched);
  EXPECT_EQ(s.error, "404 404");
  // A status entry counts only when the entries before it found nothing.
  EXPECT_TRUE(run(status, "/about").matched);

  // Match keeps the error for the matcher set.
  lib::http::Request r = MakeRequest("GET", "/nothing");
  RequestStateHandle st(r);
  SetVar(r, "root", site.dir());
  EXPECT_FALSE(status.Match(r));
  const PlaceholderValue* v = GetVar(r, "matchers.error");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->kind(), PlaceholderValue::Kind::kError);
  r.extension = nullptr;
}

TEST_F(MatchFileTest, SizeAndTimePolicies) {
  // "/missing" is listed so that each policy also has to pass over a candidate that is not there.
  const std::string files = R"("try_files":["/small.txt","/big.txt","/big2.txt","/missing"])";
  MatchFile largest = matcher("{" + files + R"(,"try_policy":"largest_size"})");
  EXPECT_EQ(run(largest, "/").relative, "/big.txt");  // a tie keeps the earlier one
  MatchFile smallest = matcher("{" + files + R"(,"try_policy":"smallest_size"})");
  EXPECT_EQ(run(smallest, "/").relative, "/small.txt");
  MatchFile newest = matcher("{" + files + R"(,"try_policy":"most_recently_modified"})");
  EXPECT_EQ(run(newest, "/").relative, "/small.txt");
  MatchFile unknown = matcher("{" + files + R"(,"try_policy":"random"})");
  // An unknown policy is no error at match time, it just matches nothing; Validate is what reports
  // it.
  EXPECT_FALSE(run(unknown, "/").matched);
  EXPECT_EQ(unknown.Validate().message(), "unknown try policy random");
}

TEST_F(MatchFileTest, SplitPathAndRoots) {
  MatchFile php = matcher(R"({"try_files":["{http.request.uri.path}"],"split_path":[".php"]})");
  Outcome o = run(php, "/index.php/foo/bar");
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.relative, "/index.php");
  EXPECT_EQ(o.remainder, "/foo/bar");

  // The root "." (no root variable): relative to the working directory.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(site.dir());
  MatchFile dot = matcher(R"({"try_files":["/index.php"]})");
  Outcome d = run(dot, "/", false);
  site.file(".env", "secret");
  MatchFile env = matcher(R"({"try_files":["/.env"]})");
  Outcome e = run(env, "/", false);
  // Put back only after both runs, because the root "." is resolved when run() looks for the file.
  // The working directory belongs to the whole process, so later tests depend on this line.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(d.matched);
  // Under the root "." neither placeholder has a leading slash, unlike under an absolute root.
  EXPECT_EQ(d.relative, "index.php");
  EXPECT_EQ(d.absolute, "index.php");
  EXPECT_TRUE(e.matched);
  EXPECT_EQ(e.relative, ".env");  // the root comes off only as a whole element

  // An unknown file system: no match, no error.
  MatchFile other = matcher(R"({"fs":"nosuch"})");
  Outcome n = run(other, "/about");
  EXPECT_FALSE(n.matched);
  EXPECT_EQ(n.error, "");
}

// file() inside expressions: every argument form, built once when constant
// and per request from placeholders, with the forms the macro refuses.
TEST_F(MatchFileTest, InsideExpressions) {
  // want is "true", "false", or "provision: " and the message with which compiling the expression
  // must fail.
  struct Case {
    std::string expr, target, want;
  };
  const std::string root = "'" + site.dir() + "'";
  // Rows joined with && read a placeholder that the file() on their left publishes during the same
  // evaluation, so they also check which file was chosen. The root row shows that a value may be
  // computed and not just a literal. The row with the unknown policy expects false and no error,
  // since matchers built from expressions are not validated.
  const Case cases[] = {
      {"file()", "/about", "true"},
      {"file()", "/nothing", "false"},
      {"file('/index.php')", "/nothing", "true"},
      {"file('/nope', '/index.php') && {http.matchers.file.relative} == '/index.php'", "/x", "true"},
      {"file({http.request.uri.path})", "/about", "true"},
      {"file({http.request.uri.path})", "/nothing", "false"},
      {"file({'try_files': [{http.request.uri.path}, '/index.php'], 'try_policy': 'first_exist'})", "/n", "true"},
      {"file({'root': " + root + " + '/dir', 'try_files': ['/index.html']})", "/", "true"},
      {"file({'try_files': ['/small.txt', '/big.txt'], 'try_policy': 'largest_size'}) && "
       "{http.matchers.file.relative} == '/big.txt'",
       "/", "true"},
      {"file({'try_files': ['/about'], 'try_policy': 'no_such_policy'})", "/", "false"},
      {"file({'try_files': ['/index.php'], 'split_path': ['.php']}) && {http.matchers.file.remainder} == ''",
       "/", "true"},
      {"file(1)", "/", "provision: matcher requires either a map or string literal argument"},
      {"file({'fs': 'x'})", "/", "provision: matcher requires either a map or string literal argument"},
      {"file({'try_files': 'a'})", "/", "provision: matcher requires either a map or string literal argument"},
      {"file('a', 1)", "/", "provision: matcher only supports repeated string literal arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    matchers::MatchExpression m;
    m.expr = c.expr;
    Context ctx;
    if (lib::Error err = m.Provision(ctx)) {
      // Looks for the text after the 11 characters of "provision: " anywhere in the message, so
      // what the compiler puts around it does not matter.
      EXPECT_NE(err.message().find(std::string(c.want).substr(std::string_view("provision: ").size())),
                std::string::npos)
          << err.message();
      EXPECT_TRUE(c.want.starts_with("provision: "));
      continue;
    }
    lib::http::Request r = MakeRequest("GET", c.target);
    RequestStateHandle st(r);
    st->request = &r;
    SetVar(r, "root", site.dir());
    lib::Result<bool> got = m.MatchWithError(r);
    // Folds result and error into one text, so an unexpected error shows its message in the failed
    // comparison.
    EXPECT_EQ(got.ok() ? (*got ? "true" : "false") : "error: " + got.error().message(), c.want);
    r.extension = nullptr;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::fileserver

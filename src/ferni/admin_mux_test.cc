/*
 * Tests the route table at two levels: Find directly, with a table of paths and expected outcomes,
 * and ServeHTTP through the response it writes or the error it returns. makeMux supplies the same
 * set of nested patterns to most tests. The death tests cover the registrations that Handle
 * refuses.
 */
#include "ferni/admin_mux.h"

#include <gtest/gtest.h>

#include "ferni/admin_route_test_support.h"

namespace ferni {
namespace {

using testing::RecordingWriter;
using testing::RunOnRuntime;

// Writes nothing and succeeds; the tests that use it look only at which route was chosen.
std::shared_ptr<Handler> noop() {
  return std::make_shared<HandlerFunc>(
      [](lib::http::ResponseWriter&, lib::http::Request&) -> lib::async::Task<Error> { co_return Error{}; });
}

AdminMux makeMux() {
  AdminMux mux;
  // One exact route lies inside a subtree, and "/a/b/" has no "/a/" above it, so both the longest
  // match and a miss between levels can occur.
  for (const char* p : {"/config/", "/id/", "/stop", "/debug/pprof/", "/debug/pprof/cmdline", "/a/b/"})
    mux.Handle(p, noop());
  return mux;
}

TEST(AdminMux, LongestPatternSubtreesExactPathsAndRedirects) {
  AdminMux mux = makeMux();
  struct Case {
    std::string path;
    std::string pattern;   // "" when no route
    std::string redirect;  // "" when none
  };
  // "/debug/pprof/cmdline/x" falls to "/debug/pprof/" because a pattern without a final slash
  // covers only itself. "/config/../stop" is redirected although "/config/" is a prefix of it,
  // since cleaning comes before matching.
  const Case cases[] = {
      {"/config/", "/config/", ""},
      {"/config/apps/http", "/config/", ""},
      {"/config", "", "/config/"},
      {"/stop", "/stop", ""},
      {"/stop/", "", ""},
      {"/stop/now", "", ""},
      {"/debug/pprof/cmdline", "/debug/pprof/cmdline", ""},
      {"/debug/pprof/cmdline/x", "/debug/pprof/", ""},
      {"/debug/pprof/heap", "/debug/pprof/", ""},
      {"/a/b/c", "/a/b/", ""},
      {"/a/b", "", "/a/b/"},
      {"/a/", "", ""},
      {"/unknown", "", ""},
      {"/", "", ""},
      {"/config/../stop", "", "/stop"},
      {"//config/x", "", "/config/x"},
      {"/config/./apps/", "", "/config/apps/"},
      {"", "", "/"},
  };
  for (const Case& c : cases) {
    AdminMux::Match m = mux.Find(c.path);
    // The pattern is null unless a route was found, so redirects and misses both compare as the
    // empty string.
    EXPECT_EQ(m.pattern ? *m.pattern : "", c.pattern) << c.path;
    EXPECT_EQ(m.handler != nullptr, !c.pattern.empty()) << c.path;
    EXPECT_EQ(m.redirect_path, c.redirect) << c.path;
  }
}

TEST(AdminMux, RedirectKeepsTheQueryAndUnknownPathsGet404) {
  AdminMux mux = makeMux();
  lib::http::Request r = testing::MakeRequest("GET", "/config?pretty=1");
  RecordingWriter w;
  RunOnRuntime(mux.ServeHTTP(w, r));
  EXPECT_EQ(w.status, 301);
  // Find supplies "/config/" and ServeHTTP adds the query.
  EXPECT_EQ(w.header.Get("Location"), "/config/?pretty=1");

  lib::http::Request unknown = testing::MakeRequest("GET", "/nothing/here");
  RecordingWriter w404;
  RunOnRuntime(mux.ServeHTTP(w404, unknown));
  EXPECT_EQ(w404.status, 404);
  EXPECT_EQ(w404.body, "404 page not found\n");
}

TEST(AdminMux, ServeHTTPReturnsTheRouteError) {
  AdminMux mux;
  mux.Handle("/fail", std::make_shared<HandlerFunc>(
                          [](lib::http::ResponseWriter&, lib::http::Request&) -> lib::async::Task<Error> {
                            co_return Error("route failed");
                          }));
  lib::http::Request r = testing::MakeRequest("GET", "/fail");
  RecordingWriter w;
  EXPECT_EQ(RunOnRuntime(mux.ServeHTTP(w, r)).message(), "route failed");
  EXPECT_EQ(w.status, 0);  // the caller answers it
}

TEST(AdminMuxDeathTest, DuplicateOrRelativePatternStopsTheProcess) {
  // This style runs the test program afresh for each death check instead of only forking, which
  // matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, and the text is matched against what the child prints
  // to stderr.
  EXPECT_DEATH(makeMux().Handle("/stop", noop()), "admin route registered twice: /stop");
  EXPECT_DEATH(makeMux().Handle("stop", noop()), "must begin with '/'");
}

}  // namespace
}  // namespace ferni

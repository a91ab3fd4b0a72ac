/*
 * Sends requests to the diagnostics routes through a real AdminMux and checks the status, content
 * type and body that come back. Each request goes through get, which runs the mux's task on a
 * runtime and copies what the RecordingWriter captured into a Reply. Where a report depends on the
 * running process, the tests check its shape or a lower bound instead of an exact value.
 */
#include "ferni/admin_debug.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "ferni/admin.h"
#include "ferni/admin_route_test_support.h"
#include "lib/base/format.h"
#include "lib/json/parse.h"

namespace ferni {
namespace {

using testing::RecordingWriter;
using testing::RunOnRuntime;

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// The mux is built from debugRoutes() on the first call and reused afterwards. Handle panics on a
// duplicate or relative pattern, so a bad route table stops the test program here.
Reply get(std::string_view method, std::string_view target, std::string body = {}) {
  static const AdminMux mux = [] {
    AdminMux m;
    for (AdminRoute& route : debugRoutes()) m.Handle(route.Pattern, route.Handler);
    return m;
  }();
  // ServeHTTP takes r and w by reference, so both must stay in scope until RunOnRuntime has
  // finished the task.
  lib::http::Request r = testing::MakeRequest(method, target, std::move(body));
  RecordingWriter w;
  RunOnRuntime(mux.ServeHTTP(w, r));
  return {w.status, w.body, std::string(w.header.Get("Content-Type"))};
}

TEST(AdminDebug, ReportsTheProcessCanProduce) {
  Reply index = get("GET", "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("threads"), std::string::npos);

  Reply cmdline = get("GET", "/debug/pprof/cmdline");
  // This relies on the test being started with ferni_core somewhere in its command line.
  EXPECT_NE(cmdline.body.find("ferni_core"), std::string::npos) << cmdline.body;

  Reply threads = get("GET", "/debug/pprof/threads");
  EXPECT_TRUE(threads.body.starts_with("tid\tstate\tuser_s\tsystem_s\tname\n")) << threads.body;
  // The header accounts for one newline, so more than two means at least two further lines.
  EXPECT_GT(std::count(threads.body.begin(), threads.body.end(), '\n'), 2);

  Reply malloc = get("GET", "/debug/pprof/malloc");
  EXPECT_EQ(malloc.content_type, "application/xml");
  EXPECT_NE(malloc.body.find("<malloc"), std::string::npos);

  for (std::string_view name : {"runtime", "process"}) {
    Reply r = get("GET", lib::Sprintf("/debug/pprof/%s", name));
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8") << name;
    EXPECT_TRUE(lib::json::Parse(r.body)) << name << ": " << r.body;
  }
}

TEST(AdminDebug, VarsAreOneJSONObject) {
  Reply vars = get("GET", "/debug/vars");
  ASSERT_EQ(vars.status, 200);
  lib::Result<lib::json::Value> v = lib::json::Parse(vars.body);
  ASSERT_TRUE(v) << vars.body;
  ASSERT_TRUE(v->isObject());
  const lib::json::Value* cmdline = v->find("cmdline");
  ASSERT_TRUE(cmdline && cmdline->isArray() && !cmdline->array().empty());
  const lib::json::Value* runtime = v->find("runtime");
  ASSERT_TRUE(runtime && runtime->find("event_loops"));
  // A number that does not convert to a double becomes 0 and fails the comparison.
  EXPECT_GT(runtime->find("event_loops")->number().toDouble().value_or(0), 0);
  const lib::json::Value* process = v->find("process");
  ASSERT_TRUE(process && process->find("rss_bytes"));
  EXPECT_GT(process->find("rss_bytes")->number().toDouble().value_or(0), 0);
  const lib::json::Value* malloc = v->find("malloc");
  // Zero when another allocator stands in for the C library's (sanitizers).
  ASSERT_TRUE(malloc && malloc->find("in_use_bytes") && malloc->find("in_use_bytes")->isNumber());
}

TEST(AdminDebug, SymbolLookupNamesExportedFunctions) {
  // This test program exports none of its own symbols; the C library does.
  const auto pc = reinterpret_cast<uintptr_t>(&::getpid);
  // The # flag adds the 0x prefix, and the reply is expected to repeat the address in this same
  // spelling.
  const std::string addr = lib::Sprintf("%#x", static_cast<uint64_t>(pc));
  // The POST carries the address in its body with +0x1 appended, the GET carries it alone as the
  // query. Both replies must start with the same address.
  for (Reply r : {get("POST", "/debug/pprof/symbol", addr + "+0x1"), get("GET", "/debug/pprof/symbol?" + addr)}) {
    EXPECT_TRUE(r.body.starts_with("num_symbols: 1\n" + addr + " ")) << r.body;
    EXPECT_NE(r.body.find("getpid\n"), std::string::npos) << r.body;
  }
  // The count line says 1 even when no address was given, so it does not tell how many names
  // follow.
  EXPECT_EQ(get("GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");
}

TEST(AdminDebug, WhatCannotBeProducedIsAClearError) {
  const std::map<std::string, std::pair<int, std::string>> cases = {
      {"/debug/pprof/profile", {501, R"({"error":"CPU profiles are not available in this server"})"}},
      {"/debug/pprof/trace", {501, R"({"error":"execution traces are not available in this server"})"}},
      {"/debug/pprof/goroutine", {404, R"({"error":"unknown profile: goroutine"})"}},
  };
  for (const auto& [path, want] : cases) {
    Reply r = get("GET", path);
    EXPECT_EQ(r.status, want.first) << path;
    // The table holds only the JSON text; the newline that ends each error body is added here.
    EXPECT_EQ(r.body, want.second + "\n") << path;
    EXPECT_EQ(r.content_type, "application/json") << path;
  }
}

}  // namespace
}  // namespace ferni

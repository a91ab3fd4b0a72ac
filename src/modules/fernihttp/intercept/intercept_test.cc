/*
 * Drives the intercept handler end to end with a scripted upstream behind it and a fake client
 * writer in front. Chain builds the module from JSON through the module registry, provisions it
 * and wires both sides together; the tests then compare what reached the client with what the
 * upstream wrote. A table covers matching, status replacement and routes, and separate tests cover
 * placeholders, flushing, errors from routes and provisioning failures.
 */
#include "modules/fernihttp/intercept/intercept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "modules/fernihttp/staticresp/test_util.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::intercept {
namespace {

using testing::Generation;
using testing::MakeRequest;

// What the next handler writes: optional status, header fields, optional body.
struct Upstream {
  // Zero means WriteHeader is not called, which leaves the status to be implied by the body, if
  // there is one.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// Header fields are added before the status line, because the intercept handler looks at them when
// the status is written.
lib::async::Task<lib::Error> writeUpstream(const Upstream& u, lib::http::ResponseWriter& w) {
  for (const auto& [k, v] : u.fields) w.Header().Add(k, v);
  if (u.status) {
    if (lib::Error err = co_await w.WriteHeader(u.status)) co_return err;
  }
  if (!u.body.empty()) co_return co_await w.WriteString(u.body);
  co_return lib::Error{};
}

// An intercept handler from JSON, provisioned, in front of a handler that
// writes `up`.
struct Chain {
  // Declared first and so destroyed last, after the module that was provisioned in its context.
  Generation g;
  std::shared_ptr<Module> module;
  // Points into the object that module owns.
  Intercept* handler = nullptr;
  Upstream up;
  HandlerFunc next;
  HandlerFunc chain;

  // Both lambdas capture this, so a Chain must stay where it was built. Failures throw, because
  // the ASSERT macros of gtest cannot be used in a constructor.
  Chain(std::string_view json, Upstream upstream)
      : up(std::move(upstream)),
        next([this](lib::http::ResponseWriter& w, lib::http::Request&) { return writeUpstream(up, w); }),
        chain([this](lib::http::ResponseWriter& w, lib::http::Request& r) { return handler->ServeHTTP(w, r, next); }) {
    Result<ModuleInfo> info = GetModule("http.handlers.intercept");
    module = info->New();
    if (lib::Error err = lib::json::StrictUnmarshalJSON(json, *info->type, info->record(module.get())))
      throw std::runtime_error(err.message());
    handler = dynamic_cast<Intercept*>(module.get());
    if (lib::Error err = handler->Provision(g.ctx())) throw std::runtime_error(err.message());
  }
};

// Builds one response handler whose only route is a static_response; an empty argument leaves its
// member out. respond("410", "") gives
// {"routes":[{"handle":[{"handler":"static_response","status_code":410}]}]}. The body is pasted in
// unescaped, so it must already be valid inside a JSON string.
std::string respond(std::string_view status, std::string_view body) {
  std::string out = R"({"routes":[{"handle":[{"handler":"static_response")";
  if (!status.empty()) out += R"(,"status_code":)" + std::string(status);
  if (!body.empty()) out += R"(,"body":")" + std::string(body) + "\"";
  return out + "}]}]}";
}

TEST(Intercept, Serving) {
  struct Case {
    std::string name;
    std::string json;
    Upstream up;
    int status;
    std::string body;
  };
  const Upstream ok{200, {{"X-Up", "1"}}, "held"};
  // A single digit in a status matcher stands for a class: 2 accepts the 204 and 5 accepts the
  // 502. An expected status of 0 means that nothing was written to the client, as when the
  // upstream stays silent and there is no status line to intercept.
  const Case cases[] = {
      {"no handler matches: streams untouched",
       R"({"handle_response":[{"match":{"status_code":[404]},"status_code":500}]})", ok, 200, "held"},
      {"replace_status keeps body", R"({"handle_response":[{"status_code":418}]})", ok, 418, "held"},
      {"status from a placeholder", R"({"handle_response":[{"status_code":"{http.request.uri.query.s}"}]})", ok,
       299, "held"},
      {"status placeholder not a number", R"({"handle_response":[{"status_code":"{http.request.method}"}]})", ok,
       500, "held"},
      {"unknown placeholder gives no number", R"({"handle_response":[{"status_code":"{nope}"}]})", ok, 500, "held"},
      {"status class matches", R"({"handle_response":[{"match":{"status_code":[2]},"status_code":"201"}]})",
       Upstream{204, {}, ""}, 201, ""},
      {"header condition matches",
       R"({"handle_response":[{"match":{"headers":{"X-Up":["1"]}},"status_code":"202"}]})", ok, 202, "held"},
      {"routes that write nothing", R"({"handle_response":[{"routes":[]}]})", Upstream{404, {}, "gone"}, 404,
       "gone"},
      {"routes that write a status only", R"({"handle_response":[)" + respond("410", "") + "]}",
       Upstream{404, {}, "gone"}, 410, "gone"},
      {"routes that write a body only", R"({"handle_response":[)" + respond("", "new") + "]}",
       Upstream{404, {}, "gone"}, 200, "new"},
      {"routes see the held response",
       R"({"handle_response":[)" + respond("", "{http.intercept.status_code} {http.intercept.header.X-Up}") + "]}",
       Upstream{503, {{"X-Up", "a"}, {"X-Up", "b"}}, "x"}, 200, "503 a,b"},
      {"body without status is held as 200", R"({"handle_response":[{"match":{"status_code":[200]},"status_code":203}]})",
       Upstream{0, {}, "implied"}, 203, "implied"},
      {"next writes nothing", R"({"handle_response":[{"status_code":418}]})", Upstream{}, 0, ""},
      {"first match wins", R"({"handle_response":[{"match":{"status_code":[5]},"status_code":501},{"status_code":299}]})",
       Upstream{502, {}, ""}, 501, ""},
  };
  for (const Case& c : cases) {
    Chain chain(c.json, c.up);
    // The query supplies the 299 that the "{http.request.uri.query.s}" case expects, and the GET
    // method is the text that fails to parse as a number.
    auto s = testing::Serve(chain.chain, MakeRequest("GET", "/?s=299"));
    EXPECT_FALSE(s->err) << c.name << ": " << s->err.message();
    EXPECT_EQ(s->w.status, c.status) << c.name;
    EXPECT_EQ(s->w.body, c.body) << c.name;
    // Upstream fields must survive whether the response was streamed, given a new status or
    // answered by routes; only their presence is checked, not their values.
    for (const auto& [k, v] : c.up.fields) EXPECT_TRUE(s->w.header.Has(k)) << c.name;
  }
}

TEST(Intercept, PlaceholdersOnlyForHeldResponses) {
  for (bool held : {false, true}) {
    // Without a matcher the 200 is held, and the empty route list still counts as having routes.
    // With a matcher for 500 the same 200 streams, so no placeholder may be set.
    Chain chain(held ? R"({"handle_response":[{"routes":[]}]})"
                     : R"({"handle_response":[{"match":{"status_code":[500]},"routes":[]}]})",
                Upstream{200, {{"X-Multi", "a"}, {"x-multi", "b"}}, "body"});
    // These are copied out in the callback, so they can be checked after the request is gone.
    std::optional<std::string> status, field;
    testing::Serve(chain.chain, MakeRequest("GET", "/"), nullptr, [&](lib::http::Request& r) {
      status = GetReplacer(r)->GetString("http.intercept.status_code");
      field = GetReplacer(r)->GetString("http.intercept.header.X-Multi");
    });
    if (held) {
      EXPECT_EQ(status, "200");
      // The upstream spelled the field name in two ways, yet both values are found under one name.
      EXPECT_EQ(field, "a,b");
    } else {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_EQ(field, std::nullopt);
    }
  }
}

// Flushes reach the connection only while the response streams.
TEST(Intercept, FlushesReachTheClientOnlyWhenStreaming) {
  // 200 misses the matcher and streams; 404 is held and goes out as 410.
  for (int status : {200, 404}) {
    Chain chain(R"({"handle_response":[{"match":{"status_code":[404]},"status_code":410}]})", Upstream{});
    // Stands in for the Chain's own next handler, which has no flush step.
    HandlerFunc next([status](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
      (void)co_await w.WriteHeader(status);
      (void)co_await w.WriteString("a");
      co_return co_await lib::http::ResponseController(w).Flush();
    });
    testing::FakeWriter w;
    lib::http::Request r = MakeRequest("GET", "/");
    // Flush is the last result returned, so this also shows that flushing a held response is not
    // reported as an error.
    EXPECT_FALSE(testing::Run(chain.handler->ServeHTTP(w, r, next)));
    EXPECT_EQ(w.flushes, status == 200 ? 1 : 0) << status;
    // Exactly one status line may arrive; the held 404 must not appear beside the 410.
    EXPECT_EQ(w.statuses, std::vector<int>{status == 200 ? 200 : 410});
    EXPECT_EQ(w.body, "a");
  }
}

// The upstream's 500 and "x" are held when the route fails, so neither may reach the client:
// status 0 and an empty body show that nothing was written.
TEST(Intercept, ErrorsPassThrough) {
  Chain chain(R"({"handle_response":[{"routes":[{"handle":[{"handler":"error","error":"boom","status_code":502}]}]}]})",
              Upstream{500, {}, "x"});
  auto s = testing::Serve(chain.chain, MakeRequest("GET", "/"));
  EXPECT_THAT(s->err.message(), ::testing::HasSubstr("boom"));
  EXPECT_EQ(s->w.status, 0);
  EXPECT_EQ(s->w.body, "");
}

TEST(Intercept, ProvisionError) {
  Generation g;
  Intercept ic;
  // Decoding accepts the unknown handler name; it is Provision that reports it. The first entry
  // provisions without error, so the zero-based index in the message is 1.
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(
      R"({"handle_response":[{"status_code":1},{"routes":[{"handle":[{"handler":"no_such_handler"}]}]}]})", ic));
  EXPECT_THAT(ic.Provision(g.ctx()).message(), ::testing::StartsWith("provisioning response handler 1: "));
}

}  // namespace
}  // namespace ferni::fernihttp::intercept

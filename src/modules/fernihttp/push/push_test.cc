/*
 * Tests push at three levels: parsing of Link values, the handler inside a chain built from JSON,
 * and the directive adapted to its JSON route. Chain puts provisioned push handlers in front of a
 * final handler written by the test, and PushWriter plays the client side, recording what is
 * pushed and written. Link pushes depend on WriteHeader, so the final handler decides, by calling
 * it or not, whether they happen. Chain::serve runs a request to its end before the tests look at
 * the recorded fields.
 */
#include "modules/fernihttp/push/push.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ferniconfig/httpfernifile/golden/golden_util.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::push {
namespace {

using ::testing::ElementsAre;
using testing::Generation;
using testing::MakeRequest;

TEST(ParseLinkHeader, Entries) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string value;
    std::vector<linkResource> want;
  };
  const Case cases[] = {
      {"", {}},
      {"</a.css>", {{"/a.css", {}}}},
      {" < /a.css > ; rel=preload ; as = style", {{"/a.css", Params{{"rel", "preload"}, {"as", "style"}}}}},
      {"</a>; rel=preload; nopush, </b>", {{"/a", Params{{"rel", "preload"}, {"nopush", "nopush"}}}, {"/b", {}}}},
      // quotes stay; a later parameter wins; empty names are dropped
      {"</a>; title=\"x\"; rel=a; rel=b; =v; ;", {{"/a", Params{{"title", "\"x\""}, {"rel", "b"}}}}},
      // a piece whose ">" precedes "<", or that lacks one, is skipped
      {">/bad<, </ok>, no-brackets, <missing-close", {{"/ok", {}}}},
  };
  // The defaulted operator== compares the URI and the whole parameter map, so a stray parameter
  // fails a row just as a missing one does.
  for (const Case& c : cases) EXPECT_EQ(parseLinkHeader(c.value), c.want) << c.value;
}

// A client writer of an HTTP/2 stream: records pushes, refuses from the
// `fail_at`-th push on.
class PushWriter final : public lib::http::ResponseWriter, public lib::http::Pusher {
 public:
  lib::http::Header& Header() override { return header; }
  lib::async::Task<lib::Error> WriteHeader(int code) override {
    statuses.push_back(code);
    co_return lib::Error{};
  }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override {
    body.append(data.data(), data.size());
    co_return lib::Error{};
  }
  lib::async::Task<lib::Error> Push(std::string_view target, const lib::http::PushOptions& options) override {
    // Only accepted pushes are counted. With fail_at = 1 the first is recorded and the second
    // refused; the count then stays at 1, so later ones would be refused as well.
    if (int(pushes.size()) >= fail_at) co_return lib::Error("push refused");
    // The method is written only when set, which tells a default push, "/a.css", from an explicit
    // one, "HEAD /./b".
    pushes.push_back((options.method.empty() ? "" : options.method + " ") + std::string(target));
    // Stored as a copy, because the handler reuses one options object for its pushes.
    headers.push_back(options.header);
    co_return lib::Error{};
  }

  lib::http::Header header;
  std::vector<int> statuses;
  std::string body;
  std::vector<std::string> pushes;
  std::vector<lib::http::Header> headers;
  int fail_at = 1000;
};

using Next = std::function<lib::async::Task<lib::Error>(lib::http::ResponseWriter&, lib::http::Request&)>;

// Push handlers from JSON, provisioned and chained in order before next.
struct Chain {
  // Declared first and therefore destroyed last, so the context that the modules were provisioned
  // with outlives them.
  Generation g;
  // Owns the push handlers. The steps capture them as raw pointers, so this list has to live as
  // long as the chain is served.
  std::vector<std::shared_ptr<Module>> modules;
  std::vector<std::shared_ptr<ferni::Handler>> steps;

  Chain(std::vector<std::string_view> jsons, Next next) {
    steps.push_back(std::make_shared<HandlerFunc>(std::move(next)));
    // Built from the back, because each step needs its successor: for JSON a, b the steps end up
    // as next, b, a. The entry point is thus steps.back(), and a runs first.
    for (auto it = jsons.rbegin(); it != jsons.rend(); ++it) {
      Result<ModuleInfo> info = GetModule("http.handlers.push");
      std::shared_ptr<Module> m = info->New();
      // Setup errors are thrown, since gtest's ASSERT macros cannot be used in a constructor.
      if (lib::Error err = lib::json::StrictUnmarshalJSON(*it, *info->type, info->record(m.get())))
        throw std::runtime_error(err.message());
      auto* h = dynamic_cast<Handler*>(m.get());
      if (lib::Error err = h->Provision(g.ctx())) throw std::runtime_error(err.message());
      std::shared_ptr<ferni::Handler> inner = steps.back();
      steps.push_back(std::make_shared<HandlerFunc>(
          [h, inner](lib::http::ResponseWriter& w, lib::http::Request& r) { return h->ServeHTTP(w, r, *inner); }));
      modules.push_back(std::move(m));
    }
  }
  lib::Error serve(lib::http::ResponseWriter& w, lib::http::Request& r) {
    // The handler keeps its "already pushed" mark in request variables, so the request needs state
    // before the chain runs.
    RequestStateHandle st(r);
    st->writer = &w;
    lib::Error err = ferni::testing::RunOnRuntime(steps.back()->ServeHTTP(w, r));
    // The request belongs to the caller and outlives st, so its extension is reset before st goes
    // out of scope.
    r.extension = nullptr;
    return err;
  }
};

// A final handler that sets one Link field and writes "page". With explicit_status false it goes
// straight to the body, so linkPusher::WriteHeader is not called and the Link field is not acted
// on.
Next linkResponse(std::string link, bool explicit_status = true) {
  return [link, explicit_status](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
    w.Header().Set("Link", link);
    if (explicit_status) (void)co_await w.WriteHeader(200);
    co_return co_await w.WriteString("page");
  };
}

lib::http::Request request() {
  lib::http::Request r = MakeRequest("GET", "/page");
  r.header.Set("Accept", "text/html");
  r.header.Set("User-Agent", "ua");
  // Present to prove the opposite of the two fields above: it is not on the list of inherited
  // fields and must not reach a pushed request.
  r.header.Set("Cookie", "secret=1");
  return r;
}

TEST(PushHandler, ConfiguredResources) {
  Chain c({R"({"resources":[{"target":"/a.css"},{"method":"HEAD","target":"/{nope}/b"}],)"
           R"("headers":{"delete":["User-Agent"],"set":{"X-Pushed":["{http.request.uri.path}"]}}})"},
          linkResponse("", false));
  PushWriter w;
  lib::http::Request r = request();
  EXPECT_FALSE(c.serve(w, r));
  // The unknown placeholder {nope} turns into ".". The empty Link value and the missing status
  // line keep Link pushes out of this list.
  EXPECT_THAT(w.pushes, ElementsAre("/a.css", "HEAD /./b"));
  ASSERT_EQ(w.headers.size(), 2u);
  const lib::http::Header& h = w.headers[0];
  EXPECT_EQ(h.Get("Ferni-Push"), "1");
  EXPECT_EQ(h.Get("Accept"), "text/html");
  // The placeholder yields the path of the page that triggered the push, not that of the pushed
  // resource.
  EXPECT_EQ(h.Get("X-Pushed"), "/page");
  EXPECT_FALSE(h.Has("User-Agent"));
  EXPECT_FALSE(h.Has("Cookie"));
  // The triggering request keeps its own fields.
  EXPECT_EQ(r.header.Get("User-Agent"), "ua");
  EXPECT_EQ(w.body, "page");
}

TEST(PushHandler, LinkResources) {
  struct Case {
    std::string name;
    std::string link;
    bool explicit_status;
    int fail_at;
    std::vector<std::string> want;
  };
  // The first row mixes one usable entry with a nopush flag and three URIs that name a host. In
  // the last row /a is accepted and the refusal of /b stops the batch.
  const Case cases[] = {
      {"only local pushable entries",
       "</a.css>; rel=preload, </b.css>; rel=preload; nopush, <https://cdn.example/c.js>; rel=preload, <//x/y>, "
       "<http://x/z>",
       true, 1000, {"/a.css"}},
      {"a malformed piece is skipped", ">/bad<, </ok>", true, 1000, {"/ok"}},
      {"a body without a status line pushes nothing", "</a.css>", false, 1000, {}},
      {"a failed push ends the batch", "</a>, </b>, </c>", true, 1, {"/a"}},
  };
  for (const Case& c : cases) {
    Chain chain({R"({})"}, linkResponse(c.link, c.explicit_status));
    PushWriter w;
    w.fail_at = c.fail_at;
    lib::http::Request r = request();
    // A refused push must not surface as a request error, and the body checked below still has to
    // arrive in full.
    EXPECT_FALSE(chain.serve(w, r)) << c.name;
    EXPECT_EQ(w.pushes, c.want) << c.name;
    EXPECT_EQ(w.body, "page") << c.name;
  }
}

TEST(PushHandler, LinkPushedOncePerRequest) {
  // Two handlers in one chain, and an informational status before the final one.
  Chain c({R"({})", R"({})"},
          [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
            w.Header().Set("Link", "</early>");
            (void)co_await w.WriteHeader(103);
            co_return co_await w.WriteHeader(200);
          });
  PushWriter w;
  lib::http::Request r = request();
  EXPECT_FALSE(c.serve(w, r));
  // The inner handler pushes at the 103 and marks the request; the outer one then finds the mark,
  // as do both at the 200. Without the mark there would be four pushes. Both statuses still pass
  // through.
  EXPECT_THAT(w.pushes, ElementsAre("/early"));
  EXPECT_THAT(w.statuses, ElementsAre(103, 200));
}

TEST(PushHandler, NothingPushedForPushedRequestsOrWritersThatCannotPush) {
  Chain c({R"({"resources":[{"target":"/a"}]})"}, linkResponse("</b>"));
  PushWriter w;
  lib::http::Request pushed = request();
  // An arbitrary value, since the handler looks only at whether the field is there.
  pushed.header.Set("Ferni-Push", "anything");
  EXPECT_FALSE(c.serve(w, pushed));
  EXPECT_TRUE(w.pushes.empty());
  EXPECT_EQ(w.body, "page");

  testing::RecordingWriter plain;
  lib::http::Request r = request();
  EXPECT_FALSE(c.serve(plain, r));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "page");
  // The field is read, not consumed: a client that cannot be pushed to still receives it.
  EXPECT_EQ(plain.header.Get("Link"), "</b>");
}

TEST(PushDirective, Lines) {
  using ferniconfig::httpfernifile::golden::runSite;
  // Left open on purpose; each case appends its resources or headers and the closing brackets.
  const std::string route = R"(route {"handle":[{"handler":"push")";
  const std::string err = "error: parsing fernifile tokens for 'push': ";
  struct Case {
    std::string body;
    std::string want;
  };
  // A "*" takes the matcher's place, so the path after it becomes a resource. In error rows the
  // quoted token is the last one read, and positions are one line further down than in the body:
  // GET on its second line is reported at Voviridod:3. "X-C a b" becomes a replacement with "a" as
  // the pattern, while "X-B: 2" loses its colon and sets a value.
  const Case cases[] = {
      {"push", route + "}]}"},
      // A path right after the name is the matcher.
      {"push /a.css", R"(route {"match":[{"path":["/a.css"]}],"handle":[{"handler":"push"}]})"},
      {"push * /a.css {\n  HEAD /b\n  GET /c\n  /d\n}",
       route + R"(,"resources":[{"target":"/a.css"},{"method":"HEAD","target":"/b"},{"method":"GET","target":"/c"},{"target":"/d"}]}]})"},
      {"push * /a", route + R"(,"resources":[{"target":"/a"}]}]})"},
      {"push {\n  headers {\n    +X-A 1\n    -User-Agent\n    X-B: 2\n    X-C a b\n  }\n}",
       route +
           R"(,"headers":{"add":{"X-A":["1"]},"delete":["User-Agent"],"replace":{"X-C":[{"replace":"b","search_regexp":"a"}]},"set":{"X-B":["2"]}}}]})"},
      // More than one resource on the directive line would hide its block.
      {"push * /a /b {\n  /c\n}", err + "wrong argument count or unexpected line ending after '/b', at Voviridod:2"},
      {"push {\n  GET\n}", err + "wrong argument count or unexpected line ending after 'GET', at Voviridod:3"},
      {"push {\n  headers x {\n  }\n}", err + "wrong argument count or unexpected line ending after 'x', at Voviridod:3"},
      {"push {\n  headers {\n    X-A 1 2 3\n  }\n}",
       err + "wrong argument count or unexpected line ending after '3', at Voviridod:4"},
      {"push {\n  headers {\n    ?X-A 1\n  }\n}",
       err + "?X-A: the default header modifier ('?') can only be used on response headers; for conditional "
             "manipulation of request headers, use matchers, at Voviridod:4"},
  };
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ferni::fernihttp::push

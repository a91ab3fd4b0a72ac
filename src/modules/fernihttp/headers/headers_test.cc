#include "modules/fernihttp/headers/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "lib/base/strings.h"
#include "lib/http/serve_content.h"
#include "modules/fernihttp/staticresp/test_util.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::headers {
namespace {

using ::testing::ElementsAre;
using testing::Generation;
using testing::MakeRequest;
using testing::RecordingWriter;

// Every field as "Name: value", names sorted, values in order.
std::string render(const lib::http::Header& h) {
  // Sorting the names makes the expected text independent of the order in which fields were added,
  // while values of one name keep their order, which the tests do check.
  std::vector<std::string_view> keys = h.Keys();
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> lines;
  for (std::string_view k : keys) {
    if (!h.Has(k)) continue;
    for (std::string_view v : h.Values(k)) lines.push_back(std::string(k) + ": " + std::string(v));
  }
  return lib::Join(lines, "\n");
}

// The operation set of the JSON, provisioned (a failure throws).
HeaderOps opsOf(Generation& g, std::string_view json) {
  HeaderOps ops;
  // Failures throw because gtest's fatal assertions work only in functions that return void, and
  // this one returns the set.
  if (lib::Error err = lib::json::StrictUnmarshalJSON(json, ops)) throw std::runtime_error(err.message());
  // Only Provision runs here, not validate, so a case that gives both search and search_regexp
  // would not be refused.
  if (lib::Error err = ops.Provision(g.ctx())) throw std::runtime_error(err.message());
  return ops;
}

// Runs each operation set on a small header and compares the whole result, so a field that was
// wrongly kept, lost or reordered among its values shows up too.
TEST(HeaderOps, ApplyTo) {
  struct Case {
    std::string name;
    lib::http::Header before;
    std::string ops;
    std::string after;
  };
  // Two expectations need a closer look. In "[$1|${n}|$1x]" the last reference reads as a group
  // named "1x", which doesn't exist and gives nothing, so "v12" becomes "[12|12|]". In the
  // empty-search case "é" is two bytes but one character, so "aé" gets three dots, not four.
  const Case cases[] = {
      {"set fields differing in case merge in sorted order", {}, R"({"set":{"x-a":["1"],"X-A":["2"]}})",
       "X-A: 2,1"},
      {"set replaces and joins", {{"X-List", "old"}, {"X-List", "older"}}, R"({"set":{"X-List":["a","b"]}})",
       "X-List: a,b"},
      {"set cookies keep a line each",
       {{"Set-Cookie", "old=0"}},
       R"({"set":{"Set-Cookie":["a=1","b=2"]}})",
       "Set-Cookie: a=1\nSet-Cookie: b=2"},
      {"set lower-case cookie name is canonical after provisioning",
       {},
       R"({"set":{"set-cookie":["a=1","b=2"]}})",
       "Set-Cookie: a=1\nSet-Cookie: b=2"},
      {"set with no values gives one empty value", {{"X-A", "1"}}, R"({"set":{"X-A":[]}})", "X-A: "},
      {"add appends", {{"X-A", "1"}}, R"({"add":{"x-a":["2","{v}"]}})", "X-A: 1\nX-A: 2\nX-A: val"},
      {"delete all then add", {{"Via", "1"}, {"Server", "s"}}, R"({"delete":["*"],"add":{"X-A":["1"]}})", "X-A: 1"},
      {"delete all then set", {{"Via", "1"}}, R"({"delete":["*"],"set":{"X-A":["1"]}})", "X-A: 1"},
      {"delete prefix",
       {{"X-Forwarded-For", "a"}, {"X-Real-Ip", "b"}, {"Via", "c"}},
       R"({"delete":["x-*"]})",
       "Via: c"},
      {"delete suffix", {{"X-Request-Id", "a"}, {"Via", "c"}}, R"({"delete":["*-id"]})", "Via: c"},
      {"delete substring",
       {{"X-Forwarded-For", "a"}, {"Forwarded", "b"}, {"Via", "c"}},
       R"({"delete":["*forward*"]})",
       "Via: c"},
      {"delete two stars removes all", {{"Via", "c"}, {"X-A", "1"}}, R"({"delete":["**"]})", ""},
      {"delete ignores case", {{"Content-Type", "a"}, {"Via", "c"}}, R"({"delete":["content-TYPE"]})", "Via: c"},
      {"delete after set and add", {{"Via", "c"}}, R"({"add":{"X-A":["1"]},"delete":["X-A"]})", "Via: c"},
      {"delete name from a placeholder", {{"X-Val", "c"}, {"Via", "v"}}, R"({"delete":["x-{v}"]})", "Via: v"},
      {"replace in every field",
       {{"Location", "http://a/"}, {"Link", "<http://b>, <http://c>"}},
       R"({"replace":{"*":[{"search":"http:","replace":"https:"}]}})",
       "Link: <https://b>, <https://c>\nLocation: https://a/"},
      {"replace only the named field",
       {{"Location", "http://a/"}, {"Link", "http://b"}},
       R"({"replace":{"location":[{"search":"http:","replace":"https:"}]}})",
       "Link: http://b\nLocation: https://a/"},
      {"replace by expression with groups",
       {{"X-A", "v12-v3"}},
       R"-({"replace":{"X-A":[{"search_regexp":"v(?P<n>\\d+)","replace":"[$1|${n}|$1x]"}]}})-",
       "X-A: [12|12|]-[3|3|]"},
      {"replacements apply in order",
       {{"X-A", "a"}},
       R"({"replace":{"X-A":[{"search":"a","replace":"b"},{"search":"b","replace":"c"}]}})",
       "X-A: c"},
      {"replace with placeholders in texts",
       {{"X-A", "val-1"}},
       R"-({"replace":{"X-A":[{"search_regexp":"{v}-(\\d)","replace":"{v}={v}$1"}]}})-",
       "X-A: val=val1"},
      {"expression invalid after replacement changes nothing",
       {{"X-A", "a(b"}},
       R"({"replace":{"X-A":[{"search_regexp":"{bad}","replace":"x"}]}})",
       "X-A: a(b"},
      {"empty search inserts around every character",
       {{"X-A", "aé"}},
       R"({"replace":{"X-A":[{"replace":"."}]}})",
       "X-A: .a.é."},
      {"set name from a placeholder is made canonical", {}, R"({"set":{"x-{v}":["1"]}})", "X-Val: 1"},
      {"unknown placeholder in a set name stays as written",
       {},
       R"({"set":{"{no.such}":["1"]}})",
       "{no.such}: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case provisions its own set in a fresh generation, so nothing carries over from one
    // case to the next.
    Generation g;
    HeaderOps ops = opsOf(g, c.ops);
    Replacer repl(kEmptyReplacer);
    // "x-{v}" expands to "x-val", which matches the field X-Val once made canonical.
    repl.Set("v", PlaceholderValue("val"));
    // An unclosed group: the expression "{bad}" passes provisioning as a placeholder, becomes "a("
    // in ApplyTo and fails to compile there, which must leave the value "a(b" unchanged.
    repl.Set("bad", PlaceholderValue("a("));
    // ApplyTo edits in place and the cases are const, so it works on a copy.
    lib::http::Header h = c.before;
    ops.ApplyTo(h, repl);
    EXPECT_EQ(render(h), c.after);
  }
}

// Covers the two kinds of configuration error: an expression that doesn't compile, found by
// Provision, and a search given in both forms, found by validate.
TEST(HeaderOps, ProvisionAndValidateErrors) {
  Generation g;
  HeaderOps bad;
  // The first expression is valid, so the message must name index 1; positions count from 0 within
  // the field. Errors convert to true, hence ASSERT_FALSE for success.
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(
      R"({"replace":{"X-B":[{"search_regexp":"ok"},{"search_regexp":"a(b"}]}})", bad));
  EXPECT_EQ(bad.Provision(g.ctx()).message(),
            "replacement 1 for header field 'X-B': error parsing regexp: missing closing ): `a(b`");
  // Placeholders defer compiling to each use.
  HeaderOps later;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"({"replace":{"X-B":[{"search_regexp":"a({x}"}]}})", later));
  // "a({x}" has an unclosed group as well, but its placeholder puts off compiling, so provisioning
  // has nothing to report.
  EXPECT_FALSE(later.Provision(g.ctx()));

  HeaderOps both;
  ASSERT_FALSE(
      lib::json::StrictUnmarshalJSON(R"({"replace":{"x-b":[{"search":"a","search_regexp":"b"}]}})", both));
  // The set was not provisioned, and the message names the field as it was written, "x-b", not in
  // canonical form.
  EXPECT_EQ(both.validate().message(),
            "cannot specify both a substring search and a regular expression search for field 'x-b'");

  // Through the module: both parts are checked.
  Result<ModuleInfo> info = GetModule("http.handlers.headers");
  ASSERT_TRUE(info.ok());
  std::shared_ptr<Module> m = info->New();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"response":{"replace":{"X":[{"search":"a","search_regexp":"b"}]}}})",
                                   *info->type, info->record(m.get())));
  // The response part reaches validate through its optional operation set, a separate path from
  // the request part.
  EXPECT_EQ(dynamic_cast<Validator&>(*m).Validate().message(),
            "cannot specify both a substring search and a regular expression search for field 'X'");
  // The request part is provisioned first, so its bad expression is what gets reported, whatever
  // the response part holds from the step before.
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"request":{"replace":{"X":[{"search_regexp":"("}]}}})", *info->type,
                                   info->record(m.get())));
  // Only the start is compared; the rest of the message is the regular expression library's own
  // text.
  EXPECT_THAT(dynamic_cast<Provisioner&>(*m).Provision(g.ctx()).message(),
              ::testing::StartsWith("replacement 0 for header field 'X': "));
}

// Reads each form into a new module and writes it out again, to show that the response's operation
// keys share a level with require and deferred and survive the round trip.
TEST(HeadersHandler, JSONForm) {
  Result<ModuleInfo> info = GetModule("http.handlers.headers");
  ASSERT_TRUE(info.ok());
  struct Case {
    std::string in;
    std::string out;  // "" when the same
    bool response_ops;
  };
  // The response form must keep null and [] apart inside the requirement's headers. With
  // "delete":[] an operation set exists but holds nothing, so it is written back as an empty
  // object while response_ops is still true.
  const Case cases[] = {
      {R"({"request":{"add":{"X-A":["1"]},"set":{"X-B":["2"]},"delete":["X-C"],"replace":{"X-D":[{"search":"a","replace":"b"}]}}})",
       "", false},
      {R"({"response":{"set":{"X-A":["1"]},"require":{"status_code":[2],"headers":{"X-A":null}},"deferred":true}})",
       "", true},
      {R"({"response":{"require":{"headers":{"X-A":[]}}}})", "", false},
      {R"({"response":{"deferred":true}})", "", false},
      {R"({"response":{"delete":[]}})", R"({"response":{}})", true},
      {R"({})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::shared_ptr<Module> m = info->New();
    ASSERT_FALSE(StrictUnmarshalJSON(c.in, *info->type, info->record(m.get())));
    const auto& h = dynamic_cast<const Handler&>(*m);
    EXPECT_EQ(testing::JSONOf(h), c.out.empty() ? c.in : c.out);
    // Tells a response without any operation key, which has no set, from one where a key was
    // given, even if empty.
    EXPECT_EQ(h.response && h.response->ops.has_value(), c.response_ops);
  }
  std::shared_ptr<Module> m = info->New();
  // A misspelt operation key must be refused although the operation keys are merged into the
  // response object rather than nested.
  EXPECT_EQ(StrictUnmarshalJSON(R"({"response":{"sets":{}}})", *info->type, info->record(m.get())).message(),
            R"(json: unknown field "sets")");
}

// Shows that operations on "Host" change the request's host, while a "Host" entry in the header
// itself comes through untouched.
TEST(HeaderOps, ApplyToRequestEditsTheHost) {
  struct Case {
    std::string ops;
    lib::http::Header before;
    std::string host;    // the request's host afterwards
    std::string header;  // the header afterwards
  };
  // The replace case works on "localhost:2019" and so yields "remote:2019", the port staying. With
  // "delete":["*"] both the host and X-A go, yet "Host: kept" returns, because it was put aside
  // before the operations ran.
  const Case cases[] = {
      {R"({"set":{"Host":["example.com"]}})", {}, "example.com", ""},
      {R"({"set":{"host":["{v}.test"]}})", {{"X-A", "1"}}, "val.test", "X-A: 1"},
      {R"({"delete":["Host"]})", {}, "", ""},
      {R"({"add":{"Host":["added"]}})", {}, "added", ""},
      {R"({"replace":{"Host":[{"search":"localhost","replace":"remote"}]}})", {}, "remote:2019", ""},
      // The header's own Host entry is left as it was.
      {R"({"set":{"Host":["example.com"]}})", {{"Host", "kept"}}, "example.com", "Host: kept"},
      {R"({"delete":["*"]})", {{"Host", "kept"}, {"X-A", "1"}}, "", "Host: kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    Generation g;
    HeaderOps ops = opsOf(g, c.ops);
    lib::http::Request r = MakeRequest("GET", "/");
    r.header = c.before;
    // The header and host are set after the request is made, so each case starts from exactly the
    // values listed.
    r.host = "localhost:2019";
    RequestStateHandle st(r);
    // ApplyToRequest looks up the replacer through the request, so the placeholder has to be set
    // in the request's state rather than passed in.
    st->replacer().Set("v", PlaceholderValue("val"));
    ops.ApplyToRequest(r);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(render(r.header), c.header);
    r.extension = nullptr;
  }
}

// A headers handler from JSON, provisioned, in front of next.
struct Chain {
  Generation g;
  std::shared_ptr<Module> module;
  // Points into module, which owns the object; the two must be kept together.
  Handler* handler = nullptr;
  HandlerFunc next;
  HandlerFunc chain;

  // The chain's function captures this, so a Chain must stay where it was built and not be copied
  // or moved. It reads handler only when called, by which time the constructor body has set it.
  Chain(std::string_view json, HandlerFunc::Func next_fn)
      : next(std::move(next_fn)), chain([this](lib::http::ResponseWriter& w, lib::http::Request& r) {
          return handler->ServeHTTP(w, r, next);
        }) {
    Result<ModuleInfo> info = GetModule("http.handlers.headers");
    module = info->New();
    if (lib::Error err = StrictUnmarshalJSON(json, *info->type, info->record(module.get())))
      throw std::runtime_error(err.message());
    handler = dynamic_cast<Handler*>(module.get());
    // Provisioned but not validated: the JSON given to a Chain is expected to be valid.
    if (lib::Error err = handler->Provision(g.ctx())) throw std::runtime_error(err.message());
  }
  std::unique_ptr<testing::Served> serve(lib::http::Request r = MakeRequest("GET", "/")) {
    return testing::Serve(chain, std::move(r));
  }
};

// Taking the status as a parameter puts it in the coroutine's own frame, so it doesn't depend on
// the lifetime of the lambda that passes it.
lib::async::Task<lib::Error> writeStatus(lib::http::ResponseWriter& w, int status) {
  co_return co_await w.WriteHeader(status);
}

// With neither a requirement nor deferred, the fields are in place before the next handler runs:
// it can see X-A and has the last word on X-B.
TEST(HeadersHandler, ResponseOpsAtOnceCanBeOverwrittenLater) {
  Chain c(R"({"response":{"set":{"X-A":["1"],"X-B":["1"]}}})",
          [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
            // Applied already when the next handler runs.
            w.Header().Set("X-B", w.Header().Get("X-A") == "1" ? "seen" : "not seen");
            co_return co_await w.WriteHeader(204);
          });
  auto s = c.serve();
  EXPECT_EQ(s->w.status, 204);
  EXPECT_EQ(render(s->w.header), "X-A: 1\nX-B: seen");
}

TEST(HeadersHandler, DeferredOpsHonourTheRequirement) {
  for (int status : {204, 404}) {
    // The requirement [2] stands for the whole 2xx class, so 204 gets the field and 404 doesn't.
    Chain c(R"({"response":{"set":{"X-A":["1"]},"require":{"status_code":[2]},"deferred":true}})",
            [status](lib::http::ResponseWriter& w, lib::http::Request&) { return writeStatus(w, status); });
    auto s = c.serve();
    EXPECT_EQ(s->w.status, status);
    EXPECT_EQ(s->w.header.Get("X-A"), status == 204 ? "1" : "") << status;
  }
  // The requirement sees the header the handler left: a default only when
  // the field is missing.
  for (std::string_view preset : {"", "mine"}) {
    // No deferred key here: the requirement alone makes the operations wait. Null asks for the
    // field to be absent, so "max-age=1" is set only if the next handler gave no Cache-Control.
    Chain c(R"({"response":{"set":{"Cache-Control":["max-age=1"]},"require":{"headers":{"Cache-Control":null}}}})",
            [preset](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
              if (!preset.empty()) w.Header().Set("Cache-Control", preset);
              co_return co_await w.WriteHeader(200);
            });
    auto s = c.serve();
    EXPECT_EQ(s->w.header.Get("Cache-Control"), preset.empty() ? "max-age=1" : preset);
  }
}

TEST(HeadersHandler, DeferredOpsApplyToInterimAndFinalStatus) {
  // An add is used because it leaves a trace each time it runs, where a set would give the same
  // header after one run or two.
  Chain c(R"({"response":{"add":{"X-A":["1"]},"deferred":true}})",
          [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
            (void)co_await w.WriteHeader(103);
            (void)co_await w.WriteHeader(200);
            // A second final status is not passed on, nor applied again.
            co_return co_await w.WriteHeader(500);
          });
  auto s = c.serve();
  EXPECT_THAT(s->w.interim, ElementsAre(103));
  ASSERT_EQ(s->w.interim_headers.size(), 1u);
  // The interim header is compared on its own: at the 103 the add has run once.
  EXPECT_EQ(render(s->w.interim_headers[0]), "X-A: 1");
  EXPECT_EQ(s->w.status, 200);
  // The 200 runs the add again on the same header, giving two lines. A third would mean that the
  // 500 had applied it too.
  EXPECT_EQ(render(s->w.header), "X-A: 1\nX-A: 1");
}

TEST(HeadersHandler, BodyWithoutStatusAppliesOnceWith200) {
  // The requirement of exactly 200 is met by the status that the first Write implies, and the add
  // would show a second line if the second Write applied the operations again.
  Chain c(R"({"response":{"add":{"X-A":["{http.request.method}"]},"require":{"status_code":[200]}}})",
          [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
            (void)co_await w.Write(std::string_view("ab"));
            co_return co_await w.Write(std::string_view("cd"));
          });
  auto s = c.serve();
  EXPECT_EQ(s->w.status, 200);
  EXPECT_EQ(s->w.body, "abcd");
  // GET comes from the request being served, so the wrapper expands placeholders with that
  // request's replacer.
  EXPECT_EQ(render(s->w.header), "X-A: GET");
}

TEST(HeadersHandler, BodyPassesWithoutWaitingOnlyOnceTheOperationsApplied) {
  testing::NowWriter nw;
  Generation g;
  Replacer repl;
  HeaderOps ops = opsOf(g, R"({"set":{"X-A":["1"]}})");
  // A null requirement matches every status. The wrapper only refers to repl and ops, so both are
  // declared before it and outlive it.
  responseWriterWrapper w(nw, repl, nullptr, &ops);
  const std::string held = "held";
  lib::http::FdSection early(-1, 0, 4, held);
  // An empty optional means "not now", as opposed to an error. The check on Remaining then shows
  // that the refused call took nothing from the source.
  EXPECT_FALSE(w.ReadFromNow(early));
  EXPECT_EQ(early.Remaining(), 4);
  EXPECT_FALSE(w.WriteNow(std::span<const char>(held.data(), held.size())));
  // Writing the status applies the operations, and from here on both direct paths are open.
  ASSERT_FALSE(testing::Run(w.WriteHeader(200)));
  EXPECT_EQ(nw.header.Get("X-A"), "1");
  lib::http::FdSection later(-1, 0, 4, held);
  std::optional<lib::Result<int64_t>> n = w.ReadFromNow(later);
  ASSERT_TRUE(n && n->ok());
  std::optional<lib::Error> err = w.WriteNow(std::span<const char>(held.data(), held.size()));
  // Two layers: the optional must hold a value, and the error inside it must be none.
  ASSERT_TRUE(err && !*err);
  // One "held" comes from ReadFromNow and one from WriteNow; the two calls refused earlier must
  // have left no bytes.
  EXPECT_EQ(nw.body, "heldheld");
}

TEST(HeadersHandler, RequestOpsReachTheNextHandlerAndItsErrorComesBack) {
  // Host and header are recorded inside the next handler, since what matters is the request as
  // that handler receives it.
  std::string seen_host, seen_header;
  Chain c(R"({"request":{"set":{"Host":["example.com"],"X-A":["{http.request.method}"]}}})",
          [&](lib::http::ResponseWriter&, lib::http::Request& r) -> lib::async::Task<lib::Error> {
            seen_host = r.host;
            seen_header = render(r.header);
            co_return lib::Error("from next");
          });
  auto s = c.serve();
  EXPECT_EQ(s->err.message(), "from next");
  EXPECT_EQ(seen_host, "example.com");
  // "Host" is missing here although the set named it: its value went to the request's host, and
  // the temporary header entry was removed again.
  EXPECT_EQ(seen_header, "X-A: GET");
}

// The answer decides whether an expression is compiled once at provisioning or on each use, so the
// edge forms matter.
TEST(ContainsPlaceholders, Forms) {
  EXPECT_TRUE(containsPlaceholders("a{b}c"));
  // The first "{" is at 0 and the first "}" at 3, so they are not adjacent and the text counts.
  EXPECT_TRUE(containsPlaceholders("{{b}"));
  EXPECT_FALSE(containsPlaceholders("a{}b"));
  EXPECT_FALSE(containsPlaceholders("a{b"));
  // The search for "}" starts at the "{", so one that comes earlier doesn't close it.
  EXPECT_FALSE(containsPlaceholders("a}b{"));
  EXPECT_FALSE(containsPlaceholders("plain"));
  // A quantifier reads as a placeholder: such expressions compile per use.
  EXPECT_TRUE(containsPlaceholders("x{1,3}"));
}

}  // namespace
}  // namespace ferni::fernihttp::headers

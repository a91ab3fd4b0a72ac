/*
 * Runs log_append inside real route chains and compares the extra log fields each request ends
 * with, in order. serve builds the routes from handler JSON, sends one request through them and
 * turns each field into text with render, so that key, type and value are checked together. The
 * last test calls the directive parser directly and compares its JSON or its error.
 */
#include "modules/fernihttp/logging/log_append.h"

#include <gtest/gtest.h>

#include "lib/log/field.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::logging {
namespace {

using testing::Generation;
using testing::MakeRequest;
using testing::ServeRoutes;

struct Logged {
  std::vector<std::string> fields;  // "key=kind:text"
  std::unique_ptr<testing::Served> served;
};

// The letter before the colon records the field's type, so the integer 7 ("i:7") cannot pass for
// the string "7" ("s:7"). Other kinds show just their number, as in the null field of an unknown
// placeholder.
std::string render(const lib::log::Field& f) {
  std::string text;
  switch (f.kind()) {
    case lib::log::FieldKind::kString:
      text = "s:" + std::string(f.stringValue());
      break;
    case lib::log::FieldKind::kInt64:
      text = "i:" + std::to_string(f.int64Value());
      break;
    default:
      text = "k" + std::to_string(static_cast<int>(f.kind()));
  }
  return std::string(f.key()) + "=" + text;
}

// Serves r through routes of json (handle list) and lists the extra log
// fields the request ended with.
Logged serve(std::string_view handlers, lib::http::Request r) {
  Generation g;
  RouteList routes = g.Routes(R"([{"handle":[)" + std::string(handlers) + "]}]");
  Logged out;
  // The callback turns the fields into strings while it has the request, so the result does not
  // depend on the request state afterwards.
  out.served = ServeRoutes(routes, std::move(r), nullptr, [&](lib::http::Request& req) {
    for (const lib::log::Field& f : StateOf(req)->extra_log_fields().fields()) out.fields.push_back(render(f));
  });
  return out;
}

// Covers each way a value is resolved: variables with their types, fixed text, a placeholder, text
// with two placeholders and an unknown placeholder. The key "var" is used twice, and both fields
// are kept.
TEST(LogAppend, Values) {
  Logged l = serve(R"({"handler":"vars","n":7,"t":"text"},
      {"handler":"log_append","key":"var","value":"n"},
      {"handler":"log_append","key":"tvar","value":"t"},
      {"handler":"log_append","key":"novar","value":"zzz"},
      {"handler":"log_append","key":"path","value":"{http.request.uri.path}"},
      {"handler":"log_append","key":"two","value":"{a}{b}"},
      {"handler":"log_append","key":"unknown","value":"{no.such}"},
      {"handler":"log_append","key":"var","value":"again"},
      {"handler":"static_response","body":"ok"})",
                   MakeRequest("GET", "/p/q"));
  ASSERT_FALSE(l.served->err);
  // Fields are added after the next handler, so the innermost comes first.
  const std::vector<std::string> want = {"var=s:again", "unknown=k" + std::to_string(int(lib::log::FieldKind::kReflected)),
                                         "two=s:{a}{b}", "path=s:/p/q", "novar=s:zzz", "tvar=s:text", "var=i:7"};
  EXPECT_EQ(l.fields, want);
}

// Two recorders are nested here: the inner one writes its held response into the outer one, so
// both see "hello" and the client still gets it once, with its 201. The order shows the timing:
// the fixed early field is added on the way in, then the inner body field, then the outer one,
// whose early flag changes nothing.
TEST(LogAppend, ResponseBody) {
  Logged l = serve(R"({"handler":"log_append","key":"resp","value":"{http.response.body}","early":true},
      {"handler":"log_append","key":"b64","value":"{http.response.body_base64}"},
      {"handler":"log_append","key":"<early","value":"fixed","early":true},
      {"handler":"static_response","body":"hello","status_code":201})",
                   MakeRequest("GET", "/"));
  ASSERT_FALSE(l.served->err);
  EXPECT_EQ(l.served->w.status, 201);
  EXPECT_EQ(l.served->w.body, "hello");
  // The "<" stays in the key because it is stripped by the directive parser, not by JSON decoding.
  const std::vector<std::string> want = {"<early=s:fixed", "b64=s:aGVsbG8=", "resp=s:hello"};
  EXPECT_EQ(l.fields, want);

  // Nothing written: an empty field and a 200.
  Logged empty = serve(R"({"handler":"log_append","key":"resp","value":"{http.response.body}"})",
                       MakeRequest("GET", "/"));
  EXPECT_EQ(empty.served->w.status, 200);
  EXPECT_EQ(empty.fields, std::vector<std::string>{"resp=s:"});
}

// The static response expands the same body placeholder later, so "payload!" proves that capturing
// the body for the log did not use it up.
TEST(LogAppend, RequestBodyIsCapturedBeforeTheNextHandlerReadsIt) {
  Logged l = serve(R"({"handler":"log_append","key":"req","value":"{http.request.body}"},
      {"handler":"static_response","body":"{http.request.body}!"})",
                   MakeRequest("POST", "/", "payload"));
  ASSERT_FALSE(l.served->err);
  EXPECT_EQ(l.served->w.body, "payload!");
  EXPECT_EQ(l.fields, std::vector<std::string>{"req=s:payload"});
}

TEST(LogAppend, Voviridod) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"log_append <id {http.request.uuid}", R"({"key":"id","value":"{http.request.uuid}","early":true})"},
      {"log_append < x", R"({"key":"\u003c","value":"x"})"},
      {"log_append k", "wrong argument count"},
  };
  for (const Case& c : cases) {
    LogAppend h;
    auto d = testing::Tokens(c.text);
    lib::Error err = h.UnmarshalVoviridod(d);
    // Errors are compared by their opening words, cut to the length of want, since more may
    // follow; successful parses must match in full.
    EXPECT_EQ(err ? err.message().substr(0, c.want.size()) : testing::JSONOf(h), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::logging

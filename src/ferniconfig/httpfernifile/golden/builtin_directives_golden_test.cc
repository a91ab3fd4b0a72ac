// Golden tables of the built-in directives: the lines of a site block in,
// the values they produce (or the error) out.
#include <gtest/gtest.h>

#include "ferni/modules.h"
#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Feeds short site-block bodies to runSite and compares the printed outcome, character for
// character, with the expected text. runSite wraps the body in a site block, reads the matcher
// definitions first, then calls the registered directive functions in written order and prints
// their values, the state they left and the warnings, or just the error. Rows do not affect each
// other, because siteValues builds its matchers, counter and state anew on each call. The last
// test skips the tables: it looks directives up by name and checks that registering one twice ends
// the process.
struct Case {
  // Line numbers in expected errors are one higher than in the body, because siteValues puts
  // "example.com {" in front of it. In "bind {\n protocols\n}" the protocols line is the second of
  // the body and is reported as Voviridod:3.
  std::string_view body;
  // Holds the full output, with lines joined by a newline and none at the end: the values first,
  // then "root=", "invoked=" and warnings. An error replaces all of it, so values made before the
  // failing directive do not show.
  std::string_view want;
};

// A plain array converts to the span together with its length, so a table can grow without a count
// to update.
void runTable(std::span<const Case> cases) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all the rows that differ; the
  // streamed body tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

TEST(BuiltinDirectives, BindRootFsVars) {
  // Order and type both count in these texts. A second protocols line replaces the first, so h1
  // followed by "h2 h3" leaves [h2 h3]. vars prints its keys sorted, not as written, and turns
  // unquoted 1, 2.5 and true into JSON numbers and a boolean.
  const Case cases[] = {
      {"bind", "bind addresses=[] protocols=[]"},
      {"bind @a b", "bind addresses=[@a b] protocols=[]"},
      {"bind 127.0.0.1 unix//run/s.sock {\n protocols h1\n protocols h2 h3\n}",
       "bind addresses=[127.0.0.1 unix//run/s.sock] protocols=[h2 h3]"},
      {"bind {\n protocols\n}",
       "error: parsing fernifile tokens for 'bind': protocols requires one or more arguments, at Voviridod:3"},
      {"bind {\n listen :80\n}", "error: parsing fernifile tokens for 'bind': unknown subdirective: listen, at Voviridod:3"},

      {"root /srv", "route {\"handle\":[{\"handler\":\"vars\",\"root\":\"/srv\"}]}\nroot=/srv"},
      {"root * /srv", "route {\"handle\":[{\"handler\":\"vars\",\"root\":\"/srv\"}]}\nroot=/srv"},
      {"root /api/* /srv", R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"vars","root":"/srv"}]})"},
      {"root a b", "route {\"handle\":[{\"handler\":\"vars\",\"root\":\"a\"}]}\nroot=a"},
      {"root", "error: parsing fernifile tokens for 'root': too few arguments; must have at least a root path, at "
               "Voviridod:2"},
      {"root /a b c", "error: parsing fernifile tokens for 'root': too many arguments; should only be a matcher and "
                      "a path, at Voviridod:2"},
      {"@m method GET\nroot @m /srv", R"(route {"match":[{"method":["GET"]}],"handle":[{"handler":"vars","root":"/srv"}]})"},
      {"root @nope /srv",
       "error: parsing fernifile tokens for 'root': unrecognized matcher name: @nope, at Voviridod:2"},

      {"fs assets", R"(route {"handle":[{"fs":"assets","handler":"vars"}]})"},
      {"fs /static/* assets", R"(route {"match":[{"path":["/static/*"]}],"handle":[{"fs":"assets","handler":"vars"}]})"},
      {"fs", "error: parsing fernifile tokens for 'fs': wrong argument count or unexpected line ending after 'fs', "
             "at Voviridod:2"},
      {"fs a b", "error: parsing fernifile tokens for 'fs': wrong argument count or unexpected line ending after "
                 "'b', at Voviridod:2"},

      {"vars /a n 1", R"(route {"match":[{"path":["/a"]}],"handle":[{"handler":"vars","n":1}]})"},
      {"vars {\n s \"text\"\n f 2.5\n b true\n}", R"(route {"handle":[{"b":true,"f":2.5,"handler":"vars","s":"text"}]})"},
      {"vars a", "error: parsing fernifile tokens for 'vars': wrong argument count or unexpected line ending after "
                 "'a', at Voviridod:2"},

      {"tls internal", "error: parsing fernifile tokens for 'tls': the tls directive is not available in this build "
                       "yet, at Voviridod:2"},
  };
  runTable(cases);
}

// redir needs the "*" in most rows because a first argument starting with "/" is read as a
// matcher: "redir /new" then has no target left and fails. Without a code the status is 302;
// permanent gives 301 and temporary 302. Numbers must be 3xx or 401, so 200 is refused, while a
// placeholder such as {vars.code} is kept as a JSON string. The html form answers 200 with a page
// and sets no Location header.
TEST(BuiltinDirectives, Responses) {
  const Case cases[] = {
      {"redir /new",
       "error: parsing fernifile tokens for 'redir': wrong argument count or unexpected line ending after 'redir', "
       "at Voviridod:2"},
      {"redir * /new",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["/new"]},"status_code":302}]})"},
      {"redir /old /new permanent",
       R"(route {"match":[{"path":["/old"]}],"handle":[{"handler":"static_response","headers":{"Location":["/new"]},"status_code":301}]})"},
      {"redir * /new temporary",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["/new"]},"status_code":302}]})"},
      {"redir * https://{host}{uri} 308 ignored",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["https://{host}{uri}"]},"status_code":308}]})"},
      {"redir * /new {vars.code}",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["/new"]},"status_code":"{vars.code}"}]})"},
      {"redir * /login 401",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["/login"]},"status_code":401}]})"},
      {"redir * /new 200",
       "error: parsing fernifile tokens for 'redir': Redir code not in the 3xx range or 401: '200', at Voviridod:2"},
      {"redir * /new abc",
       "error: parsing fernifile tokens for 'redir': Not a supported redir code type or not valid integer: 'abc', at "
       "Voviridod:2"},
      {"redir * \"/a?b=1&c=\\\"x\\\"\" html",
       R"(route {"handle":[{"body":"\u003c!DOCTYPE html\u003e\n\u003chtml\u003e\n\t\u003chead\u003e\n\t\t\u003ctitle\u003eRedirecting...\u003c/title\u003e\n\t\t\u003cscript\u003ewindow.location.replace(\"/a?b=1\u0026amp;c=\u0026#34;x\u0026#34;\");\u003c/script\u003e\n\t\t\u003cmeta http-equiv=\"refresh\" content=\"0; URL='/a?b=1\u0026amp;c=\u0026#34;x\u0026#34;'\"\u003e\n\t\u003c/head\u003e\n\t\u003cbody\u003eRedirecting to \u003ca href=\"/a?b=1\u0026amp;c=\u0026#34;x\u0026#34;\"\u003e/a?b=1\u0026amp;c=\u0026#34;x\u0026#34;\u003c/a\u003e...\u003c/body\u003e\n\u003c/html\u003e\n","handler":"static_response","headers":{"Content-Type":["text/html; charset=utf-8"]},"status_code":200}]})"},

      {"respond \"hello\" 201", R"(route {"handle":[{"body":"hello","handler":"static_response","status_code":201}]})"},
      {"respond /health 200", R"(route {"match":[{"path":["/health"]}],"handle":[{"handler":"static_response","status_code":200}]})"},
      {"@get method GET\nrespond @get 202 {\n body \"x\"\n close\n}",
       R"(route {"match":[{"method":["GET"]}],"handle":[{"body":"x","close":true,"handler":"static_response","status_code":202}]})"},
      {"respond @missing hi", "error: parsing fernifile tokens for 'respond': unrecognized matcher name: @missing, at "
                              "Voviridod:2"},
      {"respond 200 {\n nope\n}", "error: parsing fernifile tokens for 'respond': unrecognized subdirective 'nope', at "
                              "Voviridod:3"},

      {"abort", R"(route {"handle":[{"abort":true,"handler":"static_response"}]})"},
      {"abort /private/*", R"(route {"match":[{"path":["/private/*"]}],"handle":[{"abort":true,"handler":"static_response"}]})"},
      {"abort now", "error: parsing fernifile tokens for 'abort': wrong argument count or unexpected line ending "
                    "after 'now', at Voviridod:2"},
      {"abort {\n}", "error: parsing fernifile tokens for 'abort': unexpected token '{', expecting argument, at "
                     "Voviridod:2"},

      {"error 500", R"(route {"handle":[{"handler":"error","status_code":500}]})"},
      {"error /x \"boom\" 503", R"(route {"match":[{"path":["/x"]}],"handle":[{"error":"boom","handler":"error","status_code":503}]})"},
      {"error 404 {\n message \"gone\"\n}", R"(route {"handle":[{"error":"gone","handler":"error","status_code":404}]})"},
  };
  // A lone number is taken as the status by respond and error, so "respond /health 200" yields no
  // body.
  runTable(cases);
}

TEST(BuiltinDirectives, Routing) {
  // Group names depend on how many groups were taken earlier in the same row, since one Counter
  // serves the whole body; a change in when groups are taken shows up here as a different number.
  // Key order differs by level: the outer route prints match before handle, the routes nested in a
  // handler print handle before match. Names used by invoke form a set that nested blocks also add
  // to, so invoking b twice inside route lists it once in "invoked=[api b]".
  const Case cases[] = {
      // route keeps the written order; handle sorts by the directive order.
      {"route /api/* {\n respond /b b\n redir * /x\n}",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"b","handler":"static_response"}],"match":[{"path":["/b"]}]},{"handle":[{"handler":"static_response","headers":{"Location":["/x"]},"status_code":302}]}]}]})"},
      {"handle /api/* {\n respond /b b\n redir * /x\n}",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","headers":{"Location":["/x"]},"status_code":302}]},{"handle":[{"body":"b","handler":"static_response"}],"match":[{"path":["/b"]}]}]}]})"},
      // Neighbours with the same matchers share one route.
      {"handle {\n respond a\n vars x 1\n}",
       R"(route {"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"vars","x":1},{"body":"a","handler":"static_response"}]}]}]})"},
      // Nested handles: the inner blocks each take a rewrite group, the
      // outer one groups its two handles.
      {"handle {\n handle /a {\n  respond a\n }\n handle {\n  respond b\n }\n}",
       R"(route {"handle":[{"handler":"subroute","routes":[{"group":"group2","handle":[{"handler":"subroute","routes":[{"handle":[{"body":"a","handler":"static_response"}]}]}],"match":[{"path":["/a"]}]},{"group":"group2","handle":[{"handler":"subroute","routes":[{"handle":[{"body":"b","handler":"static_response"}]}]}]}]}]})"},
      {"route {\n bind 127.0.0.1\n}",
       "error: parsing fernifile tokens for 'route': bind directive returned something other than an HTTP route or "
       "subroute: httpfernifile.addressesWithProtocols{addresses:[127.0.0.1], protocols:[]} (only handler "
       "directives can be used in routes), at Voviridod:4"},
      {"route {\n handle_errors {\n  respond x\n }\n}",
       "error: parsing fernifile tokens for 'route': handle_errors directive returned something other than an HTTP "
       "route or subroute: "
       R"(&httpfernifile.Subroute{"routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"x","handler":"static_response"}]}]}]}]})"
       " (only handler directives can be used in routes), at Voviridod:6"},
      // route accepts directives that have no place in the order.
      {"route {\n my_own_thing\n}",
       "error: parsing fernifile tokens for 'route': unrecognized directive: my_own_thing - are you sure your "
       "Voviridod structure (nesting and braces) is correct?, at Voviridod:4"},
      {"handle {\n bind 127.0.0.1\n}",
       "error: parsing fernifile tokens for 'handle': directive 'bind' is not an ordered HTTP handler, so it cannot "
       "be used here - try placing within a route block or using the order global option"},
      {"handle extra {\n respond a\n}",
       "error: parsing fernifile tokens for 'handle': wrong argument count or unexpected line ending after 'extra', "
       "at Voviridod:2"},
      {"handle {\n respond 200 {\n  nope\n }\n}",
       "error: parsing fernifile tokens for 'handle': parsing fernifile tokens for 'respond': unrecognized "
       "subdirective 'nope', at Voviridod:4, at Voviridod:6"},

      // Matchers defined in a block are seen inside it, not outside.
      {"@outer method GET\nhandle {\n @inner path /i\n respond @outer o\n handle {\n  respond @inner i\n }\n}",
       R"(route {"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"i","handler":"static_response"}],"match":[{"path":["/i"]}]}]}]},{"handle":[{"body":"o","handler":"static_response"}],"match":[{"method":["GET"]}]}]}]})"},
      {"handle {\n @inner path /i\n}\nrespond @inner o",
       "error: parsing fernifile tokens for 'respond': unrecognized matcher name: @inner, at Voviridod:5"},
      {"handle /a {\n @m path /m\n}\nhandle /b {\n respond @m x\n}",
       "error: parsing fernifile tokens for 'handle': parsing fernifile tokens for 'respond': unrecognized matcher "
       "name: @m, at Voviridod:6, at Voviridod:7"},
      {"handle {\n @m path /a\n @m path /b\n}",
       "error: parsing fernifile tokens for 'handle': matcher is defined more than once: @m"},

      {"handle_errors {\n respond \"oops\"\n}",
       R"(error_route {"routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"oops","handler":"static_response"}]}]}]}]})"},
      {"handle_errors 4x4 {\n respond x\n}",
       "error: parsing fernifile tokens for 'handle_errors': bad status value '4x4': strconv.ParseInt: parsing "
       "\"4x4\": invalid syntax, at Voviridod:2"},
      {"handle_errors 40 {\n respond x\n}",
       "error: parsing fernifile tokens for 'handle_errors': bad status value '40', at Voviridod:2"},
      {"handle_errors {\n tls internal\n}",
       "error: parsing fernifile tokens for 'handle_errors': parsing fernifile tokens for 'tls': the tls directive is "
       "not available in this build yet, at Voviridod:3, at Voviridod:4"},

      {"invoke shared", "route {\"handle\":[{\"handler\":\"invoke\",\"name\":\"shared\"}]}\ninvoked=[shared]"},
      {"invoke /api/* api\nroute {\n invoke b\n invoke b\n}",
       "route {\"match\":[{\"path\":[\"/api/*\"]}],\"handle\":[{\"handler\":\"invoke\",\"name\":\"api\"}]}\n"
       "route {\"handle\":[{\"handler\":\"subroute\",\"routes\":[{\"handle\":[{\"handler\":\"invoke\",\"name\":\"b\"},"
       "{\"handler\":\"invoke\",\"name\":\"b\"}]}]}]}\ninvoked=[api b]"},
      {"invoke", "error: parsing fernifile tokens for 'invoke': wrong argument count or unexpected line ending after "
                 "'invoke', at Voviridod:2"},
      {"invoke a b", "error: parsing fernifile tokens for 'invoke': wrong argument count or unexpected line ending "
                     "after 'b', at Voviridod:2"},
      {"invoke a {\n}", "error: parsing fernifile tokens for 'invoke': unexpected token '{', expecting argument, at "
                        "Voviridod:2"},
  };
  runTable(cases);
}

// Status codes become one expression matcher.
TEST(BuiltinDirectives, HandleErrorsWithStatusCodes) {
  EXPECT_EQ(runSite("handle_errors 404 5xx 410 {\n respond \"oops\"\n}"),
            R"(error_route {"routes":[{"match":[{"expression":"{http.error.status_code} \u003e= 500 \u0026\u0026 )"
            R"({http.error.status_code} \u003c= 599 || {http.error.status_code} in [404, 410]"}],)"
            R"("handle":[{"handler":"subroute","routes":[{"handle":[{"body":"oops","handler":"static_response"}]}]}]}]})");
}

// Guards the lookup that the tables rely on: siteValues reports "unrecognized directive" when
// GetDirective returns null.
TEST(BuiltinDirectives, AreRegistered) {
  for (std::string_view name : {"bind", "tls", "fs", "root", "vars", "redir", "respond", "abort", "error", "route",
                                "handle", "handle_errors", "invoke"}) {
    EXPECT_NE(GetDirective(name), nullptr) << name;
  }
  // In this style the child process starts the test binary again and runs this test up to the
  // death statement, instead of going on from a plain fork, which matters if other threads are
  // running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The explicit return type is needed for the vector to be returned as a Result; the deduced type
  // would be the bare vector. The body does not matter, as registration is expected to fail before
  // any call.
  auto parse = [](Helper&) -> Result<std::vector<ConfigValue>> { return std::vector<ConfigValue>{}; };
  // The call runs in a child process, so the registry of this process is unchanged. The child must
  // end with a failure and its stderr must match the text. The name has to be one that is already
  // registered, which the loop above has checked for respond.
  EXPECT_DEATH(RegisterDirective("respond", parse), "directive respond already registered");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden

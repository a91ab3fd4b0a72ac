// Golden table of the forward_auth directive: the lines of a site block in,
// the route it produces (or the error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// The handler's fixed parts around the good answers' routes.
std::string route(std::string_view match, std::string_view upstreams, std::string_view copyRoutes,
                  std::string_view extra = "", std::string_view extraSet = "") {
  // Built as text from left to right, so the pieces must come in the order the serializer writes
  // the keys and each caller's fragment must bring the right commas.
  std::string out = "route {";
  // The match fragment is passed without a trailing comma, which is added only when there is one.
  if (!match.empty()) out += std::string(match) + ",";
  // Ends right after the leading vars route that is present even when no header is copied. Each
  // fragment from copy therefore starts with a comma.
  out += R"("handle":[{"handle_response":[{"match":{"status_code":[2]},"routes":[{"handle":[{"handler":"vars"}]})";
  out += copyRoutes;
  // extraSet goes ahead of the two fixed headers and has to end with a comma; its "Uri" key sorts
  // before "X-Forwarded-Method".
  out += R"(]}],"handler":"reverse_proxy","headers":{"request":{"set":{)" + std::string(extraSet) +
         R"("X-Forwarded-Method":["{http.request.method}"],"X-Forwarded-Uri":["{http.request.uri}"]}}},"rewrite":{"method":"GET","uri":"/auth"})";
  // extra starts with a comma and lands between rewrite and upstreams, where the transport key
  // belongs.
  out += extra;
  out += R"(,"upstreams":)" + std::string(upstreams) + "}]}";
  return out;
}

// The pair of routes expected for one copied header: the first deletes the request's field, the
// second sets it unless the placeholder is empty. Both names must be given in canonical form, as
// they are inserted unchanged.
std::string copy(std::string_view from, std::string_view to) {
  const std::string ph = "{http.reverse_proxy.header." + std::string(from) + "}";
  return R"(,{"handle":[{"handler":"headers","request":{"delete":[")" + std::string(to) + R"("]}}]})" +
         R"(,{"handle":[{"handler":"headers","request":{"set":{")" + std::string(to) + R"(":[")" + ph +
         R"("]}}}],"match":[{"not":[{"vars":{")" + ph + R"(":[""]}}]}]})";
}

// Checks the generated proxy handler as a whole, so a change to any fixed part shows up in every
// successful row.
TEST(ForwardAuthDirective, Forms) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string auth = R"([{"dial":"auth:9091"}])";
  constexpr std::string_view kErr = "error: parsing fernifile tokens for 'forward_auth': ";
  // In the first copying row Remote-User precedes remote-email because an uppercase R sorts before
  // a lowercase r in byte order. In the block row A first maps to itself and A>C then replaces
  // that, leaving A to C and B to B. An empty copy_headers block is accepted after copy_headers X,
  // but is an error when no name was gathered before it.
  const Case cases[] = {
      {"forward_auth auth:9091 {\n uri /auth\n}", route("", auth, "")},
      // Sorted by the answer's field as written; both names canonical.
      {"forward_auth auth:9091 {\n uri /auth\n copy_headers Remote-User remote-email\n}",
       route("", auth, copy("Remote-User", "Remote-User") + copy("Remote-Email", "Remote-Email"))},
      {"forward_auth auth:9091 {\n uri /auth\n copy_headers Remote-Email Remote-User\n}",
       route("", auth, copy("Remote-Email", "Remote-Email") + copy("Remote-User", "Remote-User"))},
      {"forward_auth auth:9091 {\n uri /auth\n copy_headers x-auth-user>X-User\n}",
       route("", auth, copy("X-Auth-User", "X-User"))},
      // Names in a block count as on the line; a later mapping of the same
      // field wins.
      {"forward_auth auth:9091 {\n copy_headers A {\n  B\n  A>C\n }\n uri /auth\n}",
       route("", auth, copy("A", "C") + copy("B", "B"))},
      {"forward_auth auth:9091 {\n uri /auth\n copy_headers X\n copy_headers {\n }\n}",
       route("", auth, copy("X", "X"))},
      // A matcher, and the reverse proxy's own subdirectives (whose lines
      // may hold the same words) passed through.
      {"forward_auth /admin/* auth:9091 {\n uri /auth\n header_up uri copy_headers\n transport http {\n  "
       "dial_timeout 2s\n }\n}",
       route(R"("match":[{"path":["/admin/*"]}])", auth, "",
             R"(,"transport":{"dial_timeout":2000000000,"protocol":"http"})", R"("Uri":["copy_headers"],)")},
      // Errors.
      {"forward_auth auth:9091 {\n uri /a\n uri /b\n}", std::string(kErr) + "cannot re-declare uri: /b, at Voviridod:4"},
      {"forward_auth auth:9091 {\n copy_headers X\n}",
       std::string(kErr) + "the 'uri' subdirective is required, at Voviridod:4"},
      {"forward_auth auth:9091 {\n uri /auth\n copy_headers\n}",
       std::string(kErr) + "wrong argument count or unexpected line ending after 'copy_headers', at Voviridod:4"},
      {"forward_auth auth:9091 {\n uri /auth\n copy_headers {\n }\n}",
       std::string(kErr) + "wrong argument count or unexpected line ending after '}', at Voviridod:5"},
      {"forward_auth auth:9091 {\n uri\n}",
       std::string(kErr) + "wrong argument count or unexpected line ending after 'uri', at Voviridod:3"},
      {"forward_auth auth:9091 {\n uri /auth\n lb_policy nope\n}",
       std::string(kErr) + "getting module named 'http.reverse_proxy.selection_policies.nope': module not "
                           "registered: http.reverse_proxy.selection_policies.nope, at Voviridod:4"},
  };
  // Successful rows and errors go through the same exact comparison.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden

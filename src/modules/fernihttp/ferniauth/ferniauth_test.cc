/*
 * Tests the basic-auth provider, its result cache and the handler that combines several providers,
 * by serving requests through JSON routes. routesWith and basic build the JSON, Generation turns
 * it into routes, withCredentials makes the request, and serve flattens the result into an Outcome
 * for the tests to compare. A static "ok" response stands behind the authentication handler, so
 * that body shows a request was let through. PlainHash adds to the shared counter g_compares,
 * which is not reset between tests, so a test notes its value first and checks the difference.
 */
#include "modules/fernihttp/ferniauth/ferniauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/base/base64.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::ferniauth {
namespace {

using fernihttp::testing::Generation;
using fernihttp::testing::MakeRequest;
using fernihttp::testing::ServeRoutes;

// A hash module whose texts are "$plain$<password>"; "$error" fails. It
// counts its comparisons.
std::atomic<int> g_compares{0};
class PlainHash final : public Module, public Comparer, public Hasher {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<PlainHash>("http.authentication.hashes.plain"); }
  lib::Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const override {
    // Counted before the error branch, so that failing comparisons show up in the count as well.
    ++g_compares;
    // "$error" begins with "$", so provisioning accepts it as a hash text and the failure appears
    // only when a request is compared.
    if (hashed == "$error") return lib::Error("bad hash text");
    return hashed == "$plain$" + std::string(plaintext);
  }
  // The hex escape ends at "n", which is no hex digit, so the matching password is the byte 1
  // followed by "nobody".
  std::string FakeHash() const override { return "$plain$\x01nobody"; }
  lib::Result<std::string> Hash(std::string_view p) const override { return "$plain$" + std::string(p); }
};
FERNI_JSON_FIELDS(PlainHash);
FERNI_REGISTER_MODULE(PlainHash);

// Providers that never authenticate: one redirects, one challenges.
class RedirectProvider final : public Module, public Authenticator {
 public:
  ModuleInfo FerniModule() const override {
    return MakeModuleInfo<RedirectProvider>("http.authentication.providers.test_redirect");
  }
  lib::async::Task<AuthResult> Authenticate(lib::http::ResponseWriter& w, lib::http::Request&) override {
    w.Header().Set("Location", "/login");
    co_await w.WriteHeader(302);
    co_await w.Write(std::string_view("go to login"));
    AuthResult out;
    // Gives a user ID while authenticated stays false, so the ID alone must not count as a
    // successful login.
    out.user.ID = "maybe";
    co_return out;
  }
};
FERNI_JSON_FIELDS(RedirectProvider);
FERNI_REGISTER_MODULE(RedirectProvider);

// Redirects with a body of 1.5 MiB, written in two pieces.
class BigRedirectProvider final : public Module, public Authenticator {
 public:
  ModuleInfo FerniModule() const override {
    return MakeModuleInfo<BigRedirectProvider>("http.authentication.providers.test_big_redirect");
  }
  lib::async::Task<AuthResult> Authenticate(lib::http::ResponseWriter& w, lib::http::Request&) override {
    co_await w.WriteHeader(307);
    // 768 << 10 is 786432 bytes, and two pieces make 1572864. A limit of 1 MiB therefore falls
    // inside the second piece, not on the border between the two.
    const std::string piece(768 << 10, 'x');
    for (int i = 0; i < 2; ++i) co_await w.Write(piece);
    co_return AuthResult{};
  }
};
FERNI_JSON_FIELDS(BigRedirectProvider);
FERNI_REGISTER_MODULE(BigRedirectProvider);

class ChallengeProvider final : public Module, public Authenticator {
 public:
  ModuleInfo FerniModule() const override {
    return MakeModuleInfo<ChallengeProvider>("http.authentication.providers.test_challenge");
  }
  lib::async::Task<AuthResult> Authenticate(lib::http::ResponseWriter& w, lib::http::Request&) override {
    // Sets a header field but writes neither status nor body, unlike the redirecting providers.
    w.Header().Set("Www-Authenticate", "Test");
    co_return AuthResult{};
  }
};
FERNI_JSON_FIELDS(ChallengeProvider);
FERNI_REGISTER_MODULE(ChallengeProvider);

// providers is pasted in unquoted as the value of "providers", so it must be a complete JSON
// object.
std::string routesWith(std::string_view providers) {
  return R"([{"handle":[{"handler":"authentication","providers":)" + std::string(providers) +
         R"(},{"handler":"static_response","body":"ok"}]}])";
}

// extra lands inside the http_basic object, right after the accounts array, so it must be empty or
// begin with a comma. The last brace closes the providers object; a test that adds another
// provider cuts that brace off first.
std::string basic(std::string_view extra) {
  return R"({"http_basic":{"hash":{"algorithm":"plain"},"accounts":[{"username":"alice","password":"$plain$pw"}])" +
         std::string(extra) + "}}";
}

lib::http::Request withCredentials(std::string_view user_pass) {
  lib::http::Request r = MakeRequest("GET", "/");
  // An empty user_pass means no Authorization field at all, not a field with empty credentials.
  if (!user_pass.empty()) r.header.Set("Authorization", "Basic " + lib::kBase64Std.Encode(user_pass));
  return r;
}

struct Outcome {
  int status = 0;  // handler error status, or the written status
  std::string body;
  std::string challenge;
  std::string user;
  std::string error_placeholder;
};

Outcome serve(const RouteList& routes, lib::http::Request r) {
  Outcome o;
  // The callback reads the placeholders from the request itself; one that was not set reads as an
  // empty string.
  auto s = ServeRoutes(routes, std::move(r), nullptr, [&](lib::http::Request& req) {
    o.user = GetReplacer(req)->GetString("http.auth.user.id").value_or("");
    o.error_placeholder = GetReplacer(req)->GetString("http.auth.http_basic.error").value_or("");
  });
  // A request ends in one of two ways: a handler error that carries the status and must say "not
  // authenticated", or a status written to the response.
  if (const HandlerError* he = AsHandlerError(s->err)) {
    o.status = he->status_code;
    EXPECT_EQ(he->err.message(), "not authenticated");
  } else {
    o.status = s->w.status;
  }
  o.body = s->w.body;
  o.challenge = std::string(s->w.header.Get("Www-Authenticate"));
  return o;
}

Outcome serve(Generation& g, const std::string& routes_json, lib::http::Request r) {
  return serve(g.Routes(routes_json), std::move(r));
}

TEST(BasicAuth, AnswersCredentialsAndChallenges) {
  Generation g;
  // extra is spliced into the provider's JSON, and empty creds send no Authorization field.
  // "alice:pw:" is split at its first colon, which makes the password "pw:", so it must be refused
  // although it begins with the right one.
  struct Case {
    std::string name;
    std::string extra;
    std::string creds;
    int status;
    std::string challenge;
    std::string user;
  } cases[] = {
      {"no credentials", "", "", 401, R"(Basic realm="restricted")", ""},
      {"configured realm", R"(,"realm":"Staff \"only\"")", "", 401, R"(Basic realm="Staff "only"")", ""},
      {"right password", "", "alice:pw", 200, "", "alice"},
      {"wrong password", "", "alice:nope", 401, R"(Basic realm="restricted")", ""},
      {"password with colon", "", "alice:pw:", 401, R"(Basic realm="restricted")", ""},
      {"unknown user", "", "bob:pw", 401, R"(Basic realm="restricted")", ""},
  };
  for (const Case& c : cases) {
    const int before = g_compares;
    Outcome o = serve(g, routesWith(basic(c.extra)), withCredentials(c.creds));
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.challenge, c.challenge) << c.name;
    EXPECT_EQ(o.user, c.user) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(o.body, "ok") << c.name;
    }
    // Every request with credentials costs one comparison, unknown users too.
    EXPECT_EQ(g_compares - before, c.creds.empty() ? 0 : 1) << c.name;
  }
}

TEST(BasicAuth, FakeHashOfUnknownUserNeverAuthenticates) {
  Generation g;
  // The fake hash's password, given for a user that is not configured.
  Outcome o = serve(g, routesWith(basic("")), withCredentials(std::string("bob:\x01nobody")));
  // PlainHash reports a match here, because the password fits the fake hash. The 401 therefore
  // depends on Authenticate also requiring that the user is known.
  EXPECT_EQ(o.status, 401);
}

TEST(BasicAuth, ComparisonErrorsAreRecordedAndAnswered401) {
  Generation g;
  Outcome o = serve(g,
                    routesWith(R"({"http_basic":{"hash":{"algorithm":"plain"},)"
                               R"("accounts":[{"username":"alice","password":"$error"}]}})"),
                    withCredentials("alice:pw"));
  EXPECT_EQ(o.status, 401);
  EXPECT_EQ(o.challenge, R"(Basic realm="restricted")");
  // The client sees the same 401 and challenge as for a wrong password; the cause is found only in
  // the placeholder.
  EXPECT_EQ(o.error_placeholder, "bad hash text");
}

TEST(BasicAuth, ProvisioningChecksAccounts) {
  Generation g;
  ::setenv("FERNIAUTH_TEST_USER", "alice", 1);
  // In the first case the two names differ as written but both resolve to "alice", so the clash is
  // found only after replacement. "not base64!" lacks the leading "$", so it is decoded and fails.
  // The last case is a hash text in base64 and must provision.
  struct Case {
    std::string accounts;
    std::string want;  // "" when it provisions
  } cases[] = {
      {R"([{"username":"alice","password":"$plain$a"},{"username":"{env.FERNIAUTH_TEST_USER}","password":"$plain$b"}])",
       "account 1: username is not unique: alice"},
      {R"([{"username":"alice"}])", "account 0: username and password are required"},
      {R"([{"username":"","password":"$plain$a"}])", "account 0: username and password are required"},
      {R"([{"username":"alice","password":"not base64!"}])", "base64-decoding password: "},
      {R"([{"username":"alice","password":")" + lib::kBase64Std.Encode("$plain$a") + R"("}])", ""},
  };
  for (const Case& c : cases) {
    std::string err = g.RoutesError(
        routesWith(R"({"http_basic":{"hash":{"algorithm":"plain"},"accounts":)" + c.accounts + "}}"));
    if (c.want.empty()) {
      EXPECT_EQ(err, "") << c.accounts;
    } else {
      // Matched as a substring, since the text may be wrapped by the callers that pass the error
      // on.
      EXPECT_THAT(err, ::testing::HasSubstr(c.want)) << c.accounts;
    }
  }
  // No accounts are needed for this failure: the hash module is loaded before the accounts are
  // looked at.
  EXPECT_THAT(g.RoutesError(routesWith(R"({"http_basic":{"hash":{"algorithm":"nosuch"}}})")),
              ::testing::HasSubstr("loading password hasher module: "));
  EXPECT_THAT(g.RoutesError(routesWith(R"({"nosuch":{}})")),
              ::testing::HasSubstr("loading authentication providers: "));

  // The base64 form of a hash text authenticates like the text itself.
  Outcome o = serve(g,
                    routesWith(R"({"http_basic":{"hash":{"algorithm":"plain"},"accounts":[{"username":"alice",)"
                               R"("password":")" +
                               lib::kBase64Std.Encode("$plain$a") + R"("}]}})"),
                    withCredentials("alice:a"));
  EXPECT_EQ(o.status, 200);
}

TEST(BasicAuth, DefaultHashIsBcrypt) {
  Generation g;
  BcryptHash b;
  // 4 is the lowest cost bcrypt allows and keeps the test fast. The hash text records its own
  // cost, so checking it needs no matching setting.
  b.cost = 4;
  const std::string h = b.Hash("pw").value();
  // Names no hash, so provisioning has to fill in bcrypt by itself.
  const std::string json = routesWith(R"({"http_basic":{"accounts":[{"username":"alice","password":")" + h + R"("}]}})");
  EXPECT_EQ(serve(g, json, withCredentials("alice:pw")).status, 200);
  EXPECT_EQ(serve(g, json, withCredentials("alice:px")).status, 401);
}

TEST(BasicAuth, CacheSparesRepeatedComparisons) {
  Generation g;
  // One route list serves all the requests below, so that they meet the same provider and the same
  // cache.
  RouteList routes = g.Routes(routesWith(basic(R"(,"hash_cache":{})")));
  const int before = g_compares;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(routes, withCredentials("alice:pw")).status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(serve(routes, withCredentials("alice:nope")).status, 401);
  // Five requests cost two comparisons: one for "pw" and one for "nope", whose mismatch is cached
  // like a match.
  EXPECT_EQ(g_compares - before, 2);

  // Errors are not cached.
  RouteList failing = g.Routes(routesWith(R"({"http_basic":{"hash":{"algorithm":"plain"},"hash_cache":{},)"
                                           R"("accounts":[{"username":"alice","password":"$error"}]}})"));
  const int before_errors = g_compares;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(serve(failing, withCredentials("alice:pw")).status, 401);
  // Both requests ran their comparison, so the first error left nothing behind in the cache.
  EXPECT_EQ(g_compares - before_errors, 2);
}

TEST(Cache, MakesRoomWhenFull) {
  Cache c;
  // Filling evicts nothing: the last of these calls finds 999 entries, and room is made only from
  // 1000 on.
  for (size_t i = 0; i < Cache::kMaxEntries; ++i) c.Put(cacheKey("h", std::to_string(i)), true);
  EXPECT_EQ(c.Size(), 1000u);
  c.Put(cacheKey("h", "new"), false);
  // The extra Put finds 1000 entries, removes 101 of them and then adds its own: 1000 - 101 + 1 =
  // 900.
  EXPECT_EQ(c.Size(), 900u);
  // The new key is stored after the eviction, so it cannot be among the removed ones. An empty
  // optional does not equal false, so this also proves that the entry exists.
  EXPECT_EQ(c.Get(cacheKey("h", "new")), false);
}

TEST(Cache, KeysSeparateHashFromPassword) {
  // Both pairs join to "abc"; only the length in front of the hash, 2 or 1, tells them apart.
  EXPECT_NE(cacheKey("ab", "c"), cacheKey("a", "bc"));
  // Equal input must give equal keys within a process, or the cache would never hit.
  EXPECT_EQ(cacheKey("ab", "c"), cacheKey("ab", "c"));
  EXPECT_EQ(cacheKey("hash", "password").find("password"), std::string::npos);
}

TEST(Authentication, SeveralProviders) {
  Generation g;
  // A redirect wins over a challenge, status and body included.
  Outcome o = serve(g, routesWith(R"({"test_challenge":{},"test_redirect":{}})"), withCredentials(""));
  EXPECT_EQ(o.status, 302);
  EXPECT_EQ(o.body, "go to login");

  // A replayed answer carries at most 1 MiB of body.
  o = serve(g, routesWith(R"({"test_big_redirect":{},"test_challenge":{}})"), withCredentials(""));
  EXPECT_EQ(o.status, 307);
  // 1048576 of the 1572864 bytes written by the provider.
  EXPECT_EQ(o.body.size(), 1u << 20);

  // Without a redirect, the first provider that wrote anything gives its
  // fields; the answer is 401.
  o = serve(g, routesWith(R"({"http_basic":{"hash":{"algorithm":"plain"}},"test_challenge":{}})"), withCredentials(""));
  // http_basic has no accounts here, but without credentials it answers with its challenge before
  // it looks at any.
  EXPECT_EQ(o.status, 401);
  EXPECT_EQ(o.challenge, R"(Basic realm="restricted")");

  // One provider authenticating is enough; its fields reach the response.
  o = serve(g, routesWith(basic("").substr(0, basic("").size() - 1) + R"(,"test_challenge":{}})"),
            withCredentials("alice:pw"));
  EXPECT_EQ(o.status, 200);
  // The request carries no credentials for test_challenge, whose failure must not undo the user
  // found by http_basic.
  EXPECT_EQ(o.user, "alice");
}

}  // namespace
}  // namespace ferni::fernihttp::ferniauth

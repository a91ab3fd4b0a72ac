/*
 * Checks how the basic_auth directive turns into the JSON of an authentication handler, and which
 * messages its mistakes give. Each case passes a site body to runSite, whose string is matched the
 * same way whether a route or an error is expected. No request is served, so the passwords need
 * not be usable hashes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"
#include "ferniconfig/voviridod/log.h"

namespace ferni::fernihttp::ferniauth {
namespace {

using ferniconfig::httpfernifile::golden::runSite;

constexpr std::string_view kHash = "$2a$14$H7WfiZX4a6nNlmHgHWg8U.BKiEwMRSQ/wLaXX3caWz.WTF7ErCX0K";

TEST(BasicAuthDirective, BuildsTheHandler) {
  // Without arguments the algorithm is bcrypt and no realm is written; hash_cache appears in both
  // routes. Passwords pass through unchanged: "JDJh" stays in base64, since decoding is left to
  // provisioning.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"basic_auth {\n alice " + std::string(kHash) + "\n bob JDJh\n}",
       R"(route {"handle":[{"handler":"authentication","providers":{"http_basic":{"accounts":[{"password":")" +
           std::string(kHash) +
           R"(","username":"alice"},{"password":"JDJh","username":"bob"}],"hash":{"algorithm":"bcrypt"},)"
           R"("hash_cache":{}}}}]})"},
      {"basic_auth /admin* argon2id \"Staff area\" {\n alice $argon2id$x\n}",
       R"(route {"match":[{"path":["/admin*"]}],"handle":[{"handler":"authentication","providers":{"http_basic":{)"
       R"("accounts":[{"password":"$argon2id$x","username":"alice"}],"hash":{"algorithm":"argon2id"},)"
       R"("hash_cache":{},"realm":"Staff area"}}}]})"},
      {"basic_auth sha256 {\n alice x\n}", "unrecognized hash algorithm: sha256"},
      {"basic_auth bcrypt realm extra {\n alice x\n}", "wrong argument count or unexpected line ending"},
      {"basic_auth {\n alice\n}", "username and password cannot be empty or missing"},
      {"basic_auth {\n alice x y\n}", "wrong argument count or unexpected line ending"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(runSite(c.body), ::testing::HasSubstr(c.want)) << c.body;
  }
}

TEST(BasicAuthDirective, OldNameWorksAndWarns) {
  std::vector<std::string> logged;
  ferniconfig::voviridod::SetWarningLogger([&](std::string_view logger, std::string_view message, auto) {
    logged.push_back(std::string(logger) + ": " + std::string(message));
  });
  const std::string body = "{\n alice " + std::string(kHash) + "\n}";
  const std::string now = runSite("basic_auth " + body);
  const std::string old = runSite("basicauth " + body);
  // The logger captures a local vector by reference, so it must be removed before this test
  // returns.
  ferniconfig::voviridod::SetWarningLogger(nullptr);
  EXPECT_EQ(now, old);
  // Exactly one message is expected, so the run with the current name must not have warned.
  EXPECT_THAT(logged, ::testing::ElementsAre("config.adapter.voviridod: the 'basicauth' directive is deprecated, "
                                             "please use 'basic_auth' instead!"));
}

}  // namespace
}  // namespace ferni::fernihttp::ferniauth

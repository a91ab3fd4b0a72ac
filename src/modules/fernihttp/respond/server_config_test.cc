/*
 * Checks the JSON that the respond command loads, from building two servers to the finished
 * document. The document is compared as exact text and then decoded into the core's Config, so
 * both its spelling and its acceptance are covered. Nothing is started and no port is opened.
 */
#include "modules/fernihttp/respond/server_config.h"

#include <gtest/gtest.h>

#include "ferni/config.h"
#include "ferni/lifecycle.h"
#include "lib/json/record.h"

namespace ferni::fernihttp::respond {
namespace {

TEST(RespondConfig, OneStaticServerPerListenAddress) {
  lib::Result<std::shared_ptr<Server>> first =
      buildHTTPServer(0, 8000, "localhost:8000", 404, lib::http::Header{{"X-A", "1"}}, "n={{.N}} port={{.Port}}", true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Has no headers, body or access log, to show that each of these is left out of the JSON instead
  // of being written empty.
  lib::Result<std::shared_ptr<Server>> second = buildHTTPServer(1, 8001, "localhost:8001", 200, {}, "", false);
  ASSERT_TRUE(second.ok());

  lib::Result<std::string> json = respondConfig({*first, *second}, true);
  ASSERT_TRUE(json.ok());
  // Durations appear in nanoseconds: ten seconds is 10000000000. The status goes in as text but
  // comes out as a bare number.
  EXPECT_EQ(*json,
            R"({"admin":{"disabled":true,"config":{"persist":false}},"apps":{"http":{"servers":{)"
            R"("static0":{"listen":["localhost:8000"],"read_header_timeout":10000000000,"idle_timeout":30000000000,)"
            R"("max_header_bytes":10240,"routes":[{"handle":[{"handler":"static_response","status_code":404,)"
            R"("headers":{"X-A":["1"]},"body":"n=0 port=8000"}]}],"automatic_https":{"disable_redirects":true},"logs":{}},)"
            R"("static1":{"listen":["localhost:8001"],"read_header_timeout":10000000000,"idle_timeout":30000000000,)"
            R"("max_header_bytes":10240,"routes":[{"handle":[{"handler":"static_response","status_code":200}]}],)"
            R"("automatic_https":{"disable_redirects":true}}}}},"logging":{"logs":{"default":{"level":"DEBUG"}}}})");

  // The document is one the core takes as it stands.
  auto cfg = std::make_shared<Config>();
  // The decoder returns an error that is true when set, so false means success.
  EXPECT_FALSE(lib::json::StrictUnmarshalJSON(*json, *cfg));
}

TEST(RespondConfig, BodyTemplateErrorsFailTheServer) {
  // The template error passes through buildHTTPServer unchanged.
  lib::Result<std::shared_ptr<Server>> s = buildHTTPServer(0, 0, ":0", 200, {}, "{{.Nope}}", false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "template: body:1: executing \"body\" at <.Nope>: can't evaluate field Nope");
}

}  // namespace
}  // namespace ferni::fernihttp::respond

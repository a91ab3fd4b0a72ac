/*
 * Exercises the URL proxy module from its JSON to the function it produces, and the module that
 * stands for no proxy. The load helper runs the module through a context, so a URL that fails
 * validation fails to load. The function is then called with requests that carry a replacer or
 * lack one, which decides whether placeholders can be filled in.
 */
#include "modules/internal/network/networkproxy.h"

#include <gtest/gtest.h>

#include "ferni/config.h"
#include "ferni/replacer.h"

namespace ferni::network {
namespace {

lib::http::Request requestWith(std::shared_ptr<Replacer> repl) {
  lib::http::Request req;
  lib::async::Ctx ctx = lib::async::Background();
  // Without a replacer the key is left out of the context altogether, so the proxy function's
  // lookup finds nothing.
  if (repl) ctx = lib::async::WithValue(ctx, kReplacerCtxKey, std::move(repl));
  req.SetContext(ctx);
  return req;
}

std::shared_ptr<ProxyFromURL> load(std::string_view json) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  Result<std::shared_ptr<Module>> m = ctx.LoadModuleByID("ferni.network_proxy.url", json);
  EXPECT_TRUE(m) << m.error().message();
  return m ? std::dynamic_pointer_cast<ProxyFromURL>(*m) : nullptr;
}

TEST(ProxyFromURL, FixedURLIsParsedOnEveryCall) {
  auto p = load(R"({"url":"http://proxy.local:3128"})");
  ProxyFunc fn = p->GetProxyFunc();
  ASSERT_TRUE(fn);
  lib::Result<lib::http::URL> u = fn(requestWith(nullptr));  // no replacer needed
  ASSERT_TRUE(u);
  // The host field keeps the port, while Hostname(), used in the next test, leaves it off.
  EXPECT_EQ(u->host, "proxy.local:3128");
  // without placeholders the host is not checked
  EXPECT_TRUE(load(R"({"url":"proxy-only"})")->GetProxyFunc()(requestWith(nullptr)));
}

TEST(ProxyFromURL, PlaceholdersComeFromTheRequest) {
  auto p = load(R"({"url":"http://{proxy.host}:3128"})");
  ProxyFunc fn = p->GetProxyFunc();

  auto repl = std::make_shared<Replacer>();
  repl->Set("proxy.host", PlaceholderValue("egress.internal"));
  lib::Result<lib::http::URL> u = fn(requestWith(repl));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Hostname(), "egress.internal");

  EXPECT_EQ(fn(requestWith(nullptr)).error().message(), "failed to obtain replacer from request");

  // The replacer knows no such name, so {unknown} is replaced by nothing and the whole URL ends up
  // empty.
  auto empty = load(R"({"url":"{unknown}"})")->GetProxyFunc();
  EXPECT_EQ(empty(requestWith(std::make_shared<Replacer>())).error().message(), "empty value for network_proxy URL");

  // a host and port without a scheme parse with an empty host
  auto no_host = load(R"({"url":"{proxy.addr}"})")->GetProxyFunc();
  auto repl2 = std::make_shared<Replacer>();
  // The text before the first colon is read as a scheme, here egress, which leaves no host.
  repl2->Set("proxy.addr", PlaceholderValue("egress:3128"));
  EXPECT_EQ(no_host(requestWith(repl2)).error().message(), "supplied network_proxy URL is missing a host value");
}

TEST(ProxyFromURL, ValidationParsesTheURL) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  // There are no braces in this URL, so Validate parses it at load time and the unclosed bracket
  // is refused.
  EXPECT_FALSE(ctx.LoadModuleByID("ferni.network_proxy.url", R"({"url":"http://[::1"})"));
  // An empty URL has no placeholders either, yet it parses, so the module loads.
  EXPECT_TRUE(ctx.LoadModuleByID("ferni.network_proxy.url", R"({"url":""})"));
}

TEST(ProxyFromNone, GivesNoFunction) {
  ProxyFromNone none;
  EXPECT_FALSE(none.GetProxyFunc());
}

}  // namespace
}  // namespace ferni::network

/*
 * Checks the two listener wrapper modules by way of the module registry: each is found by id,
 * created, cast to its interfaces and run as a directive parser. The redirect wrapper is also
 * decoded from JSON, and the TLS marker is shown to return its argument.
 */
#include "modules/fernihttp/listenerwrappers/tls_placeholder.h"

#include <gtest/gtest.h>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/lexer.h"
#include "modules/fernihttp/listenerwrappers/http_redirect.h"

namespace ferni::fernihttp {
namespace {

namespace voviridod = ferniconfig::voviridod;

// A listener that accepts nothing: the marker test compares pointers, so no connection is ever
// needed.
class NoListener final : public lib::net::Listener {
 public:
  lib::async::Task<lib::Result<lib::net::AcceptedConn>> Accept() override { co_return lib::Error("no"); }
  const lib::net::SocketAddress& Addr() const override { return addr_; }
  lib::Error Close() override { return {}; }

 private:
  lib::net::SocketAddress addr_{"tcp", "127.0.0.1:0"};
};

TEST(ListenerWrapperModules, RegisteredDecodedAndReadFromVoviridod) {
  for (const char* id : {"ferni.listeners.tls", "ferni.listeners.http_redirect"}) {
    Result<ModuleInfo> info = GetModule(id);
    ASSERT_TRUE(info.ok()) << id;
    std::shared_ptr<Module> m = info->New();
    EXPECT_NE(dynamic_cast<ListenerWrapper*>(m.get()), nullptr) << id;

    // The directive's tokens are left for the caller.
    Result<std::vector<voviridod::Token>> tokens = voviridod::Tokenize("wrapper arg", "Testfile");
    ASSERT_TRUE(tokens.ok());
    voviridod::Dispenser d(std::move(*tokens));
    // A false Error means success, so this expects parsing to succeed.
    EXPECT_FALSE(dynamic_cast<voviridod::Unmarshaler&>(*m).UnmarshalVoviridod(d)) << id;
    ASSERT_TRUE(d.Next());
    // The first Next lands on the first token, which shows that the parser did not advance the
    // dispenser.
    EXPECT_EQ(d.Val(), "wrapper") << id;
  }

  Result<ModuleInfo> redirect = GetModule("ferni.listeners.http_redirect");
  ASSERT_TRUE(redirect.ok());
  std::shared_ptr<Module> m = redirect->New();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"max_header_bytes":2048})", *redirect->type, redirect->record(m.get())));
  EXPECT_EQ(dynamic_cast<HTTPRedirectListenerWrapper&>(*m).max_header_bytes, 2048);
  // Strict decoding must refuse an unknown name, here the real field without its final "s".
  EXPECT_TRUE(StrictUnmarshalJSON(R"({"max_header_byte":1})", *redirect->type, redirect->record(m.get())));
  EXPECT_EQ(*MarshalModule(HTTPRedirectListenerWrapper()), "{}");
  EXPECT_EQ(*MarshalModule(TLSPlaceholderWrapper()), "{}");
}

TEST(ListenerWrapperModules, TLSMarkerWrapsNothing) {
  auto l = std::make_shared<NoListener>();
  // Equality of shared pointers compares addresses, so a wrapper around l would fail here.
  EXPECT_EQ(TLSPlaceholderWrapper().WrapListener(l), l);
}

}  // namespace
}  // namespace ferni::fernihttp

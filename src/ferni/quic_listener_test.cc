#include "ferni/quic_listener.h"

#include <gtest/gtest.h>

#include "ferni/listeners.h"
#include "lib/http/server.h"

namespace ferni {
namespace {

namespace h3 = lib::http::h3;

std::shared_ptr<h3::H3Server> newServer() {
  return h3::H3Server::New(lib::http::Server::New({}), nullptr, {});
}

TEST(QuicListener, ConfigurationsTakeTurnsOnOneEndpointAndTheLastSecondCloseReleasesIt) {
  Result<NetworkAddress> na = ParseNetworkAddressWithDefaults("udp/127.0.0.1:0", "udp", 0);
  ASSERT_TRUE(na.ok());
  EXPECT_EQ(QuicListenerKey(*na, 0), "quicudp/127.0.0.1:0");
  auto first = newServer(), second = newServer();
  auto a = ListenQUIC(*na, lib::async::Background(), 0, {}, first, std::nullopt);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = ListenQUIC(*na, lib::async::Background(), 0, {}, second, std::nullopt);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // One endpoint on one UDP socket; the first configuration answers.
  EXPECT_EQ((*a)->Endpoint(), (*b)->Endpoint());
  EXPECT_GT((*a)->Port(), 0);
  EXPECT_EQ(ListenerPool().References("quicudp/127.0.0.1:0").first, 2);
  EXPECT_EQ(ListenerPool().References("udp/127.0.0.1:0").first, 1);
  EXPECT_EQ((*a)->Endpoint()->Active(), first);

  // The first close hands new handshakes to the next configuration and
  // keeps the share; the second gives the share up.
  (*a)->Close();
  EXPECT_EQ((*b)->Endpoint()->Active(), second);
  EXPECT_EQ(ListenerPool().References("quicudp/127.0.0.1:0").first, 2);
  (*a)->Close();
  (*a)->Close();  // later calls do nothing
  EXPECT_EQ(ListenerPool().References("quicudp/127.0.0.1:0").first, 1);

  // The last share closes the endpoint and its UDP socket.
  (*b)->Close();
  EXPECT_EQ((*b)->Endpoint()->Active(), second);  // none left: the last one stays
  (*b)->Close();
  EXPECT_FALSE(ListenerPool().References("quicudp/127.0.0.1:0").second);
  EXPECT_FALSE(ListenerPool().References("udp/127.0.0.1:0").second);
}

TEST(QuicListener, NonDatagramNetworkFails) {
  Result<NetworkAddress> na = ParseNetworkAddressWithDefaults("tcp/127.0.0.1:0", "tcp", 0);
  ASSERT_TRUE(na.ok());
  auto l = ListenQUIC(*na, lib::async::Background(), 0, {}, newServer(), std::nullopt);
  ASSERT_FALSE(l.ok());
  EXPECT_FALSE(ListenerPool().References("quictcp/127.0.0.1:0").second);
  EXPECT_FALSE(ListenerPool().References("tcp/127.0.0.1:0").second);
}

}  // namespace
}  // namespace ferni

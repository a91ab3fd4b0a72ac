#include "modules/fernihttp/conn_layer.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/errors.h"

namespace ferni::fernihttp {

namespace net = lib::net;

net::ConnPtr LayeringListener::WrapConn(net::ConnPtr conn) {
  if (auto* below = dynamic_cast<LayeringListener*>(inner_.get())) conn = below->WrapConn(std::move(conn));
  return layer(std::move(conn));
}

namespace {

// Connections handed out at once by the listener (a queue of them) give the
// loop's other work a turn now and then.
constexpr int kAcceptBurst = 16;

class LayeredServingListener final : public net::Listener {
 public:
  LayeredServingListener(std::shared_ptr<LayeringListener> l, std::weak_ptr<lib::http::Server> server)
      : l_(std::move(l)), server_(std::move(server)) {}

  lib::async::Task<lib::Result<net::AcceptedConn>> Accept() override {
    const auto here = co_await boost::asio::this_coro::executor;
    for (int burst = 1;; ++burst) {
      if (burst % kAcceptBurst == 0) co_await boost::asio::post(here, boost::asio::use_awaitable);
      lib::Result<net::AcceptedConn> accepted = co_await l_->Accept();
      if (!accepted.ok()) co_return accepted;
      std::shared_ptr<lib::http::Server> server = server_.lock();
      if (!server) {
        accepted->socket.close();
        co_return lib::http::ErrServerClosed();
      }
      std::string remote = net::EndpointString(accepted->remote);
      server->ServeConn(
          l_->WrapConn(std::make_unique<net::IoContextTcpConn>(std::move(accepted->socket), std::move(remote))));
    }
  }
  const net::SocketAddress& Addr() const override { return l_->Addr(); }
  lib::Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<LayeringListener> l_;
  std::weak_ptr<lib::http::Server> server_;
};

}  // namespace

std::shared_ptr<net::Listener> ServeLayered(std::shared_ptr<LayeringListener> l,
                                            std::weak_ptr<lib::http::Server> server) {
  return std::make_shared<LayeredServingListener>(std::move(l), std::move(server));
}

}  // namespace ferni::fernihttp

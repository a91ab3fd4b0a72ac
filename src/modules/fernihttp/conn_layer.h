// Listeners that put a layer of their own over each connection they accept,
// to look at (or answer) its first bytes before the HTTP server reads them;
// and how such a layer keeps the readiness waits of the connection below it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"
#include "lib/net/listener.h"
#include "lib/net/tcp_conn.h"

namespace ferni::fernihttp {

// Accepts through the listener it wraps; the server puts this listener's
// layers over each connection with WrapConn, on the loop that serves it.
class LayeringListener : public lib::net::Listener {
 public:
  explicit LayeringListener(std::shared_ptr<lib::net::Listener> inner) : inner_(std::move(inner)) {}

  lib::async::Task<lib::Result<lib::net::AcceptedConn>> Accept() override { return inner_->Accept(); }
  const lib::net::SocketAddress& Addr() const override { return inner_->Addr(); }
  lib::Error Close() override { return inner_->Close(); }

  // conn under the layers of the listeners below this one, then under
  // this one's own.
  lib::net::ConnPtr WrapConn(lib::net::ConnPtr conn) override;

 protected:
  virtual lib::net::ConnPtr layer(lib::net::ConnPtr conn) = 0;

  std::shared_ptr<lib::net::Listener> inner_;
};

// Layer L (a Conn made from the connection below it and further arguments,
// with `bool Buffered() const` telling whether it holds bytes not yet read
// from it) that also offers the readiness waits of the connection below:
// the HTTP/1 server then parks idle connections without a read buffer and
// sends files with sendfile through the layer.
template <class L>
class WaitableLayer final : public L, public lib::net::ReadinessWaiter {
 public:
  template <class... A>
  explicit WaitableLayer(lib::net::ReadinessWaiter& below, A&&... args)
      : L(std::forward<A>(args)...), below_(&below) {}

  lib::async::Task<lib::Error> WaitReadable() override {
    if (this->Buffered()) return readyNow();
    return below_->WaitReadable();
  }
  lib::async::Task<lib::Error> WaitReadableUntilCut(boost::asio::cancellation_slot cut) override {
    if (this->Buffered()) return readyNow();
    return below_->WaitReadableUntilCut(cut);
  }
  lib::async::Task<lib::Error> WaitWritable() override { return below_->WaitWritable(); }
  void OnReadable(std::function<void(lib::Error)> fn) override {
    if (this->Buffered()) {
      boost::asio::post(this->Executor(), [fn = std::move(fn)] { fn(lib::Error()); });
      return;
    }
    below_->OnReadable(std::move(fn));
  }

 private:
  static lib::async::Task<lib::Error> readyNow() { co_return lib::Error(); }

  lib::net::ReadinessWaiter* below_;  // owned by the layer's connection below
};

// Layer L over below, with readiness waits when below offers them.
template <class L, class... A>
lib::net::ConnPtr MakeLayer(lib::net::ConnPtr below, A&&... args) {
  if (auto* waiter = dynamic_cast<lib::net::ReadinessWaiter*>(below.get()))
    return std::make_unique<WaitableLayer<L>>(*waiter, std::move(below), std::forward<A>(args)...);
  return std::make_unique<L>(std::move(below), std::forward<A>(args)...);
}

}  // namespace ferni::fernihttp

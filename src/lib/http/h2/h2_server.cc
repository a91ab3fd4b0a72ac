/*
 * Plugs HTTP/2 into the server's protocol interface: one handler keeps the options and makes a new
 * H2Conn for each connection.
 */
#include "lib/http/h2/h2_server.h"

#include "lib/http/h2/h2_conn.h"

namespace ferni::lib::http {

namespace {

class H2Handler final : public ProtocolHandler {
 public:
  explicit H2Handler(H2Options options) : options_(options) {}

  async::Task<void> ServeConn(Server& server, net::ConnPtr conn, ConnInfo info, std::string preread) override {
    // The coroutine's own reference keeps the connection object alive until Serve has finished.
    auto c = std::make_shared<detail::H2Conn>(server.shared_from_this(), std::move(conn), std::move(info), options_);
    co_await c->Serve(std::move(preread));
  }

 private:
  const H2Options options_;
};

}  // namespace

std::shared_ptr<ProtocolHandler> NewH2Handler(H2Options options) { return std::make_shared<H2Handler>(options); }

}  // namespace ferni::lib::http

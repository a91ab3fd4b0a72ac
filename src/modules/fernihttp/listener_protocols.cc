// The listener that keeps each port to the protocols it serves: a port
// without HTTP/2 closes a connection that opens with the HTTP/2 preface, a
// port with only HTTP/2 closes one that does not.
#include "modules/fernihttp/listener_protocols.h"

#include <cstdint>

#include "lib/net/forwarding_conn.h"
#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp {

namespace net = lib::net;
using lib::async::Task;

namespace {

constexpr std::uint8_t kPrefaceLen = kHTTP2Preface.size();

// Matches the first bytes read against the preface, across reads, until it
// knows; then every read goes straight to the connection below.
class HTTP2Conn : public net::ForwardingConn {
 public:
  HTTP2Conn(net::ConnPtr below, bool h2_expected, std::shared_ptr<const lib::log::Logger> logger)
      : ForwardingConn(std::move(below)), h2_expected_(h2_expected), logger_(std::move(logger)) {}

  Task<lib::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (matched_ == kPrefaceLen) return next_->ReadSome(buf);
    return match(buf);
  }
  bool Buffered() const { return false; }

 private:
  Task<lib::Result<std::size_t>> match(std::span<char> buf) {
    lib::Result<std::size_t> n = co_await next_->ReadSome(buf);
    if (!n.ok()) co_return n;
    for (std::size_t i = 0; i < *n && matched_ < kPrefaceLen; ++i) {
      if (buf[i] == kHTTP2Preface[matched_]) {
        if (++matched_ == kPrefaceLen && !h2_expected_)
          co_return refuse("h2/h2c connection detected, but h2/h2c is not enabled");
      } else if (h2_expected_) {
        co_return refuse("h1 connection detected, but h1 is not enabled");
      } else {
        matched_ = kPrefaceLen;
      }
    }
    co_return n;
  }

  lib::Error refuse(std::string_view why) {
    logger_->Debug(why, lib::log::String("remote_addr", next_->RemoteAddr()));
    next_->Close();
    return lib::ErrEOF();
  }

  // Preface bytes matched so far; kPrefaceLen once matching has ended.
  std::uint8_t matched_ = 0;
  bool h2_expected_;
  std::shared_ptr<const lib::log::Logger> logger_;
};

class HTTP2Listener final : public LayeringListener {
 public:
  HTTP2Listener(std::shared_ptr<net::Listener> l, bool h2_expected, const lib::log::Logger& logger)
      : LayeringListener(std::move(l)),
        h2_expected_(h2_expected),
        logger_(std::make_shared<const lib::log::Logger>(logger)) {}

 protected:
  net::ConnPtr layer(net::ConnPtr conn) override {
    // The HTTP server adds TLS to a TLS port's connections itself, after the
    // listeners; a listener wrapper that hands out TLS connections on a
    // plain port has been configured in the wrong place.
    if (dynamic_cast<lib::tls::TlsConn*>(conn.get()))
      logger_->Warn("tls is disabled, but listener wrapper returns a connection that implements connectionStater");
    return MakeLayer<HTTP2Conn>(std::move(conn), h2_expected_, logger_);
  }

 private:
  bool h2_expected_;
  std::shared_ptr<const lib::log::Logger> logger_;
};

}  // namespace

std::shared_ptr<LayeringListener> NewHTTP2Listener(std::shared_ptr<net::Listener> l, bool h2_expected,
                                                   const lib::log::Logger& logger) {
  return std::make_shared<HTTP2Listener>(std::move(l), h2_expected, logger);
}

std::shared_ptr<net::Listener> Server::wrapProtocolListener(std::shared_ptr<net::Listener> l, bool use_tls, bool h1,
                                                            bool h2, const lib::log::Logger& logger) {
  // On a TLS port the HTTP server makes the TLS connections after the
  // listeners, and ALPN picks their protocol: there is nothing to detect.
  if (use_tls || (h1 && h2)) return l;
  return NewHTTP2Listener(std::move(l), h2, logger);
}

}  // namespace ferni::fernihttp

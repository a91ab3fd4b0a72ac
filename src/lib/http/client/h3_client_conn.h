// HTTP/3 for the client: a ClientConn over one QUIC connection (ngtcp2 with
// GnuTLS, nghttp3 framing) on its own UDP socket, many request streams at
// once, request bodies sent and response bodies read under flow control.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_conn.h"
#include "lib/http/h3/h3_errors.h"
#include "lib/tls/client_config.h"

namespace ferni::lib::http {

namespace h3 {
struct GnutlsCredential;
}

// What the connections of one HTTP/3 transport share: the TLS settings
// turned into GnuTLS form once, and the session tickets servers issued
// (with the transport parameters that came along) for resumption and
// early data. Thread-safe.
class H3ClientContext {
 public:
  // From the settings: server_name (the default name), roots (null: the
  // system's), insecure_skip_verify, verify_peer_certificate, the first of
  // certificates (presented when asked), curves and cipher_suites (what
  // GnuTLS can do over QUIC), key_log. ALPN is "h3" whatever it says.
  static Result<std::shared_ptr<H3ClientContext>> New(tls::ClientSettings settings);
  ~H3ClientContext();

  const tls::ClientSettings& Settings() const { return settings_; }
  const crypto::CertPool* Roots() const { return roots_.get(); }
  const std::string& Priority() const { return priority_; }
  h3::GnutlsCredential* ClientCertificate() const { return client_cert_.get(); }

  // A resumable session of a server (by name and address).
  struct Ticket {
    std::string session;  // gnutls_session_get_data2
    // The server's limits, for early data.
    uint64_t max_streams_bidi = 0, max_streams_uni = 0, max_stream_data_bidi_local = 0,
             max_stream_data_bidi_remote = 0, max_stream_data_uni = 0, max_data = 0, active_cid_limit = 0;
  };
  std::shared_ptr<const Ticket> FindTicket(const std::string& key) const;
  void StoreTicket(const std::string& key, std::shared_ptr<const Ticket> t) const;

 private:
  H3ClientContext() = default;
  tls::ClientSettings settings_;
  std::shared_ptr<const crypto::CertPool> roots_;
  std::string priority_;
  std::unique_ptr<h3::GnutlsCredential> client_cert_;
  mutable std::mutex mu_;
  mutable std::list<std::string> order_;  // oldest first
  mutable std::unordered_map<std::string, std::shared_ptr<const Ticket>> tickets_;
};

struct H3DialOptions {
  std::shared_ptr<const H3ClientContext> context;
  // Sent as SNI (unless an IP address) and verified; empty: the context's.
  std::string server_name;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::size_t max_response_header_bytes = 1 << 20;
  // Closed by QUIC after this long without traffic; zero: 30 s.
  async::Clock::duration idle_timeout{};
  // Limit of the handshake; zero: 10 s.
  async::Clock::duration handshake_timeout{};
  // With a ticket from an earlier connection: resume and return at once,
  // requests with safe methods and no body going out as early data (the
  // rest wait for the handshake).
  bool early_data = true;
};

// Opens an HTTP/3 connection on the calling coroutine's loop. Returns once
// the handshake is done, or at once when early data can be sent. ctx
// bounds the handshake.
async::Task<Result<ClientConnPtr>> DialH3(async::Ctx ctx, H3DialOptions options);

}  // namespace ferni::lib::http

// The QUIC and HTTP/3 halves of one connection as both ends hold them, and
// the ngtcp2 callbacks that do the same on both ends: the crypto helpers,
// and stream events passed on to nghttp3.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <nghttp3/nghttp3.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/async/asio.h"

namespace ferni::lib::http::h3 {

struct QuicSession {
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  // An HTTP/3 error to close the connection with (set by a failed callback).
  uint64_t h3_error_ = 0;

  // Runs send on a later turn of ex, once however often this is asked
  // before then (send must keep the connection alive).
  template <class F>
  void SendSoon(const boost::asio::any_io_executor& ex, F&& send) {
    if (send_scheduled_) return;
    send_scheduled_ = true;
    boost::asio::post(ex, [this, send = std::forward<F>(send)]() mutable {
      send_scheduled_ = false;
      send();
    });
  }

 private:
  bool send_scheduled_ = false;
};

// What a connection lets its peer send ahead and for how long it waits.
struct QuicLimits {
  uint64_t stream_window = 0, max_stream_window = 0;  // per stream: at first, as flow control may grow it
  uint64_t conn_window = 0, max_conn_window = 0;      // per connection
  uint64_t max_streams_bidi = 0;                      // request streams the peer may open
  ngtcp2_duration idle_timeout = 0, handshake_timeout = 0;
};

// Settings and transport parameters for a new connection under limits.
void QuicSettings(const QuicLimits& limits, ngtcp2_settings& settings, ngtcp2_transport_params& params);

// HTTP/3 settings: QPACK's table and blocked streams, and the largest
// field section taken.
nghttp3_settings Http3Settings(std::size_t max_field_section_size);

// Opens our three unidirectional streams (control, QPACK encoder and
// decoder) and binds them in nghttp3. Non-zero on failure.
int BindHttp3Streams(const QuicSession& q);

// Fills the callbacks common to both ends. ngtcp2's user data must be the
// connection's QuicSession (the ends convert it to their own type).
void SetSharedCallbacks(ngtcp2_callbacks& cb);

}  // namespace ferni::lib::http::h3

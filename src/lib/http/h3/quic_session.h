// The QUIC and HTTP/3 halves of one connection as both ends hold them, and
// the ngtcp2 callbacks that do the same on both ends: the crypto helpers,
// and stream events passed on to nghttp3.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <nghttp3/nghttp3.h>

#include <cstdint>

namespace ferni::lib::http::h3 {

struct QuicSession {
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  // An HTTP/3 error to close the connection with (set by a failed callback).
  uint64_t h3_error_ = 0;
};

// Fills the callbacks common to both ends. ngtcp2's user data must be the
// connection's QuicSession (the ends convert it to their own type).
void SetSharedCallbacks(ngtcp2_callbacks& cb);

}  // namespace ferni::lib::http::h3

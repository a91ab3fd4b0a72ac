/*
 * Joins ngtcp2's transport to nghttp3's HTTP/3 layer. ngtcp2 calls the functions here with a
 * QuicSession as user data, and they pass stream data, acknowledgements, closes and window
 * openings on to its h3_. While h3_ is not set, these stream events are ignored. When reading or
 * closing a stream fails in nghttp3, the HTTP/3 code is left in h3_error_ and ngtcp2 gets only a
 * callback failure, so whoever closes the connection must look there for the reason.
 */
#include "lib/http/h3/quic_session.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "lib/http/h3/quic_io.h"

namespace ferni::lib::http::h3 {

namespace {

// The cast from void* adjusts nothing, so the user data given to ngtcp2 must be the address of the
// QuicSession itself.
QuicSession& Q(void* ud) { return *static_cast<QuicSession*>(ud); }

void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandomBytes(dest, len); }

int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                   void*) {
  QuicSession& q = Q(ud);
  if (!q.h3_) return 0;
  // n leaves out body bytes, which nghttp3 hands over separately. If 1000 bytes arrive and 990 are
  // body, n is 10 and the windows below open by 10.
  const nghttp3_ssize n = nghttp3_conn_read_stream(q.h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (n < 0) {
    q.h3_error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(n));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Framing now; body bytes as the application takes them.
  ngtcp2_conn_extend_max_stream_offset(q.conn_, id, static_cast<uint64_t>(n));
  // Stream and connection have separate windows, and both were charged for these bytes. Without
  // this credit, framing would slowly use up the connection's window.
  ngtcp2_conn_extend_max_offset(q.conn_, static_cast<uint64_t>(n));
  return 0;
}

int ackedOffset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
  QuicSession& q = Q(ud);
  if (q.h3_ && nghttp3_conn_add_ack_offset(q.h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int streamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  QuicSession& q = Q(ud);
  // Without the flag the code carries no meaning, so the close is reported as one without error.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (!q.h3_) return 0;
  const int rv = nghttp3_conn_close_stream(q.h3_, id, code);
  // A stream nghttp3 does not know is no failure, and the peer still gets its replacement below.
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
    q.h3_error_ = nghttp3_err_infer_quic_app_error_code(rv);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A request stream of the peer's is done: it may open another.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

// Reset or asked to stop: nghttp3 reads no more of the stream.
int streamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  QuicSession& q = Q(ud);
  if (q.h3_ && nghttp3_conn_shutdown_stream_read(q.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// The third argument is the final size here, which streamStopSending ignores. Only the reading
// side is shut; a response may still be written.
int streamReset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
  return streamStopSending(conn, id, code, ud, sud);
}

// Undoes the nghttp3_conn_block_stream that WritePackets calls when a stream's window is full.
// Without it nghttp3 would not offer that stream's data again.
int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  QuicSession& q = Q(ud);
  if (q.h3_ && nghttp3_conn_unblock_stream(q.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

}  // namespace

// settings governs this end, while params is what the peer is told. Timeouts pass through
// unconverted, so the limits must hold nanoseconds. The initial windows come from stream_window
// and conn_window; the max_ values bound how far ngtcp2 may grow them.
void QuicSettings(const QuicLimits& l, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowTs();
  settings.max_window = l.max_conn_window;
  settings.max_stream_window = l.max_stream_window;
  settings.handshake_timeout = l.handshake_timeout;
  // WritePackets gives ngtcp2 this much room for each packet, so the two must stay equal.
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = l.stream_window;
  params.initial_max_stream_data_bidi_remote = l.stream_window;
  params.initial_max_stream_data_uni = l.stream_window;
  params.initial_max_data = l.conn_window;
  params.initial_max_streams_bidi = l.max_streams_bidi;
  // HTTP/3 needs three from the peer: control, QPACK encoder and QPACK decoder. streamClose renews
  // only bidirectional streams, so this allowance is not refilled there.
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = l.idle_timeout;
  params.active_connection_id_limit = 7;
}

nghttp3_settings Http3Settings(std::size_t max_field_section_size) {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = max_field_section_size;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  return settings;
}

// Needs both conn_ and h3_, and a peer that already allows three unidirectional streams; otherwise
// opening one fails. Nothing is undone on -1: streams opened before the failure stay open.
int BindHttp3Streams(const QuicSession& q) {
  int64_t ctrl = 0, enc = 0, dec = 0;
  if (ngtcp2_conn_open_uni_stream(q.conn_, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(q.h3_, ctrl) != 0)
    return -1;
  if (ngtcp2_conn_open_uni_stream(q.conn_, &enc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(q.conn_, &dec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(q.h3_, enc, dec) != 0)
    return -1;
  return 0;
}

// Entries not named here keep their values, so the caller adds those that differ between client
// and server.
void SetSharedCallbacks(ngtcp2_callbacks& cb) {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand;
  cb.recv_stream_data = recvStreamData;
  cb.acked_stream_data_offset = ackedOffset;
  cb.stream_close = streamClose;
  cb.stream_reset = streamReset;
  cb.stream_stop_sending = streamStopSending;
  cb.extend_max_stream_data = extendMaxStreamData;
}

}  // namespace ferni::lib::http::h3

// What both ends of HTTP/3 need around ngtcp2 and nghttp3: time stamps and
// randomness, datagrams in and out with their local address, the loop that
// turns HTTP/3 stream data into QUIC packets, and when a connection's one
// timer fires next.
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <nghttp3/nghttp3.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

namespace ferni::lib::http::h3 {

inline constexpr std::size_t kMaxUdpPayload = 1452;

ngtcp2_tstamp NowTs();
void RandomBytes(uint8_t* dest, size_t len);
std::string AddrText(const sockaddr_storage& ss);

inline nghttp3_nv MakeNv(std::string_view name, std::string_view value) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP3_NV_FLAG_NONE};
}

inline ngtcp2_path MakePath(const sockaddr_storage& local, socklen_t local_len, const sockaddr_storage& remote,
                            socklen_t remote_len) {
  return ngtcp2_path{{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local)), local_len},
                     {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&remote)), remote_len},
                     nullptr};
}

// Body chunks that nghttp3 reads from a queue: [0, handed) were given to
// it and stay until acknowledged; queued counts the bytes not yet
// acknowledged. HandChunks gives out what it has not seen yet (the number
// of vecs filled); AckChunks drops what len more acknowledged bytes cover.
std::size_t HandChunks(std::deque<std::string>& out, std::size_t& handed, nghttp3_vec* vec, std::size_t veccnt);
void AckChunks(std::deque<std::string>& out, std::size_t& handed, std::size_t& front_acked, std::size_t& queued,
               uint64_t len);

// One datagram from a non-blocking socket with IP_PKTINFO/IPV6_RECVPKTINFO
// on. local starts as the socket's own address; the datagram's destination
// address replaces its IP. Returns the size, or -1 with errno set.
ssize_t ReceiveDatagram(int fd, uint8_t* buf, size_t cap, sockaddr_storage& local, sockaddr_storage& remote,
                        socklen_t& remote_len);

// Sends a datagram to path's remote address, from path's local address
// when from_local is set (a socket bound to every address answers from the
// one the peer wrote to). With segment smaller than len, the bytes are
// datagrams of segment bytes each (the last may be shorter), handed to the
// kernel in one call (segmentation offload) or, where it has none, one by
// one. A full socket buffer loses them; loss recovery sends them again.
void SendDatagram(int fd, const ngtcp2_path& path, bool from_local, const uint8_t* data, size_t len,
                  size_t segment = 0);

// Packets one send may carry with segmentation offload.
inline constexpr int kMaxBatchPackets = 32;

// How the packet loop ended when it could not go on.
struct WriteFailure {
  int liberr = 0;         // an ngtcp2 error: close the connection with it
  uint64_t h3_error = 0;  // an HTTP/3 error code: close with it
  explicit operator bool() const { return liberr != 0 || h3_error != 0; }
};

// Writes a bounded batch of packets: stream data nghttp3 has ready, framed
// by ngtcp2, handed to send(path, data, len, segment) a run at a time:
// packets of one path and one size back to back (the last may be
// shorter), segment bytes each. Only whole packets count, since a packet
// being filled from several streams must be finished before anything else
// touches the connection. Updates the pacing time stamp.
template <class SendFn>
WriteFailure WritePackets(ngtcp2_conn* conn, nghttp3_conn* h3, SendFn&& send, int max_packets = 64) {
  uint8_t batch[kMaxUdpPayload * kMaxBatchPackets];
  size_t filled = 0, segment = 0;
  int in_batch = 0;
  ngtcp2_path_storage ps, batch_ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&batch_ps);
  const auto flush = [&] {
    if (filled > 0) send(batch_ps.path, batch, filled, in_batch > 1 ? segment : size_t{0});
    filled = 0;
    in_batch = 0;
  };
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = NowTs();
  for (int packets = 0; packets < max_packets;) {
    uint8_t* const buf = batch + filled;
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
      veccnt = nghttp3_conn_writev_stream(h3, &stream_id, &fin, vec, 16);
      if (veccnt < 0) return WriteFailure{0, nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt))};
    }
    ngtcp2_ssize ndatalen = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, kMaxUdpPayload, &ndatalen, flags, stream_id,
                                  reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(veccnt), ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3, stream_id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen)) != 0)
            return WriteFailure{0, NGHTTP3_H3_INTERNAL_ERROR};
          continue;
        default:
          return WriteFailure{static_cast<int>(nwrite), 0};
      }
    }
    if (ndatalen >= 0 && stream_id >= 0 &&
        nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen)) != 0)
      return WriteFailure{0, NGHTTP3_H3_INTERNAL_ERROR};
    if (nwrite == 0) break;
    const auto n = static_cast<size_t>(nwrite);
    if (filled > 0 && (n > segment || !ngtcp2_path_eq(&ps.path, &batch_ps.path))) {
      // Not part of the run: what came before goes first.
      const size_t at = filled;
      flush();
      std::memmove(batch, batch + at, n);
    }
    if (filled == 0) {
      ngtcp2_path_copy(&batch_ps.path, &ps.path);
      segment = n;
    }
    filled += n;
    ++in_batch;
    ++packets;
    // A shorter packet ends a run, and so does a full buffer.
    if (n < segment || in_batch == kMaxBatchPackets) flush();
  }
  flush();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return {};
}

// Writes a CONNECTION_CLOSE with an application code, or a transport error
// from an ngtcp2 error when liberr is set. Returns the packet's size (0:
// nothing to send).
size_t WriteClose(ngtcp2_conn* conn, uint64_t app_code, int liberr, uint8_t* buf, size_t cap,
                  ngtcp2_path_storage& ps);

// How long until the connection's timer is due: its expiry, or while
// closing, three probe timeouts (the closing period).
std::chrono::nanoseconds TimeToExpiry(ngtcp2_conn* conn, bool closing);

}  // namespace ferni::lib::http::h3

/*
 * Moves datagrams between a UDP socket and ngtcp2, and keeps count of the body chunks lent to
 * nghttp3. Control messages carry the local address both ways: read from an arriving datagram,
 * attached to a leaving one. HandChunks and AckChunks work on a queue and counters the caller
 * owns, so both must be given the same ones. The one piece of state kept here is the process-wide
 * note that segmentation offload was refused.
 */
#include "lib/http/h3/quic_io.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>

#include "lib/async/ctx.h"
#include "lib/base/format.h"

namespace ferni::lib::http::h3 {

// ngtcp2 counts time in nanoseconds and compares stamps with each other, so the connection's
// initial_ts, its packet writes and its expiry must come from this same clock.
ngtcp2_tstamp NowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(async::Clock::now().time_since_epoch()).count());
}

void RandomBytes(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// A family other than AF_INET is read as IPv6. The port always follows the last colon, which
// certKey relies on to cut it off: "[::1]:443" becomes "[::1]".
std::string AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return Sprintf("%s:%d", buf, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return Sprintf("[%s]:%d", buf, ntohs(a->sin6_port));
}

// Lends pointers into the strings rather than copies, so a handed chunk must be neither changed
// nor moved until it is acknowledged. A deque allows that: adding at the back or dropping the
// front leaves the other elements in place. Returns 0 when everything queued was already handed
// out.
std::size_t HandChunks(std::deque<std::string>& out, std::size_t& handed, nghttp3_vec* vec, std::size_t veccnt) {
  std::size_t n = 0;
  while (n < veccnt && handed < out.size()) {
    std::string& chunk = out[handed++];
    vec[n].base = reinterpret_cast<uint8_t*>(chunk.data());
    vec[n].len = chunk.size();
    ++n;
  }
  return n;
}

// An acknowledgement may end inside a chunk, and front_acked remembers how far into the first one
// it got. With chunks of 1000 and 500 bytes both handed out, len 1200 drops the first, leaves
// handed at 1, front_acked at 200 and queued at 300; a further 300 empties the queue.
void AckChunks(std::deque<std::string>& out, std::size_t& handed, std::size_t& front_acked, std::size_t& queued,
               uint64_t len) {
  while (len > 0 && !out.empty() && handed > 0) {
    const std::size_t take = std::min<uint64_t>(len, out.front().size() - front_acked);
    front_acked += take;
    queued -= take;
    len -= take;
    if (front_acked == out.front().size()) {
      out.pop_front();
      // handed counts from the front of the queue, so it moves down with each chunk dropped;
      // otherwise HandChunks would skip a chunk not yet given out.
      --handed;
      front_acked = 0;
    }
  }
}

ssize_t ReceiveDatagram(int fd, uint8_t* buf, size_t cap, sockaddr_storage& local, sockaddr_storage& remote,
                        socklen_t& remote_len) {
  iovec iov{buf, cap};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &remote;
  msg.msg_namelen = sizeof remote;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  // recvmsg has replaced the buffer size in msg_namelen with the length of the sender's address.
  remote_len = msg.msg_namelen;
  // Only the IP in local is replaced; its port stays the socket's own. Without a matching control
  // message local stays as the caller set it.
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO && local.ss_family == AF_INET) {
      in_pktinfo pi;
      // Copied out because the payload of a control message need not be aligned for the struct.
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      reinterpret_cast<sockaddr_in*>(&local)->sin_addr = pi.ipi_addr;
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO && local.ss_family == AF_INET6) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = pi.ipi6_addr;
    }
  }
  return n;
}

namespace {

// Appends a control message with info to msg, whose buffer has room for it.
template <class Info>
void addControl(msghdr& msg, int level, int type, const Info& info) {
  // Each message takes CMSG_SPACE bytes, so the next one starts aligned.
  auto* cm = reinterpret_cast<cmsghdr*>(static_cast<char*>(msg.msg_control) + msg.msg_controllen);
  cm->cmsg_level = level;
  cm->cmsg_type = type;
  cm->cmsg_len = CMSG_LEN(sizeof(Info));
  std::memcpy(CMSG_DATA(cm), &info, sizeof info);
  msg.msg_controllen += CMSG_SPACE(sizeof(Info));
}

// Set once a send with segmentation offload failed: the kernel or the
// device cannot do it, and datagrams then go one by one.
std::atomic<bool> gso_unavailable{false};

// Returns false only when the offload was refused, so the caller may send the same bytes another
// way. Other errors also give true, since a lost datagram is not retried here.
bool sendOnce(int fd, const ngtcp2_path& path, bool from_local, const uint8_t* data, size_t len, size_t segment) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = path.remote.addr;
  msg.msg_namelen = path.remote.addrlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Sized for the larger of the two address messages plus the segment size. msg_controllen starts
  // at 0 and addControl raises it, so the buffer must grow if another message is added.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  msg.msg_control = control;
  if (from_local && path.local.addr && path.local.addr->sa_family == AF_INET) {
    in_pktinfo pi{};
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(path.local.addr)->sin_addr;
    addControl(msg, IPPROTO_IP, IP_PKTINFO, pi);
  } else if (from_local && path.local.addr && path.local.addr->sa_family == AF_INET6) {
    in6_pktinfo pi{};
    pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(path.local.addr)->sin6_addr;
    addControl(msg, IPPROTO_IPV6, IPV6_PKTINFO, pi);
  }
  if (segment > 0) addControl(msg, SOL_UDP, UDP_SEGMENT, static_cast<uint16_t>(segment));
  if (msg.msg_controllen == 0) msg.msg_control = nullptr;
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return true;
    if (errno == EINTR) continue;
    // A full buffer loses the datagrams like the network would; only a
    // refused offload is worth another try.
    return !(segment > 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT));
  }
}

}  // namespace

void SendDatagram(int fd, const ngtcp2_path& path, bool from_local, const uint8_t* data, size_t len, size_t segment) {
  if (segment == 0 || segment >= len) {
    sendOnce(fd, path, from_local, data, len, 0);
    return;
  }
  // Relaxed order is enough because the flag guards no other data: a thread that sees it late only
  // makes one more refused attempt.
  if (!gso_unavailable.load(std::memory_order_relaxed)) {
    if (sendOnce(fd, path, from_local, data, len, segment)) return;
    gso_unavailable.store(true, std::memory_order_relaxed);
  }
  // Cuts the run where the offload would have: 2500 bytes with segment 1000 go out from offsets 0,
  // 1000 and 2000 as 1000, 1000 and 500 bytes.
  for (size_t off = 0; off < len; off += segment) sendOnce(fd, path, from_local, data + off, std::min(segment, len - off), 0);
}

// A non-zero liberr wins and app_code is then ignored. An error from ngtcp2 also comes back as 0,
// the same as having nothing to send.
size_t WriteClose(ngtcp2_conn* conn, uint64_t app_code, int liberr, uint8_t* buf, size_t cap,
                  ngtcp2_path_storage& ps) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_application_error(&ccerr, app_code, nullptr, 0);
  }
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, cap, &ccerr, NowTs());
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// While closing, the three timeouts count from this call: a probe timeout of 100 ms gives 300 ms.
std::chrono::nanoseconds TimeToExpiry(ngtcp2_conn* conn, bool closing) {
  const ngtcp2_tstamp now = NowTs();
  const ngtcp2_tstamp expiry = closing ? now + 3 * ngtcp2_conn_get_pto(conn) : ngtcp2_conn_get_expiry(conn);
  // No timer due (the largest time stamp): look again in a while.
  constexpr ngtcp2_tstamp kMaxWait = 3600 * NGTCP2_SECONDS;
  // The stamps are unsigned, so an expiry already past must be caught before subtracting or it
  // would wrap to a huge wait; it gives 0, due now.
  return std::chrono::nanoseconds(expiry > now ? std::min(expiry - now, kMaxWait) : 0);
}

}  // namespace ferni::lib::http::h3

/*
 * Checks over real loopback sockets that SendDatagram keeps datagram boundaries, both for a run
 * cut into segments and for data sent whole. The outcome must be the same whether the kernel
 * splits the run or the fallback loop does.
 */
#include "lib/http/h3/quic_io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ferni::lib::http::h3 {
namespace {

// Two UDP sockets on loopback, the second one's address known.
struct UdpPair {
  int a = -1, b = -1;
  sockaddr_in to{};
  UdpPair() {
    a = ::socket(AF_INET, SOCK_DGRAM, 0);
    b = ::socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(b, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The bind asked for port 0, so the port the kernel picked is read back into to, where Path
    // finds it.
    socklen_t len = sizeof to;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&to), &len);
    // With a receive timeout of two seconds, a datagram that never arrives fails the test instead
    // of hanging it.
    timeval tv{2, 0};
    ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPair() {
    ::close(a);
    ::close(b);
  }
  // The path points into this object, so the pair must outlive it. It has no local address, which
  // suits sends with from_local false.
  ngtcp2_path Path() {
    return ngtcp2_path{{nullptr, 0}, {reinterpret_cast<ngtcp2_sockaddr*>(&to), sizeof to}, nullptr};
  }
  std::vector<std::string> Receive(int count) {
    std::vector<std::string> got;
    char buf[2048];
    for (int i = 0; i < count; ++i) {
      const ssize_t n = ::recv(b, buf, sizeof buf, 0);
      // Stops at the first timeout, so a short result means datagrams were missing.
      if (n < 0) break;
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

TEST(QuicIo, OneSendOfARunArrivesAsItsDatagrams) {
  UdpPair p;
  std::string run = std::string(1000, 'a') + std::string(1000, 'b') + std::string(500, 'c');
  SendDatagram(p.a, p.Path(), false, reinterpret_cast<const uint8_t*>(run.data()), run.size(), 1000);
  const std::vector<std::string> got = p.Receive(3);
  // Fatal, because the lines below index all three entries.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::string(1000, 'a'));
  EXPECT_EQ(got[1], std::string(1000, 'b'));
  EXPECT_EQ(got[2], std::string(500, 'c'));

  // Without a segment size, or one the datagram fits in, it goes whole.
  const std::string one(700, 'd');
  SendDatagram(p.a, p.Path(), false, reinterpret_cast<const uint8_t*>(one.data()), one.size());
  // A segment equal to the length, 700 of 700, is the edge where the data still counts as one
  // datagram.
  SendDatagram(p.a, p.Path(), false, reinterpret_cast<const uint8_t*>(one.data()), one.size(), 700);
  EXPECT_EQ(p.Receive(2), (std::vector<std::string>{one, one}));
}

}  // namespace
}  // namespace ferni::lib::http::h3

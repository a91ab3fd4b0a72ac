/*
 * Turns an address into a sockaddr_un and makes a single non-blocking connect, giving null on
 * failure.
 */
#include "lib/net/unix_connect.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "lib/net/socket_open.h"
#include "lib/net/tcp_conn.h"

namespace ferni::lib::net {

ConnPtr ConnectUnixNow(boost::asio::io_context& io, std::string_view address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof sa.sun_path) return nullptr;
  std::memcpy(sa.sun_path, address.data(), address.size());
  const bool abstract = address[0] == '@';
  if (abstract) sa.sun_path[0] = '\0';
  // Every counted byte belongs to an abstract name, so only a path counts its terminator: "@ab"
  // adds 3 to the offset, "/ab" adds 4.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  IoContextTcpConn::Socket socket(io.get_executor());
  const boost::system::error_code ec = OpenNonBlocking(socket, AF_UNIX, 0, true);
  if (ec || ::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) return nullptr;
  return std::make_unique<IoContextTcpConn>(std::move(socket), LocalPeer{std::string(address)});
}

}  // namespace ferni::lib::net

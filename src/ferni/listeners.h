// The shared listener pool: every listen through NetworkAddress::Listen takes
// a reference on one socket in a process-wide pool and gets a private
// wrapper. Closing the wrapper ends that caller's use at once (its pending
// and later accepts or reads fail with the fake-closed error) and drops its
// reference; the socket closes only when the last reference goes. So a new
// configuration can take over the sockets of the old one on every reload
// without a moment in which the port is unbound.
//
// The wrappers are awaited from coroutines on event loops; each loop must be
// run by one thread (as the runtime's loops are). A connection is accepted
// onto the loop of the coroutine that awaits Accept, and stays there.
#pragma once

#include <sys/socket.h>

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ferni/network_address.h"
#include "lib/net/listener.h"
#include "ferni/usagepool.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"

namespace ferni {

// Closes whichever of the two it holds.
Error CloseListened(const Listened& listened);

// The cause of every error of a fake-closed wrapper: "QUIC listener 'closed' 😉".
const Error& ErrFakeClosed();
// "<op> <network> <address>: QUIC listener 'closed' 😉", with ErrFakeClosed
// as its cause, for an operation on a closed wrapper.
Error FakeClosedError(std::string_view op, const lib::net::SocketAddress& addr);
// "use of closed network connection"
const Error& ErrNetClosing();
// "unix socket is already in use by another process", the cause of
// "cannot reuse socket <path>: ..." when another process listens on a path.
const Error& ErrUnixSocketInUse();

// The process-wide pool of listeners and packet sockets, by "network/address".
UsagePool& ListenerPool();

// Opens a listener for an extra network kind.
using ListenerFunc =
    std::function<Result<Listened>(const lib::async::Ctx& ctx, std::string_view network, std::string_view host,
                                   std::string_view port, unsigned portOffset, const ListenConfig& config)>;
// Makes Listen hand addresses of network (lower case, exact match) to fn.
// The platform's own networks are reserved; registering a network twice
// stops the process. Meant for process start.
void RegisterNetwork(std::string_view network, ListenerFunc fn);

}  // namespace ferni

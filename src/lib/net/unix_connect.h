// Connecting to a local stream socket ("/path" or "@abstract") at once: a
// local connect completes or fails on the spot, so the common case needs
// no timer, no readiness wait and no address queries afterwards.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string_view>

#include "lib/net/conn.h"

namespace ferni::lib::net {

// The connection, or null when it could not be made right away (the
// listener's backlog is full, the socket is missing, the path is too
// long...): the caller then takes its general dial path, which waits or
// reports the error in its own words.
ConnPtr ConnectUnixNow(boost::asio::io_context& io, std::string_view address);

}  // namespace ferni::lib::net

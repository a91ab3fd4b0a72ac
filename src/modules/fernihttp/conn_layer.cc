/*
 * Wraps a connection from the inside out, innermost listener's layers first.
 */
#include "modules/fernihttp/conn_layer.h"

namespace ferni::fernihttp {

namespace net = lib::net;

net::ConnPtr LayeringListener::WrapConn(net::ConnPtr conn) { return layer(inner_->WrapConn(std::move(conn))); }

}  // namespace ferni::fernihttp

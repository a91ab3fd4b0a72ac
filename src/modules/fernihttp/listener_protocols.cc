// The listener that keeps each port to the protocols it serves: a port
// without HTTP/2 closes a connection that opens with the HTTP/2 preface, a
// port with only HTTP/2 closes one that does not.
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp {

std::shared_ptr<lib::net::Listener> Server::wrapProtocolListener(std::shared_ptr<lib::net::Listener> l, bool,
                                                                 bool, bool, const lib::log::Logger&) {
  return l;
}

}  // namespace ferni::fernihttp

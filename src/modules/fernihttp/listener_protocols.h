// Keeping a plain-text port to the HTTP versions it serves: a listener whose
// connections are closed as soon as their first bytes show a protocol the
// port does not serve.
#pragma once

#include <memory>
#include <string_view>

#include "lib/log/logger.h"
#include "modules/fernihttp/conn_layer.h"

namespace ferni::fernihttp {

// What an HTTP/2 client sends first (prior knowledge).
inline constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Over l: with h2_expected, a connection whose first bytes stray from the
// HTTP/2 preface is closed at the first stray byte; without, one that sends
// the whole preface is closed at its last byte. The closing read reports end
// of file and nothing is written; bytes read after the decision pass
// untouched.
std::shared_ptr<LayeringListener> NewHTTP2Listener(std::shared_ptr<lib::net::Listener> l, bool h2_expected,
                                                   const lib::log::Logger& logger);

}  // namespace ferni::fernihttp

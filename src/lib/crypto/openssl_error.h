// Errors from OpenSSL calls: the caller's words followed by what the OpenSSL
// error queue holds for this thread (which is emptied on the way).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::crypto {

// "<what>: <queued reasons joined by "; ">", or just <what> when the queue is
// empty. Always clears the queue.
Error OpenSSLError(std::string_view what);

// The queued reasons alone ("" when none); clears the queue.
std::string TakeOpenSSLErrors();

}  // namespace ferni::lib::crypto

// Errors of HTTP/3 streams that ended with an error code, shared by both
// ends: the code, and whether the peer sent it, stay readable from the error.
#pragma once

#include <cstdint>

#include "lib/base/error.h"

namespace ferni::lib::http {

// An HTTP/3 stream ended by an error code instead of completing.
struct H3StreamErrorPayload final : ErrorPayload {
  uint64_t code = 0;
  bool remote = false;  // sent by the peer
  H3StreamErrorPayload(uint64_t c, bool r) : code(c), remote(r) {}
};

// "http3: stream <id> reset [by the peer] with error code 0x<code>".
Error H3StreamError(int64_t id, uint64_t code, bool remote);

// Whether err wraps a stream the peer reset with H3_REQUEST_CANCELLED.
bool IsH3RequestCancelledByPeer(const Error& err);

}  // namespace ferni::lib::http

// Memory for the server's HTTP/2 sessions (internal).
#pragma once

#include <nghttp2/nghttp2.h>

namespace ferni::lib::http::detail {

// A session makes and drops a handful of small blocks for every stream
// (the stream, its queued frames, the head's fields): they come back from
// per-thread free lists by size class instead of the general allocator.
// Null under AddressSanitizer, which should see every block come and go.
nghttp2_mem* H2SessionMemory();
// The free lists themselves, whatever the build.
nghttp2_mem* H2RecyclingMemory();

}  // namespace ferni::lib::http::detail

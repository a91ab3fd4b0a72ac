// The request body as placeholder values ("http.request.body",
// "http.request.body_base64").
//
// Looking a placeholder up cannot wait for the network, so the body is read
// ahead: a handler about to resolve text that names the body placeholders
// first awaits PrefetchRequestBody. That reads the body into memory, up to a
// limit, and puts the bytes back as the request's body, so that the
// placeholders answer from them and later handlers read the same bytes
// again. Without a prefetch the placeholders yield ErrRequestBodyNotPrefetched
// as their value rather than guessing.
#pragma once

#include <cstdint>
#include <string_view>

#include "ferni/placeholder_value.h"
#include "lib/async/task.h"
#include "lib/base/error.h"

namespace ferni::lib::http {
class Request;
}

namespace ferni::fernihttp {

// Bodies are held whole in memory: this bounds what a prefetch reads unless
// the caller asks for less.
inline constexpr int64_t kMaxPlaceholderBodyBytes = int64_t{1} << 20;

// Reads r's body ahead for the body placeholders (a body already read ahead
// is left as it is). A body over limit bytes (limit >= 0), or one that a
// size limit put on it by an earlier handler stops, is not kept: the
// placeholders then yield a RequestBodyLimitError, later reads of the body
// fail with a 413 handler error, and the same RequestBodyLimitError is
// returned here. Any other read failure keeps the bytes read until then as
// the body, and returns no error.
lib::async::Task<lib::Error> PrefetchRequestBody(lib::http::Request& r, int64_t limit = kMaxPlaceholderBodyBytes);

// Whether text names a body placeholder: the test a handler makes before
// prefetching for it.
bool MentionsRequestBody(std::string_view text);

// The value of the body placeholders when the body was not read ahead.
const lib::Error& ErrRequestBodyNotPrefetched();

// The value of "http.request.body" (as_base64 false) or
// "http.request.body_base64" for r: the empty text without a body, the bytes
// read ahead (all of them, however much of the body handlers have read
// since), a RequestBodyLimitError, or ErrRequestBodyNotPrefetched.
PlaceholderValue requestBodyPlaceholder(const lib::http::Request& r, bool as_base64);

}  // namespace ferni::fernihttp

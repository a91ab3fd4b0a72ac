/*
 * Builds the error for a stream reset with its code and origin as a typed payload, so the
 * cancellation check reads those fields and not the message.
 */
#include "lib/http/h3/h3_errors.h"

#include <nghttp3/nghttp3.h>

#include "lib/base/format.h"

namespace ferni::lib::http {

Error H3StreamError(int64_t id, uint64_t code, bool remote) {
  return Error::WithPayload(
      Sprintf("http3: stream %d %s with error code 0x%x", id, remote ? "reset by the peer" : "reset", code),
      H3StreamErrorPayload(code, remote));
}

bool IsH3RequestCancelledByPeer(const Error& err) {
  const auto* p = As<H3StreamErrorPayload>(err);
  return p && p->remote && p->code == NGHTTP3_H3_REQUEST_CANCELLED;
}

}  // namespace ferni::lib::http

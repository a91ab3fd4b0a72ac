/*
 * Defines the HTTP layer's errors in two forms: fixed ones, each a single shared object handed out
 * by reference, and two that are built on each call because they wrap another error or carry a
 * number.
 */
#include "lib/http/errors.h"

#include "lib/base/format.h"

namespace ferni::lib::http {

// The static inside the function is built on the first call, once even with several threads, so
// use during static initialization finds it ready.
#define FERNI_HTTP_SENTINEL(name, text) \
  const Error& name() {                 \
    static const Error e = Error::Lasting(text); \
    return e;                           \
  }

FERNI_HTTP_SENTINEL(ErrNotSupported, "feature not supported")
FERNI_HTTP_SENTINEL(ErrHijacked, "http: connection has been hijacked")
FERNI_HTTP_SENTINEL(ErrBodyNotAllowed, "http: request method or response status code does not allow body")
FERNI_HTTP_SENTINEL(ErrContentLength, "http: wrote more than the declared Content-Length")
FERNI_HTTP_SENTINEL(ErrServerClosed, "http: Server closed")
FERNI_HTTP_SENTINEL(ErrAbortHandler, "http: abort Handler")
FERNI_HTTP_SENTINEL(ErrBodyReadAfterClose, "http: invalid Read on closed Body")
FERNI_HTTP_SENTINEL(ErrIOTimeout, "i/o timeout")
FERNI_HTTP_SENTINEL(ErrMissingBoundary, "no multipart boundary param in Content-Type")

#undef FERNI_HTTP_SENTINEL

Error ResponseHeaderTimeoutError() {
  return Error::Wrap("http: timeout awaiting response headers", ErrDeadlineExceeded());
}

Error InvalidStatusError(int code) { return Errorf("invalid WriteHeader code %d", code); }

}  // namespace ferni::lib::http

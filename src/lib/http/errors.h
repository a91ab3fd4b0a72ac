// Errors of the HTTP layer that callers test for with Is().
#pragma once

#include "lib/base/error.h"

namespace ferni::lib::http {

const Error& ErrNotSupported();        // "feature not supported": no writer in the chain offers it
const Error& ErrHijacked();            // "http: connection has been hijacked"
const Error& ErrBodyNotAllowed();      // "http: request method or response status code does not allow body"
const Error& ErrContentLength();       // "http: wrote more than the declared Content-Length"
const Error& ErrServerClosed();        // "http: Server closed"
const Error& ErrAbortHandler();        // "http: abort Handler"
const Error& ErrBodyReadAfterClose();  // "http: invalid Read on closed Body"
const Error& ErrIOTimeout();           // "i/o timeout": a read or write ran past its deadline
const Error& ErrMissingBoundary();     // "no multipart boundary param in Content-Type"
// "http: timeout awaiting response headers": the client waited past its
// response header timeout; a timeout, so it wraps ErrDeadlineExceeded().
Error ResponseHeaderTimeoutError();
// "invalid WriteHeader code %d" comes from InvalidStatusError.
Error InvalidStatusError(int code);

}  // namespace ferni::lib::http

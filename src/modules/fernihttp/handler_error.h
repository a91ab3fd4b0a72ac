// The error that carries an HTTP status out of a handler chain. Handlers
// return it (through Error) instead of writing an error page; the request
// road turns it into the server's error routes or a bare status.
#pragma once

#include <source_location>
#include <string>

#include "lib/base/error.h"

namespace ferni::fernihttp {

struct HandlerError final : lib::ErrorPayload {
  lib::Error err;        // the cause, may be empty
  int status_code = 0;   // 0: not set
  std::string id;        // ties a response to its log entries
  // Where the error was made; line 0 when unknown. Its text is Trace().
  std::source_location where{};

  // "function (file.cc:line)", empty when where is unknown.
  std::string Trace() const;
  // "{id=ID} TRACE: HTTP STATUS: CAUSE", parts left out when unset.
  std::string Text() const;
  // This value as an error (its message is Text(), its cause err).
  lib::Error AsError() const;
  std::string Describe() const override { return Text(); }
};

// The handler error in err's chain, or nullptr.
inline const HandlerError* AsHandlerError(const lib::Error& err) { return lib::As<HandlerError>(err); }
// err itself (not something it wraps) as a handler error, or nullptr.
inline const HandlerError* OwnHandlerError(const lib::Error& err) { return err.payload<HandlerError>(); }

// The constructor handlers use: a copy of the handler error found in err's
// chain with its missing ID, trace and status filled, or a new one wrapping
// err with the status, a new ID and the caller's location as trace.
lib::Error Error(int status_code, lib::Error err = {},
                 std::source_location where = std::source_location::current());

// A bare handler error: this status and cause, no ID, no trace.
lib::Error StatusError(int status_code, lib::Error cause = {});

// 9 characters from "abcdefghijkmnpqrstuvwxyz23456789"; safe from any thread.
std::string NewErrorID();

}  // namespace ferni::fernihttp

// The response side of a handler call, and the optional capabilities that a
// writer may offer. Capabilities are found at run time: a wrapper that does
// not offer one itself exposes the writer it wraps through Unwrapper, and
// ResponseController walks that chain inward until some writer offers the
// operation (or fails with ErrNotSupported()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/cached_cast.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/http/header.h"
#include "lib/net/conn.h"

namespace ferni::lib::http {

// A header named "Trailer:<name>" set after the body was written is sent as
// the trailer field <name> (so are names announced in the "Trailer" header).
inline constexpr std::string_view kTrailerPrefix = "Trailer:";

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header that WriteHeader (or the first Write) sends; later changes
  // only matter for trailers.
  virtual lib::http::Header& Header() = 0;
  // Sends the status: 1xx codes go out at once and may repeat; the first
  // final code (200-599) fixes the status, later ones are ignored. A code
  // outside 100-999 is refused with an error and changes nothing.
  virtual async::Task<Error> WriteHeader(int status_code) = 0;
  // Writes body bytes, buffered; the first write implies WriteHeader(200).
  virtual async::Task<Error> Write(std::span<const char> data) = 0;
  // Write without waiting: takes data when nothing has to wait; otherwise
  // takes nothing and gives nullopt (the caller then uses Write). Only
  // writers that hold small writes, and wrappers that pass them through
  // untouched, take anything.
  virtual std::optional<Error> WriteNow(std::span<const char> data) {
    (void)data;
    return std::nullopt;
  }
  // WriteHeader without waiting: gives its result when nothing has to be
  // sent for it; otherwise does nothing and gives nullopt (the caller then
  // uses WriteHeader). Only writers that merely note a final status, and
  // wrappers that pass it on untouched, give anything.
  virtual std::optional<Error> WriteHeaderNow(int status_code) {
    (void)status_code;
    return std::nullopt;
  }

  async::Task<Error> WriteString(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
};

// ---- optional capabilities ----

class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual ResponseWriter* Unwrap() = 0;
};

class Flusher {
 public:
  virtual ~Flusher() = default;
  // Sends everything written so far.
  virtual async::Task<Error> Flush() = 0;
};

class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  // Copies src to its end into the response (with sendfile when src is a
  // FileSection and the connection allows it). Returns the bytes copied.
  virtual async::Task<Result<int64_t>> ReadFrom(Reader& src) = 0;
  // ReadFrom without waiting: copies src whole when nothing has to wait and
  // says how much; otherwise takes nothing, writes nothing, and gives
  // nullopt (the caller then uses ReadFrom).
  virtual std::optional<Result<int64_t>> ReadFromNow(Reader& src) {
    (void)src;
    return std::nullopt;
  }
};

// What a hijacker gets: the connection, bytes already read from it but not
// consumed, and response bytes written but not yet sent (send them first).
struct Hijacked {
  net::ConnPtr conn;
  std::string buffered_in;
  std::string buffered_out;
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Takes the connection over; the server no longer touches it.
  virtual async::Task<Result<Hijacked>> Hijack() = 0;
};

struct PushOptions {
  std::string method;  // "GET" when empty
  lib::http::Header header;
};

class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual async::Task<Error> Push(std::string_view target, const PushOptions& options) = 0;
};

using Deadline = async::Clock::time_point;  // Deadline{} clears

class ReadDeadlineSetter {
 public:
  virtual ~ReadDeadlineSetter() = default;
  // Reads of the request body fail with ErrIOTimeout() from t on.
  virtual Error SetReadDeadline(Deadline t) = 0;
};

class WriteDeadlineSetter {
 public:
  virtual ~WriteDeadlineSetter() = default;
  // Writes of the response fail with ErrIOTimeout() from t on.
  virtual Error SetWriteDeadline(Deadline t) = 0;
};

class FullDuplexEnabler {
 public:
  virtual ~FullDuplexEnabler() = default;
  // Lets the handler read the request body while it writes the response.
  virtual Error EnableFullDuplex() = 0;
};

class Aborter {
 public:
  virtual ~Aborter() = default;
  // Ends the exchange without completing the response: the connection is
  // dropped (HTTP/1) or the stream reset (HTTP/2, HTTP/3).
  virtual void Abort() = 0;
};

// The first writer from w inward that offers Cap, or nullptr.
template <class Cap>
Cap* FindCapability(ResponseWriter& w) {
  ResponseWriter* cur = &w;
  for (int depth = 0; cur && depth < 64; ++depth) {
    if (Cap* cap = CachedCast<Cap>(cur)) return cap;
    auto* u = CachedCast<Unwrapper>(cur);
    if (!u) return nullptr;
    cur = u->Unwrap();
  }
  return nullptr;
}

class ResponseController {
 public:
  explicit ResponseController(ResponseWriter& w) : w_(&w) {}

  async::Task<Error> Flush();
  async::Task<Result<Hijacked>> Hijack();
  Error SetReadDeadline(Deadline t);
  Error SetWriteDeadline(Deadline t);
  Error EnableFullDuplex();
  // False when nothing in the chain can abort.
  bool Abort();

 private:
  ResponseWriter* w_;
};

}  // namespace ferni::lib::http

// Reading a response's records: FCGI_STDOUT content is the response data,
// FCGI_STDERR content is collected apart (up to a limit), FCGI_END_REQUEST
// ends the data. A connection that ends before FCGI_END_REQUEST ends the
// data with an unexpected end of stream: the response may be cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/http/buffers.h"
#include "lib/net/conn.h"
#include "modules/fernihttp/reverseproxy/fastcgi/record.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

// Standard error kept per request, at most; the rest is counted, not kept.
inline constexpr std::size_t kMaxStderr = 64 * 1024;

class streamReader final : public lib::http::Reader {
 public:
  explicit streamReader(lib::net::Conn& conn, std::size_t stderr_limit = kMaxStderr)
      : conn_(conn), stderr_limit_(stderr_limit) {}

  // Response data: at least one byte, or ErrEOF() once FCGI_END_REQUEST came.
  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override;
  // From the bytes already read off the connection.
  std::optional<lib::Result<std::size_t>> ReadNow(std::span<char> buf) override;
  // Puts bytes taken by Read back in front of the data (once, before any
  // other Read).
  void unread(std::string_view data) { pushback_.assign(data); }

  const std::string& stderrText() const { return stderr_; }
  // Bytes of standard error beyond the limit, dropped.
  std::size_t stderrDropped() const { return stderr_dropped_; }

 private:
  // Reads more bytes from the connection into in_.
  lib::async::Task<lib::Error> more();
  // The next record's header from what is buffered, after the previous
  // record's padding: nullopt while bytes are missing.
  std::optional<lib::Error> headerFromBuffer();
  // Takes what is buffered of an FCGI_STDERR record's content: true once
  // the whole of it was taken.
  bool stderrFromBuffer();

  lib::net::Conn& conn_;
  lib::http::detail::InBuffer in_;
  RecordType type_ = RecordType::kStdout;
  uint32_t remaining_ = 0;  // content bytes of the current record not read
  uint32_t padding_ = 0;    // padding of the current record not skipped
  bool ended_ = false;
  std::string pushback_;
  std::size_t pushback_off_ = 0;
  std::size_t stderr_limit_;
  std::string stderr_;
  std::size_t stderr_dropped_ = 0;
};

// "fcgi: invalid header version"
const lib::Error& ErrInvalidHeaderVersion();
// The connection ended before FCGI_END_REQUEST (wraps ErrUnexpectedEOF()).
const lib::Error& ErrMissingEndRequest();

}  // namespace ferni::fernihttp::reverseproxy::fastcgi

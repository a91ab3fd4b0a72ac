// HTTP/1.1 message framing, strict and bounded: the request head (request
// line and header fields) and the chunked transfer coding. Anything that
// could be read two ways by two parsers (request smuggling) is refused:
// Content-Length with Transfer-Encoding, differing or malformed lengths,
// codings other than a single "chunked", obs-fold, bare CR or LF, control
// bytes in field values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/http/header.h"
#include "lib/http/request.h"

namespace ferni::lib::http {

struct H1Limits {
  std::size_t max_header_bytes = 1 << 20;  // request line and fields together
  std::size_t max_header_count = 100;
};

// Why a head was refused: the status to answer with and a short text.
struct H1Error {
  int status = 0;  // 0: no error
  std::string_view message;
  explicit operator bool() const { return status != 0; }
};

// Finds the end of a request head (or, made with kResponse, a response
// head) as bytes arrive, checking line endings on the way (so a head with a
// bare LF fails at once instead of waiting).
class H1HeadScanner {
 public:
  enum class State { kIncomplete, kComplete, kError };
  enum class Kind { kRequest, kResponse };
  explicit H1HeadScanner(Kind kind = Kind::kRequest) : kind_(kind) {}
  // Scans buf (which holds everything received for this head so far; only
  // the new bytes are examined). On kComplete, HeadSize() is the length of
  // the head including its final empty line.
  State Scan(std::string_view buf, const H1Limits& limits);
  std::size_t HeadSize() const { return head_size_; }
  const H1Error& Error() const { return error_; }
  void Reset() { *this = H1HeadScanner(kind_); }

 private:
  H1Error tooLarge() const;
  Kind kind_;
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t head_size_ = 0;
  int leading_ = 0;
  bool seen_line_ = false;
  H1Error error_;
};

// What the head says about the message's framing and connection.
struct H1Framing {
  bool chunked = false;
  int64_t content_length = 0;  // when not chunked
  bool keep_alive = true;
  bool expect_continue = false;
  bool h2_preface = false;  // "PRI * HTTP/2.0": a prior-knowledge HTTP/2 client
};

// Parses a complete head (as found by the scanner) into req (method, URL,
// request_uri, proto, header, host, content_length, transfer_encoding,
// close) and framing.
H1Error ParseRequestHead(std::string_view head, const H1Limits& limits, Request& req, H1Framing& framing);

// Parses header field lines ("Name: value\r\n"... up to and excluding the
// final empty line) into h. Used for trailers too.
H1Error ParseFieldLines(std::string_view lines, const H1Limits& limits, Header& h);

// A response head: the status line's parts and the header fields.
struct H1ResponseHead {
  int status_code = 0;
  std::string status;  // "200 OK": code, space, reason phrase (which may be empty)
  int proto_minor = 1;
  Header header;
};

// How a response's body is framed (RFC 9112 section 6.3).
struct H1ResponseFraming {
  bool no_body = false;  // HEAD, 1xx, 204, 304, a 2xx answer to CONNECT
  bool chunked = false;
  // When neither: the length, or -1 to read until the connection ends.
  int64_t content_length = -1;
  bool keep_alive = true;
};

// Parses a complete response head (as found by a kResponse scanner): a
// strict status line "HTTP/1.x DDD reason", fields as for requests. Then
// decides the framing for an answer to `method`: Content-Length with
// Transfer-Encoding, differing or malformed lengths and codings other than
// a single "chunked" are refused. Errors carry status 502.
H1Error ParseResponseHead(std::string_view head, const H1Limits& limits, std::string_view method,
                          H1ResponseHead& out, H1ResponseFraming& framing);

// The chunked transfer coding, decoded incrementally without copying.
class ChunkedDecoder {
 public:
  enum class State { kNeedMore, kData, kDone, kError };
  explicit ChunkedDecoder(const H1Limits& limits) : limits_(limits) {}

  // Examines the framing bytes at the start of in, up to the next body
  // bytes. kData: DataRemaining() body bytes follow (the caller takes them
  // and reports them with ConsumeData); kDone: the last chunk and the
  // trailer section ended (trailers go to `trailer`); kNeedMore: everything
  // in was consumed, give more; kError: the coding is malformed. `consumed`
  // tells how many bytes of in were used.
  State Decode(std::string_view in, std::size_t& consumed, Header& trailer);
  // n (at most DataRemaining()) body bytes were taken.
  void ConsumeData(uint64_t n);
  std::string_view ErrorText() const { return error_; }
  // Body bytes of the current chunk not yet taken (0 between chunks).
  uint64_t DataRemaining() const { return step_ == Step::kData ? remaining_ : 0; }
  bool Done() const { return step_ == Step::kDone; }

 private:
  enum class Step { kSize, kExt, kSizeLF, kData, kDataCR, kDataLF, kTrailer, kDone, kError };
  State fail(std::string_view why);

  H1Limits limits_;
  Step step_ = Step::kSize;
  uint64_t size_ = 0;
  int size_digits_ = 0;
  uint64_t remaining_ = 0;
  std::size_t ext_bytes_ = 0;
  std::string trailer_buf_;
  std::string_view error_;
};

}  // namespace ferni::lib::http

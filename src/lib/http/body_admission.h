// What a multiplexed response writer (HTTP/2, HTTP/3) knows of its body so
// far, and the checks each body write passes before its bytes are queued:
// one status, the declared length never exceeded, HEAD counted but not sent,
// and no sending past the write deadline.
#pragma once

#include <cstdint>

#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/http/header.h"
#include "lib/http/status.h"

namespace ferni::lib::http {

class BodyAdmission {
 public:
  int Status() const { return status_; }
  bool StatusWritten() const { return wrote_header_; }
  void SetStatus(int code) {
    status_ = code;
    wrote_header_ = true;
  }
  // A body or the end of the handler without a status means 200.
  void DefaultStatus() {
    if (!wrote_header_) SetStatus(kStatusOK);
  }
  bool BodyAllowed() const;
  // Content-Length as the handler set it (-1 when absent or invalid).
  int64_t DeclaredLength() const { return declared_len_; }
  void LearnDeclaredLength(const Header& h);
  int64_t Written() const { return written_; }
  void SetWritten(int64_t n) { written_ = n; }
  // The body ends short of its declared length: the client must not take it
  // for complete.
  bool EndsShort(bool head_request) const;

  // The head goes out now: the length the handler declared, unless a body
  // already started under one.
  void LearnAtCommit(const Header& h) {
    if (written_ == 0 || declared_len_ < 0) LearnDeclaredLength(h);
  }
  // The handler has returned: whether its body ended short, taking the
  // declared length first when nothing was written before the head.
  bool EndsShortAtFinish(const Header& h, bool committed, bool head_request) {
    DefaultStatus();
    if (!committed && written_ == 0) LearnDeclaredLength(h);
    return EndsShort(head_request);
  }
  // The Content-Length the head carries (-1: none). `final` when the
  // handler has returned, so that the whole body is known.
  int64_t LengthToSend(bool final, bool trailers, bool head_request) const;

  // Counts a write of n body bytes. The error is ErrIOTimeout() when the
  // deadline has passed: the caller resets the stream then. send tells
  // whether the bytes go on the wire (not for HEAD, nor for nothing).
  Error Admit(int64_t n, const Header& h, bool committed, bool head_request, async::Clock::time_point deadline,
              bool& send);

 private:
  int status_ = 0;
  bool wrote_header_ = false;
  int64_t declared_len_ = -1;
  int64_t written_ = 0;
};

}  // namespace ferni::lib::http

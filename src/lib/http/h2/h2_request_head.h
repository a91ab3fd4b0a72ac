// The fields of a request head or of its trailers, checked as they are
// decoded (RFC 9113 8.2 and 8.3) and passed on to their stream (internal).
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/http/h2/hpack.h"

namespace ferni::lib::http::detail {

class H2Stream;

// Which pseudo-field a field of a request head is (0: a regular field).
enum H2Pseudo : uint8_t { kH2Method = 1, kH2Scheme = 2, kH2Path = 4, kH2Authority = 8, kH2Protocol = 16 };

class H2RequestHead final : public HpackFieldSink {
 public:
  // Starts a block for s (null: the block is decoded and dropped).
  void Begin(H2Stream* s, bool trailers);
  void OnField(std::string_view name, std::string_view value, int static_name) override;
  // After the block: false when it is malformed (its stream is reset).
  // Extended CONNECT (":protocol") is allowed: we announce it.
  bool End();
  // The Content-Length the head declared (-1: none).
  int64_t ContentLength() const { return content_length_; }

 private:
  // Checks a pseudo-field and returns which it is (0 once the head is malformed).
  uint8_t pseudo(std::string_view name, std::string_view value, int static_name);
  void regular(std::string_view name, std::string_view value, int static_name);

  H2Stream* s_ = nullptr;
  bool trailers_ = false;
  bool malformed_ = false;
  bool regular_seen_ = false;
  bool connect_ = false;
  uint8_t pseudo_ = 0;
  int64_t content_length_ = -1;
};

}  // namespace ferni::lib::http::detail

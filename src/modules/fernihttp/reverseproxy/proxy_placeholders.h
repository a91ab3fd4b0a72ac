// The proxy's placeholders of one request ({http.reverse_proxy.upstream.*},
// .status_code, .header.NAME, ...): the handler records what it learns as
// plain values, and they are turned into placeholder values only when
// something asks for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ferni/replacer.h"
#include "lib/http/header.h"
#include "modules/fernihttp/reverseproxy/upstreams.h"

namespace ferni::fernihttp::reverseproxy {

class ProxyPlaceholders final : public ReplacerProvider {
 public:
  // The request's record, added to repl on first use; it lives as long as
  // repl, so the access log still sees it.
  static ProxyPlaceholders& Of(Replacer& repl);

  std::optional<PlaceholderValue> Lookup(std::string_view name) const override;

  // The upstream an attempt picked, and its counts at that time.
  void SetUpstream(const DialInfo& di, int64_t requests, int64_t max_requests, int64_t fails);
  // The upstream's response head; the header is kept as it arrived.
  void SetResponse(int status_code, std::string_view status_text, const lib::http::Header& header);

  std::optional<std::chrono::nanoseconds> latency;            // to the response head
  std::optional<std::chrono::nanoseconds> upstream_duration;  // to the end of the response
  std::optional<std::chrono::nanoseconds> duration;           // of all attempts
  std::optional<int> retries;
  // Only while a retry rule is matched against a transport error.
  bool is_transport_error = false;

 private:
  std::optional<PlaceholderValue> upstreamValue(std::string_view name) const;
  std::optional<PlaceholderValue> headerValue(std::string_view name) const;

  bool has_upstream_ = false;
  DialInfo dial_;
  int64_t requests_ = 0;
  int64_t max_requests_ = 0;
  int64_t fails_ = 0;

  bool has_response_ = false;
  int status_code_ = 0;
  std::string status_text_;
  lib::http::Header header_;
};

}  // namespace ferni::fernihttp::reverseproxy

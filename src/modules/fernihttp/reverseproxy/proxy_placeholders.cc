/*
 * Resolves names that start with "http.reverse_proxy." to values describing a proxied exchange. Of
 * ties one instance to a Replacer, and SetUpstream and SetResponse fill it as the exchange
 * proceeds. Lookup strips the prefix and hands upstream and header names to their own helpers. A
 * name whose data has not been recorded yet gives nullopt, so the answer depends on when the
 * lookup happens.
 */
#include "modules/fernihttp/reverseproxy/proxy_placeholders.h"

#include <memory>

#include "lib/time/duration.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

constexpr std::string_view kPrefix = "http.reverse_proxy.";
// Only the address matters, as the identity under which the provider is registered; the value is
// never read.
const char kProviderKey = 0;

PlaceholderValue durationValue(std::chrono::nanoseconds d) { return lib::Duration(d.count()); }
// The cast comes before the division so that fractions survive: 1,500,000 ns gives 1.5.
PlaceholderValue millisValue(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

ProxyPlaceholders& ProxyPlaceholders::Of(Replacer& repl) {
  // The unchecked downcast relies on nothing but a ProxyPlaceholders being added under this key,
  // whose address is local to this file.
  if (ReplacerProvider* p = repl.FindProvider(&kProviderKey)) return static_cast<ProxyPlaceholders&>(*p);
  return static_cast<ProxyPlaceholders&>(repl.AddProvider(&kProviderKey, std::make_unique<ProxyPlaceholders>()));
}

// A later call overwrites every field, so lookups describe the latest upstream. The counts are the
// numbers passed in and do not follow later changes.
void ProxyPlaceholders::SetUpstream(const DialInfo& di, int64_t requests, int64_t max_requests, int64_t fails) {
  has_upstream_ = true;
  dial_.Network = di.Network;
  dial_.Address = di.Address;
  dial_.Host = di.Host;
  dial_.Port = di.Port;
  requests_ = requests;
  max_requests_ = max_requests;
  fails_ = fails;
}

void ProxyPlaceholders::SetResponse(int status_code, std::string_view status_text, const lib::http::Header& header) {
  has_response_ = true;
  status_code_ = status_code;
  status_text_ = status_text;
  // (A field list of the thread's spares, rather than a new one.)
  header_.Reserve(header.Fields().size());
  header_ = header;
}

std::optional<PlaceholderValue> ProxyPlaceholders::Lookup(std::string_view name) const {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  // The offset is the length of "upstream.", so "upstream.latency_ms" is passed on as
  // "latency_ms". Names in this group return here even when unresolved.
  if (name.starts_with("upstream.")) return upstreamValue(name.substr(9));
  if (name.starts_with("header.")) return headerValue(name.substr(7));
  if (name == "status_code" && has_response_) return PlaceholderValue(status_code_);
  if (name == "status_text" && has_response_) return PlaceholderValue(status_text_);
  if (name == "retries" && retries) return PlaceholderValue(*retries);
  if (name == "duration" && duration) return durationValue(*duration);
  if (name == "duration_ms" && duration) return millisValue(*duration);
  // There is no false result: the name yields true or stays unresolved.
  if (name == "is_transport_error" && is_transport_error) return PlaceholderValue(true);
  return std::nullopt;
}

std::optional<PlaceholderValue> ProxyPlaceholders::upstreamValue(std::string_view name) const {
  if (name == "latency" && latency) return durationValue(*latency);
  if (name == "latency_ms" && latency) return millisValue(*latency);
  if (name == "duration" && upstream_duration) return durationValue(*upstream_duration);
  if (name == "duration_ms" && upstream_duration) return millisValue(*upstream_duration);
  // The timings above depend only on their own optionals, so they resolve even without a recorded
  // upstream; everything below needs one.
  if (!has_upstream_) return std::nullopt;
  if (name == "address") return PlaceholderValue(dial_.String());
  if (name == "hostport") return PlaceholderValue(dial_.Address);
  if (name == "host") return PlaceholderValue(dial_.Host);
  if (name == "port") return PlaceholderValue(dial_.Port);
  if (name == "requests") return PlaceholderValue(requests_);
  if (name == "max_requests") return PlaceholderValue(max_requests_);
  if (name == "fails") return PlaceholderValue(fails_);
  return std::nullopt;
}

// The values of the field of exactly that name, joined by commas in their
// order.
std::optional<PlaceholderValue> ProxyPlaceholders::headerValue(std::string_view name) const {
  if (!has_response_) return std::nullopt;
  // The optional tells a missing field from one with an empty value. Values "a", "" and "b" give
  // "a,,b", while a single empty value gives an empty string, not nullopt.
  std::optional<std::string> joined;
  for (const lib::http::Header::Field& f : header_.Fields()) {
    // The comparison is case-sensitive, so "content-type" does not match a field stored as
    // "Content-Type".
    if (f.placeholder || f.name != name) continue;
    if (joined) {
      *joined += ',';
      *joined += f.value;
    } else {
      joined = f.value;
    }
  }
  if (!joined) return std::nullopt;
  return PlaceholderValue(std::move(*joined));
}

}  // namespace ferni::fernihttp::reverseproxy

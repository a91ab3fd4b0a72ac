/*
 * Delivers encoded OTLP requests and repeats the tries that fail in a passing way. New checks the
 * endpoint and builds a transport if none is given; Export compresses and frames the body once,
 * then loops over attemptHTTP or attemptGRPC. Both send through post and report in an Attempt
 * whether to try again and how long the receiver wants to be left alone. One timeout spans all
 * tries and the waits between them.
 */
#include "lib/otlp/exporter.h"

#include <algorithm>

#include "lib/async/timer.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/compress/gzip.h"
#include "lib/crypto/cert_pool.h"
#include "lib/http/body.h"
#include "lib/http/client/client_response.h"
#include "lib/http/request.h"
#include "lib/http/url.h"
#include "lib/otlp/metrics_data.h"
#include "lib/otlp/protobuf.h"
#include "lib/time/clock.h"
#include "lib/time/http_date.h"
#include "lib/tls/certified_key.h"

namespace ferni::lib::otlp {
namespace {

// gRPC addresses a call as "/package.Service/Method"; the constructor puts these after the
// endpoint's scheme and host.
constexpr std::string_view kMetricsGRPCPath = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
constexpr std::string_view kTracesGRPCPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
// Receivers answer with a small message; anything larger is not read.
constexpr int64_t kMaxResponseBytes = 1 << 20;
// What of a receiver's message goes into an error.
constexpr size_t kMaxMessageInError = 256;
constexpr size_t kMaxPEMBytes = 1 << 20;

// The limit counts bytes: 256 pass unchanged, while 300 become the first 256 plus "...", 259 in
// all.
std::string clipped(std::string_view s) {
  if (s.size() <= kMaxMessageInError) return std::string(s);
  std::string out;
  out.reserve(kMaxMessageInError + 3);
  out.append(s.data(), kMaxMessageInError);
  out.append("...", 3);
  return out;
}

// The message of a google.rpc.Status (field 2), which receivers send with
// failures; empty when the body is no such message.
std::string statusMessage(std::string_view body) {
  ProtoReader r(body);
  ProtoField f;
  std::string msg;
  while (r.Next(f))
    if (f.number == 2 && f.type == WireType::kLen) msg.assign(f.bytes);
  // Next also stops at malformed input, so Err tells a real end from a broken one; a message
  // picked up before the break is dropped, since the body was probably no Status at all.
  if (r.Err()) return {};
  return msg;
}

// Retry-After in seconds or as an HTTP date; zero when absent or unusable.
Duration retryAfter(const http::Header& h) {
  std::string_view v = h.Get("Retry-After");
  if (v.empty()) return {};
  // "120" gives two minutes. A negative number, or one of a day or more, is not taken as seconds
  // and falls through to the date form.
  if (Result<int64_t> secs = ParseInt(v); secs.ok() && *secs >= 0 && *secs < 86400) return kSecond * *secs;
  if (Result<Time> t = ParseHTTPDate(v); t.ok()) {
    // A date already past counts as no request to wait, which leaves the caller's own backoff in
    // force.
    Duration d = t->Sub(Now());
    if (d.Nanoseconds() > 0) return d;
  }
  return {};
}

// Both signals' responses hold the partial success in the same shape.
Error partialSuccessError(std::string_view body, Signal signal) {
  // The metrics decoder serves traces too, so rejected_data_points then holds the number of
  // rejected spans.
  Result<ExportPartialSuccess> ps = DecodeExportMetricsServiceResponse(body);
  if (!ps.ok()) return {};  // a 2xx with an unreadable body still delivered the data
  if (ps->rejected_data_points == 0 && ps->error_message.empty()) return {};
  return Errorf("OTLP partial success: %q (%d %s rejected)", clipped(ps->error_message), ps->rejected_data_points,
                signal == Signal::kTraces ? "spans" : "metric data points");
}

void setHeaders(http::Request& req, const ExportSettings& s) {
  for (const auto& [k, v] : s.headers) req.header.Set(k, v);
  if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", "OTLP-Exporter-CPP");
}

// Answers that say "later": too many requests or a gateway in trouble.
bool retryableStatus(int code) { return code == 429 || code == 502 || code == 503 || code == 504; }

// gRPC status codes that may pass on a later try.
bool retryableGRPC(int64_t code) {
  // In gRPC's numbering: CANCELLED, DEADLINE_EXCEEDED, ABORTED, OUT_OF_RANGE, UNAVAILABLE and
  // DATA_LOSS.
  return code == 1 || code == 4 || code == 10 || code == 11 || code == 14 || code == 15;
}

Result<std::shared_ptr<http::Transport>> makeTransport(const ExportSettings& s) {
  http::TransportOptions opts;
  if (!s.ca_file.empty()) {
    Result<crypto::CertPool> pool = crypto::CertPool::FromPEMFile(s.ca_file);
    if (!pool.ok()) return Errorf("reading OTLP CA certificate file: %w", pool.error());
    opts.tls.roots = std::make_shared<const crypto::CertPool>(std::move(*pool));
  }
  // Only the certificate's path is tested, so the key's path must be set with it; settings read
  // from the environment are refused when just one is given.
  if (!s.client_certificate_file.empty()) {
    Result<std::string> cert = ReadFile(s.client_certificate_file, kMaxPEMBytes);
    if (!cert.ok()) return Errorf("reading OTLP client certificate: %w", cert.error());
    Result<std::string> key = ReadFile(s.client_key_file, kMaxPEMBytes);
    if (!key.ok()) return Errorf("reading OTLP client key: %w", key.error());
    auto ck = tls::CertifiedKey::FromPEM(*cert, *key);
    if (!ck.ok()) return Errorf("loading OTLP client certificate: %w", ck.error());
    opts.tls.certificates.push_back(std::move(*ck));
  }
  if (s.protocol == ExportProtocol::kGRPC) {
    // gRPC is HTTP/2 only: ALPN "h2" over TLS, prior knowledge in the clear.
    opts.h1 = false;
    opts.h2 = true;
    opts.h2c = true;
  } else {
    opts.proxy = http::ProxyFromEnvironment();
  }
  // Unrelated to the gzip setting, which compresses the request body in Export.
  opts.disable_compression = true;
  return std::make_shared<http::Transport>(std::move(opts));
}

}  // namespace

Exporter::Exporter(ExportSettings settings, std::shared_ptr<http::Transport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {
  const bool traces = settings_.signal == Signal::kTraces;
  what_ = traces ? "traces" : "metrics";
  target_ = settings_.endpoint;
  if (settings_.protocol == ExportProtocol::kGRPC) {
    Result<http::URL> u = http::ParseURL(settings_.endpoint);
    const std::string_view path = traces ? kTracesGRPCPath : kMetricsGRPCPath;
    target_ = u.ok() ? u->scheme + "://" + u->host + std::string(path) : settings_.endpoint;
  }
  shown_url_ = http::RedactURL(target_);
}

Result<std::shared_ptr<Exporter>> Exporter::New(const ExportSettings& settings,
                                                std::shared_ptr<http::Transport> transport) {
  if (!settings.enabled)
    return Errorf("OTLP %s export is disabled", settings.signal == Signal::kTraces ? "traces" : "metrics");
  if (Result<http::URL> u = http::ParseURL(settings.endpoint);
      !u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return Errorf("invalid OTLP endpoint %q", http::RedactURL(settings.endpoint));
  // The settings' TLS files are read only here, so a transport passed in must bring its own TLS
  // setup.
  if (!transport) {
    auto made = makeTransport(settings);
    if (!made.ok()) return made.error();
    transport = std::move(*made);
  }
  return std::shared_ptr<Exporter>(new Exporter(settings, std::move(transport)));
}

async::Task<Error> Exporter::Export(async::Ctx ctx, std::string request) {
  std::string body;
  if (settings_.gzip) {
    Result<std::string> z = compress::Gzip(request);
    if (!z.ok()) co_return Errorf("compressing OTLP request: %w", z.error());
    body = std::move(*z);
  } else {
    body = std::move(request);
  }
  if (settings_.protocol == ExportProtocol::kGRPC) {
    // The length-prefixed message of a unary call.
    std::string framed;
    framed.reserve(body.size() + 5);
    // The gRPC frame is a flag byte (1 for compressed), the length as four big-endian bytes, then
    // the message. An uncompressed body of 300 bytes starts with 00 00 00 01 2c. The length is
    // that of the body after gzip, so compression has to come first.
    framed.push_back(settings_.gzip ? 1 : 0);
    const auto n = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<char>((n >> shift) & 0xff));
    framed += body;
    body = std::move(framed);
  }

  // Made once, outside the loop, so that tries and waits share one time budget instead of each try
  // getting a full timeout.
  auto [actx, cancel] = async::WithTimeout(ctx, settings_.timeout.ToChrono());
  Duration backoff = kSecond;
  Error last;
  for (;;) {
    Attempt a;
    if (settings_.protocol == ExportProtocol::kGRPC) {
      a = co_await attemptGRPC(actx, body);
    } else {
      a = co_await attemptHTTP(actx, body);
    }
    // A partial success ends here as well: it carries an error but leaves retry false, so data the
    // receiver already accepted is not sent twice.
    if (!a.err || !a.retry) {
      last = std::move(a.err);
      break;
    }
    last = std::move(a.err);
    // Wait as asked, or back off; give up when the wait would outlast the
    // attempt's time.
    const Duration wait = std::max(backoff, a.retry_after);
    if (auto deadline = actx.Deadline(); deadline && async::Clock::now() + wait.ToChrono() >= *deadline) break;
    // A wait cut short ends the loop with last still holding the receiver's failure, which says
    // more than a timeout would.
    if (co_await async::Sleep(actx, wait.ToChrono())) break;
    backoff = std::min(backoff * 2, kSecond * 30);
  }
  cancel();
  co_return last;
}

async::Task<http::ResponsePtr> Exporter::post(const async::Ctx& ctx, const std::string& body, bool grpc,
                                                     Attempt& a) {
  Result<http::Request> req = http::NewRequest("POST", target_, http::BodyFromString(body));
  // A request that cannot be built would fail the same way again, so retry stays false.
  if (!req.ok()) {
    a.err = Errorf("exporting %s to %s: %w", what_, shown_url_, req.error());
    co_return nullptr;
  }
  req->content_length = static_cast<int64_t>(body.size());
  setHeaders(*req, settings_);
  if (grpc) {
    req->header.Set("Content-Type", "application/grpc");
    req->header.Set("Te", "trailers");
    if (settings_.gzip) req->header.Set("Grpc-Encoding", "gzip");
  } else {
    req->header.Set("Content-Type", "application/x-protobuf");
    if (settings_.gzip) req->header.Set("Content-Encoding", "gzip");
  }
  req->SetContext(ctx);
  Result<http::ResponsePtr> resp = co_await transport_->RoundTrip(*req);
  if (!resp.ok()) {
    a.err = Errorf("exporting %s to %s: %w", what_, shown_url_, resp.error());
    // A transport failure is worth another try unless the context has ended, in which case the
    // next would fail too.
    a.retry = !ctx.Done();
    co_return nullptr;
  }
  co_return std::move(*resp);
}

async::Task<Exporter::Attempt> Exporter::attemptHTTP(const async::Ctx& ctx, const std::string& body) {
  Attempt a;
  http::ResponsePtr resp = co_await post(ctx, body, false, a);
  if (!resp) co_return a;
  http::Response& r = *resp;
  Result<std::string> text = co_await http::ReadBodyLimited(r, kMaxResponseBytes);
  const int code = r.status_code;
  if (code >= 200 && code < 300) {
    if (text.ok()) a.err = partialSuccessError(*text, settings_.signal);
    co_return a;
  }
  std::string detail;
  if (text.ok())
    if (std::string msg = statusMessage(*text); !msg.empty()) detail = Sprintf(": %q", clipped(msg));
  a.err = Errorf("exporting %s to %s: %s%s", what_, shown_url_, r.status.empty() ? std::to_string(code) : r.status,
                 detail);
  a.retry = retryableStatus(code);
  // Only HTTP answers pass Retry-After on; attemptGRPC leaves it zero, so its waits are the plain
  // backoff.
  if (a.retry) a.retry_after = retryAfter(r.header);
  co_return a;
}

async::Task<Exporter::Attempt> Exporter::attemptGRPC(const async::Ctx& ctx, const std::string& body) {
  Attempt a;
  http::ResponsePtr resp = co_await post(ctx, body, true, a);
  if (!resp) co_return a;
  http::Response& r = *resp;
  Result<std::string> text = co_await http::ReadBodyLimited(r, kMaxResponseBytes);
  if (r.status_code != 200) {
    a.err = Errorf("exporting %s to %s: %s", what_, shown_url_,
                   r.status.empty() ? std::to_string(r.status_code) : r.status);
    a.retry = retryableStatus(r.status_code);
    co_return a;
  }
  // Unlike over HTTP, an unreadable body is a failure here, because the trailers with the call's
  // status come after it.
  if (!text.ok()) {
    a.err = Errorf("exporting %s to %s: reading response: %w", what_, shown_url_, text.error());
    a.retry = !ctx.Done();
    co_return a;
  }
  // The status comes in the trailers, or in the head of a trailers-only answer.
  std::string_view status = r.Trailer().Get("Grpc-Status");
  std::string_view message = r.Trailer().Get("Grpc-Message");
  if (status.empty()) {
    status = r.header.Get("Grpc-Status");
    message = r.header.Get("Grpc-Message");
  }
  Result<int64_t> code = ParseInt(status);
  if (!code.ok()) {
    a.err = Errorf("exporting %s to %s: the answer carries no gRPC status", what_, shown_url_);
    co_return a;
  }
  if (*code != 0) {
    // gRPC percent-encodes this message; one that does not decode is shown as received.
    Result<std::string> decoded = http::PathUnescape(message);
    a.err = Errorf("exporting %s to %s: gRPC status %d: %q", what_, shown_url_, *code,
                   clipped(decoded.ok() ? *decoded : std::string(message)));
    a.retry = retryableGRPC(*code);
    co_return a;
  }
  // One length-prefixed, uncompressed message (no compression was offered).
  if (text->size() >= 5 && (*text)[0] == 0) {
    uint32_t len = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended into the higher bits. 00 00
    // 01 2c gives 300.
    for (int i = 1; i <= 4; ++i) len = (len << 8) | static_cast<uint8_t>((*text)[i]);
    // substr stops at the end of the text, so a length larger than what arrived does not read past
    // it.
    a.err = partialSuccessError(std::string_view(*text).substr(5, len), settings_.signal);
  }
  co_return a;
}

}  // namespace ferni::lib::otlp

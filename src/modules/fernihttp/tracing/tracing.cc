/*
 * Wraps the handlers that follow in a server span. Provisioning reads the environment into a
 * resource and a propagator, then takes one use of the shared provider. Serving extracts the
 * parent context from the header, starts the span, writes the new context back, runs the next
 * handler behind a writer that notes the status, and ends the span with the outcome. A set otel_
 * means that a provider use is held, and cleanup gives it back once.
 */
#include "modules/fernihttp/tracing/tracing.h"

#include <utility>

#include "ferni/build_info.h"
#include "ferni/context.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/log/field.h"
#include "lib/net/host_port.h"
#include "lib/otlp/env.h"
#include "lib/trace/exporter.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"
#include "modules/fernihttp/tracing/tracer_provider.h"

namespace ferni::fernihttp::tracing {
namespace {

using lib::async::Task;
using lib::otlp::SpanKind;
using lib::otlp::StatusCode;

constexpr std::string_view kDefaultSpanName = "handler";

// Passes everything on and notes the final status, for the span.
class statusWriter final : public ResponseWriterWrapper {
 public:
  using ResponseWriterWrapper::ResponseWriterWrapper;

  Task<lib::Error> WriteHeader(int code) override {
    lib::Error err = co_await w_->WriteHeader(code);
    // Informational codes such as 103 are passed on but not noted, since a final one follows. The
    // first final code is kept. A failed header write leaves 0, which lets ServeHTTP take the
    // status from the error instead.
    if (!err && code >= 200 && status_ == 0) status_ = code;
    co_return err;
  }
  Task<lib::Error> Write(std::span<const char> data) override {
    // Body bytes with no final header before them imply 200. It is noted ahead of the write, so it
    // stands even if the write fails.
    if (status_ == 0) status_ = 200;
    return w_->Write(data);
  }
  Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader& src) override {
    if (status_ == 0) status_ = 200;
    return ResponseWriterWrapper::ReadFrom(src);
  }
  int status() const { return status_; }

 private:
  int status_ = 0;
};

// An HTTP/1 minor version other than 0 counts as 1.1. An unknown major version gives an empty
// view, and the caller then leaves the attribute out.
std::string_view protocolVersion(const lib::http::Request& r) {
  switch (r.proto_major) {
    case 1: return r.proto_minor == 0 ? "1.0" : "1.1";
    case 2: return "2";
    case 3: return "3";
    default: return {};
  }
}

// The attributes of the request as received: method, scheme, path and
// query, server address, protocol version, user agent and client address.
void setRequestAttributes(lib::trace::Span& span, const lib::http::Request& r) {
  span.SetAttribute("http.request.method", r.method);
  span.SetAttribute("url.scheme", std::string(r.tls ? "https" : "http"));
  span.SetAttribute("url.path", r.url.path);
  if (!r.url.raw_query.empty()) span.SetAttribute("url.query", r.url.raw_query);
  if (std::string_view host = r.EffectiveHost(); !host.empty()) {
    // When the split fails, the whole value becomes the address and no port is set. A port counts
    // only from 1 to 65535, so a host ending in ":0" yields just its address.
    lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(host);
    if (hp.ok()) {
      span.SetAttribute("server.address", hp->host);
      if (lib::Result<int64_t> port = lib::ParseInt(hp->port); port.ok() && *port > 0 && *port < 65536)
        span.SetAttribute("server.port", *port);
    } else {
      span.SetAttribute("server.address", std::string(host));
    }
  }
  if (std::string_view v = protocolVersion(r); !v.empty()) span.SetAttribute("network.protocol.version", std::string(v));
  if (std::string_view ua = r.header.Get("User-Agent"); !ua.empty())
    span.SetAttribute("user_agent.original", std::string(ua));
  // Both addresses come from remote_addr; no forwarding header is read here. If it does not split,
  // all three peer attributes are left out.
  if (lib::Result<lib::net::HostPort> peer = lib::net::SplitHostPort(r.remote_addr); peer.ok()) {
    span.SetAttribute("client.address", peer->host);
    span.SetAttribute("network.peer.address", peer->host);
    if (lib::Result<int64_t> port = lib::ParseInt(peer->port); port.ok())
      span.SetAttribute("network.peer.port", *port);
  }
}

// The span's resource: the defaults, then the environment's, then ours,
// later ones winning.
lib::Result<lib::otlp::Resource> buildResource(const lib::otlp::EnvLookup& env) {
  lib::Result<lib::otlp::Resource> from_env = lib::otlp::ResourceFromEnv(env);
  if (!from_env.ok()) return from_env.error();
  lib::otlp::Resource engine;
  engine.Set("webengine.name", std::string("Ferni"));
  engine.Set("webengine.version", Version().simple);
  return lib::otlp::MergeResources(lib::otlp::MergeResources(lib::otlp::DefaultResource(), *from_env), engine);
}

lib::Result<std::shared_ptr<MiddlewareHandler>> parseVoviridod(ferniconfig::httpfernifile::Helper& h) {
  auto t = std::make_shared<Tracing>();
  if (lib::Error err = t->UnmarshalVoviridod(h)) return err;
  return std::shared_ptr<MiddlewareHandler>(std::move(t));
}

}  // namespace

FERNI_REGISTER_MODULE(Tracing);
FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("tracing", parseVoviridod));

// The provider is taken as the last step that can fail. An earlier error thus returns before a use
// is counted, and no later one can leave a counted use without an owner.
lib::Result<std::unique_ptr<openTelemetryWrapper>> newOpenTelemetryWrapper(
    Context&, std::string span_name, std::map<std::string, std::string> span_attributes) {
  auto w = std::make_unique<openTelemetryWrapper>();
  w->span_name = span_name.empty() ? std::string(kDefaultSpanName) : std::move(span_name);
  w->span_attributes = std::move(span_attributes);

  const lib::otlp::EnvLookup env = lib::otlp::ProcessEnvironment();
  // Built even when a provider already exists, so a bad environment value fails this handler too.
  // In that case the resource goes unused, because only a new provider takes it.
  lib::Result<lib::otlp::Resource> resource = buildResource(env);
  if (!resource.ok()) return lib::Errorf("creating resource error: %w", resource.error());

  lib::Result<lib::trace::PropagatorPtr> propagator = lib::trace::PropagatorFromEnv(env);
  if (!propagator.ok()) return lib::Errorf("creating propagator error: %w", propagator.error());
  w->propagator = std::move(*propagator);

  // The callback runs, if at all, before getTracerProvider returns, so it can capture locals by
  // reference and move the resource out.
  lib::Result<std::shared_ptr<lib::trace::TracerProvider>> provider =
      getTracerProvider([&]() -> lib::Result<lib::trace::TracerProviderOptions> {
        lib::Result<std::unique_ptr<lib::trace::SpanExporter>> exporter = lib::trace::SpanExporterFromEnv(env);
        if (!exporter.ok()) return lib::Errorf("creating trace exporter error: %w", exporter.error());
        lib::trace::TracerProviderOptions opts;
        opts.exporter = std::move(*exporter);
        opts.batch = lib::trace::BatchOptionsFromEnv(env);
        opts.resource = std::move(*resource);
        opts.scope = lib::otlp::InstrumentationScope{"ferni.tracing", Version().simple};
        return opts;
      });
  if (!provider.ok()) return provider.error();
  w->provider = std::move(*provider);
  return w;
}

Task<lib::Error> openTelemetryWrapper::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                 fernihttp::Handler& next) const {
  lib::trace::PropagationContext pc;
  // Without a usable context in the header, pc.span stays as constructed and the new span starts a
  // trace of its own.
  propagator->Extract(r.header, pc);

  Replacer* repl = GetReplacer(r);
  // Expanded before the next handler runs, so variables set further down are not available to the
  // name. For GET /some/path, "{http.request.method} {http.request.uri.path}" gives "GET
  // /some/path".
  std::string name = repl ? repl->ReplaceAll(span_name, "") : span_name;
  lib::trace::Span span = provider->StartSpan(std::move(name), SpanKind::kServer, pc.span);
  // Read now because the next handler gets r by mutable reference and may rewrite it.
  if (span.IsRecording()) setRequestAttributes(span, r);

  // The request as passed on carries the new span as its parent.
  pc.span = span.Context();
  propagator->Inject(pc, r.header);

  // Depends on a valid context and not on recording, so a span that is not recorded can still be
  // matched with the access log.
  if (span.Context().IsValid()) {
    std::string trace_id = lib::trace::HexID(span.Context().trace_id);
    std::string span_id = lib::trace::HexID(span.Context().span_id);
    if (RequestState* st = StateOf(r)) {
      st->extra_log_fields().Add(lib::log::String("traceID", trace_id));
      st->extra_log_fields().Add(lib::log::String("spanID", span_id));
    }
    SetVar(r, "trace_id", PlaceholderValue(std::move(trace_id)));
    SetVar(r, "span_id", PlaceholderValue(std::move(span_id)));
  }

  // Lives in this coroutine's frame, so the reference handed to the next handler holds across
  // suspensions until that handler is done.
  statusWriter sw(w);
  lib::Error err = co_await next.ServeHTTP(sw, r);

  if (span.IsRecording()) {
    // After the next handler, so that values it set are there.
    for (const auto& [key, value] : span_attributes)
      span.SetAttribute(key, repl ? repl->ReplaceAll(value, "") : value);
    int status = sw.status();
    // A written status wins, then the handler error's own code, then 500 for other errors, then
    // 200 when nothing was written and nothing failed. A HandlerError with 404 gives 404, one with
    // code 0 gives 500, and an error after a written 200 leaves 200.
    if (status == 0 && err) {
      const HandlerError* he = AsHandlerError(err);
      status = he && he->status_code ? he->status_code : 500;
    }
    if (status == 0) status = 200;
    span.SetAttribute("http.response.status_code", int64_t(status));
    // Client errors such as 404 do not mark the span as failed. The message is empty when a
    // handler wrote a 5xx status without returning an error.
    if (status >= 500) span.SetStatus(StatusCode::kError, err ? err.message() : std::string());
  }
  span.End();
  co_return err;
}

ModuleInfo Tracing::FerniModule() const { return MakeModuleInfo<Tracing>("http.handlers.tracing"); }

lib::Error Tracing::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  lib::Result<std::unique_ptr<openTelemetryWrapper>> w = newOpenTelemetryWrapper(ctx, span, span_attributes);
  if (!w.ok()) return w.error();
  // Assigned only after everything succeeded, because Cleanup takes a set otel_ as proof that a
  // use was counted.
  otel_ = std::move(*w);
  return {};
}

Task<lib::Error> Tracing::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, fernihttp::Handler& next) {
  // Without a wrapper, as after Cleanup, the request passes through untraced.
  if (!otel_) co_return co_await next.ServeHTTP(w, r);
  co_return co_await otel_->ServeHTTP(w, r, next);
}

lib::Error Tracing::Cleanup() {
  // A handler whose provisioning failed took no use of the provider; giving
  // one back would shut the provider down under the handlers still using it.
  if (!otel_) return {};
  // Cleared before the use is given back, so a second Cleanup does nothing even when the shutdown
  // below fails.
  otel_.reset();
  if (lib::Error err = cleanupTracerProvider(logger_)) return lib::Errorf("tracerProvider shutdown: %w", err);
  return {};
}

lib::Error Tracing::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  if (d.NextArg()) return d.ArgErr();
  while (d.NextBlock(0)) {
    const std::string key = d.Val();
    if (key == "span_attributes") {
      if (d.NextArg()) return d.ArgErr();
      // The nesting level is taken before the inner block is entered, so this loop stops at that
      // block's closing brace and the outer loop goes on with the next option.
      for (const int nesting = d.Nesting(); d.NextBlock(nesting);) {
        const std::string name = d.Val();
        std::string value;
        // Exactly one value is required: a name alone fails here, and a second value fails below.
        if (!d.NextArg()) return d.ArgErr();
        value = d.Val();
        if (d.NextArg()) return d.ArgErr();
        // A repeated attribute keeps its last value, and a second span_attributes block adds to
        // the same map.
        span_attributes[name] = std::move(value);
      }
    } else if (key == "span") {
      if (!d.NextArg()) return d.ArgErr();
      span = d.Val();
      if (d.NextArg()) return d.ArgErr();
    } else {
      return d.ArgErr();
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::tracing

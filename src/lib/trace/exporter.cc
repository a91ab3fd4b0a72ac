/*
 * Delivers batches of spans to one of three destinations: nowhere, JSON lines, or an OTLP client.
 * The concrete classes stay private to this file; callers get them as SpanExporter from the
 * factory functions, and SpanExporterFromEnv picks a factory from the environment. The console
 * path builds its JSON by hand with the append helpers and writes span by span, while the OTLP
 * path encodes the whole batch into one request and blocks until its private loop has sent it. The
 * OTLP exporter has a lifecycle: after Shutdown, which its destructor also runs, exports fail.
 */
#include "lib/trace/exporter.h"

#include <cstdio>
#include <mutex>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/encode.h"
#include "lib/otlp/exporter.h"
#include "lib/trace/span_context.h"

namespace ferni::lib::trace {
namespace {

class NoneExporter final : public SpanExporter {
 public:
  Error Export(const otlp::Resource&, const otlp::InstrumentationScope&, const std::vector<otlp::SpanData>&) override {
    return {};
  }
};

// The variant's type picks the JSON form: the string "1" comes out quoted, the int64_t 1 as a bare
// 1.
void appendValue(std::string& out, const std::variant<std::string, bool, int64_t, double>& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::AppendString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else {
          // JSON has no NaN or infinities.
          if (x != x || x > 1.7976931348623157e308 || x < -1.7976931348623157e308) {
            out += "null";
          } else {
            out += Sprintf("%v", x);
          }
        }
      },
      v);
}

// Order is kept and repeated keys are written again, not merged. An int64_t a=1 and a bool b=true
// give {"a":1,"b":true}; an empty list gives {}.
void appendAttributes(std::string& out, const std::vector<otlp::KeyValue>& attrs) {
  out.push_back('{');
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i) out.push_back(',');
    json::AppendString(out, attrs[i].key);
    out.push_back(':');
    appendValue(out, attrs[i].value);
  }
  out.push_back('}');
}

// There is no default case, so compilers can warn when an enumerator is added but not handled; a
// value outside the enum also ends as "unspecified".
std::string_view kindName(otlp::SpanKind k) {
  switch (k) {
    case otlp::SpanKind::kInternal: return "internal";
    case otlp::SpanKind::kServer: return "server";
    case otlp::SpanKind::kClient: return "client";
    case otlp::SpanKind::kProducer: return "producer";
    case otlp::SpanKind::kConsumer: return "consumer";
    case otlp::SpanKind::kUnspecified: break;
  }
  return "unspecified";
}

std::string_view statusName(otlp::StatusCode c) {
  switch (c) {
    case otlp::StatusCode::kOk: return "ok";
    case otlp::StatusCode::kError: return "error";
    case otlp::StatusCode::kUnset: break;
  }
  return "unset";
}

class ConsoleExporter final : public SpanExporter {
 public:
  explicit ConsoleExporter(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

  Error Export(const otlp::Resource& resource, const otlp::InstrumentationScope& scope,
               const std::vector<otlp::SpanData>& spans) override {
    std::string line;
    for (const otlp::SpanData& s : spans) {
      // One buffer serves the whole batch, so a custom write_ must copy the text if it keeps it
      // beyond the call.
      line.clear();
      line += "{\"name\":";
      json::AppendString(line, s.name);
      line += ",\"trace_id\":\"" + HexID(s.trace_id) + "\",\"span_id\":\"" + HexID(s.span_id) + "\"";
      // Root spans leave out both parent fields instead of writing an empty ID.
      if (s.HasParent())
        line += Sprintf(",\"parent_span_id\":\"%s\",\"parent_remote\":%v", HexID(s.parent_span_id), s.parent_remote);
      if (!s.trace_state.empty()) {
        line += ",\"trace_state\":";
        json::AppendString(line, s.trace_state);
      }
      // Flags are padded to two hex digits, so 1 becomes "01".
      line += Sprintf(",\"trace_flags\":\"%02x\",\"kind\":\"%s\",\"start_time_unix_nano\":%d,\"end_time_unix_nano\":%d",
                      s.trace_flags, kindName(s.kind), s.start_time_unix_nano, s.end_time_unix_nano);
      line += ",\"attributes\":";
      appendAttributes(line, s.attributes);
      // The status object stays open here for the optional message; the brace that closes it comes
      // just before the resource.
      line += Sprintf(",\"status\":{\"code\":\"%s\"", statusName(s.status));
      if (!s.status_message.empty()) {
        line += ",\"message\":";
        json::AppendString(line, s.status_message);
      }
      line += "},\"resource\":";
      appendAttributes(line, resource.attributes);
      line += ",\"scope\":{\"name\":";
      json::AppendString(line, scope.name);
      line += ",\"version\":";
      json::AppendString(line, scope.version);
      line += "}}\n";
      write(line);
    }
    return {};
  }

 private:
  // A custom callback runs without a lock, so it must do its own locking if exports can overlap.
  void write(std::string_view line) {
    if (write_) {
      write_(line);
      return;
    }
    // Being static, the mutex is shared by every ConsoleExporter, which keeps lines from different
    // instances from mixing on stdout.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::function<void(std::string_view)> write_;
};

// The OTLP client runs on a loop of its own, so that exports neither wait
// for nor hold up the server's loops.
class OTLPExporter final : public SpanExporter {
 public:
  OTLPExporter(std::unique_ptr<async::Runtime> rt, std::shared_ptr<otlp::Exporter> exporter)
      : rt_(std::move(rt)), exporter_(std::move(exporter)) {}
  ~OTLPExporter() override { (void)Shutdown(); }

  Error Export(const otlp::Resource& resource, const otlp::InstrumentationScope& scope,
               const std::vector<otlp::SpanData>& spans) override {
    // Held until the send finishes, so exports run one at a time and Shutdown waits for the one in
    // progress. The caller's thread blocks, so this must not be called from rt_'s own loop, which
    // has to be free to run the send.
    std::lock_guard lock(mu_);
    // Checked before the empty batch, so even an empty export reports the shutdown.
    if (!exporter_) return Error("OTLP trace exporter is shut down");
    if (spans.empty()) return {};
    std::string body = otlp::EncodeExportTraceServiceRequest(resource, scope, spans);
    try {
      // get() rethrows what the task threw; the handler below turns standard exceptions into an
      // Error.
      return async::SpawnFuture(rt_->LoopAt(0).Executor(), exporter_->Export(async::Background(), std::move(body)))
          .get();
    } catch (const std::exception& e) {
      return Errorf("exporting traces: %s", e.what());
    }
  }

  // Can be called repeatedly: a null exporter_ means the work is done. The client is released
  // first, while the loop still runs, and only then is the runtime stopped and joined. An
  // exception during the release is dropped so that the stop and join still happen.
  Error Shutdown() override {
    std::lock_guard lock(mu_);
    if (!exporter_) return {};
    // The client's pooled connections belong to the loop: let them go there.
    try {
      async::SpawnFuture(rt_->LoopAt(0).Executor(),
                         [](std::shared_ptr<otlp::Exporter> e) -> async::Task<void> {
                           e.reset();
                           co_return;
                         }(std::move(exporter_)))
          .get();
    } catch (const std::exception&) {
    }
    // The move above normally leaves this null already; the reset covers a throw before the move,
    // so that later calls still see the exporter as shut down.
    exporter_.reset();
    rt_->Stop();
    rt_->Join();
    return {};
  }

 private:
  // Guards exporter_ and the use of rt_ across both Export and Shutdown.
  std::mutex mu_;
  std::unique_ptr<async::Runtime> rt_;
  std::shared_ptr<otlp::Exporter> exporter_;
};

}  // namespace

std::unique_ptr<SpanExporter> NewNoneExporter() { return std::make_unique<NoneExporter>(); }

std::unique_ptr<SpanExporter> NewConsoleExporter(std::function<void(std::string_view)> write) {
  return std::make_unique<ConsoleExporter>(std::move(write));
}

Result<std::unique_ptr<SpanExporter>> NewOTLPExporter(const otlp::ExportSettings& settings,
                                                      std::shared_ptr<http::Transport> transport) {
  // Works on a copy, so the signal can be forced to traces without touching the caller's settings.
  otlp::ExportSettings s = settings;
  s.signal = otlp::Signal::kTraces;
  Result<std::shared_ptr<otlp::Exporter>> e = otlp::Exporter::New(s, std::move(transport));
  if (!e.ok()) return e.error();
  // Created only once the client exists, so a failed setup leaves no runtime to stop.
  auto rt = std::make_unique<async::Runtime>(async::RuntimeOptions{1, 1});
  return std::unique_ptr<SpanExporter>(std::make_unique<OTLPExporter>(std::move(rt), std::move(*e)));
}

// An unset or blank variable means "otlp". Surrounding spaces are trimmed but case matters: "
// console " is accepted, "Console" is an error. The OTLP settings are read only when that exporter
// is chosen, so errors in them don't affect "none" or "console".
Result<std::unique_ptr<SpanExporter>> SpanExporterFromEnv(const otlp::EnvLookup& env) {
  std::string name = "otlp";
  if (std::optional<std::string> v = env("OTEL_TRACES_EXPORTER"); v && !TrimSpace(*v).empty())
    name = std::string(TrimSpace(*v));
  if (name == "none") return NewNoneExporter();
  if (name == "console") return NewConsoleExporter();
  if (name != "otlp")
    return Errorf("OTEL_TRACES_EXPORTER: unsupported value %q (supported: otlp, console, none)", name);
  Result<otlp::ExportSettings> s = otlp::TraceExportSettingsFromEnv(env);
  if (!s.ok()) return s.error();
  return NewOTLPExporter(*s);
}

}  // namespace ferni::lib::trace

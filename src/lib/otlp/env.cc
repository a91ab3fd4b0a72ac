/*
 * Turns OTEL_* variables, read through a lookup function the caller passes in, into export
 * settings for traces and metrics and into resource attributes. A variable holding only blanks
 * counts as unset, and a signal's own variable wins over the general one. The protocol has to be
 * settled before the connection settings, because it decides how the endpoint is read. The first
 * value that is refused ends the work with an error.
 */
#include "lib/otlp/env.h"

#include <unistd.h>

#include <cstdlib>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/http/header.h"
#include "lib/http/url.h"

namespace ferni::lib::otlp {
namespace {

// The signal-specific variable when set, else the general one.
std::optional<std::string> either(const EnvLookup& env, std::string_view specific, std::string_view general,
                                  std::string_view* used) {
  // A specific variable of only blanks falls through to the general one. *used becomes a view of
  // the name passed in, so it lives no longer than the caller's string, and it is left alone when
  // neither variable is set.
  if (std::optional<std::string> v = env(specific); v && !TrimSpace(*v).empty()) {
    *used = specific;
    return std::string(TrimSpace(*v));
  }
  if (std::optional<std::string> v = env(general); v && !TrimSpace(*v).empty()) {
    *used = general;
    return std::string(TrimSpace(*v));
  }
  return std::nullopt;
}

// A time in milliseconds, as the OTEL_* variables give them.
Error millis(const EnvLookup& env, std::string_view specific, std::string_view general, Duration* out) {
  std::string_view name;
  std::optional<std::string> v = either(env, specific, general, &name);
  // Unset leaves *out as it was, so the value already in the settings stands.
  if (!v) return {};
  Result<int64_t> ms = ParseInt(*v);
  // The cap of 2^40 ms, about 35 years, keeps the multiplication by 1'000'000 near 1.1e18, well
  // inside int64_t. Zero passes; a caller that can't use it has to refuse it.
  if (!ms.ok() || *ms < 0 || *ms > int64_t(1) << 40)
    return Errorf("%s: invalid number of milliseconds %q", name, *v);
  *out = Duration(*ms * 1'000'000);
  return {};
}

// "k1=v1,k2=v2" with percent-encoded values. The text may hold secrets, so
// errors name the position of a bad entry, not its content.
Result<std::vector<std::pair<std::string, std::string>>> parseKeyValues(std::string_view name, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  int index = 0;
  for (std::string_view entry : Split(text, ",")) {
    // Blank entries are counted before they are skipped, so in "a=1,,b" the bad entry is reported
    // as number 3.
    ++index;
    entry = TrimSpace(entry);
    if (entry.empty()) continue;
    CutResult kv = Cut(entry, "=");
    std::string_view key = TrimSpace(kv.before);
    if (!kv.found || key.empty()) return Errorf("%s: entry %d is not a key=value pair", name, index);
    // Decoding comes after the split, so a value can carry a comma as %2C: "k=a%2Cb" gives "a,b".
    // The key is taken as written.
    Result<std::string> value = http::PathUnescape(TrimSpace(kv.after));
    if (!value.ok()) return Errorf("%s: entry %d (%s) has an invalid percent-encoded value", name, index, key);
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

// The last path element of the running executable, so "/usr/bin/app" gives "app". readlink adds no
// terminator, hence the view bounded by n; if the link can't be read the name stays "unknown".
std::string programName() {
  std::string exe = "unknown";
  char buf[4096];
  if (ssize_t n = readlink("/proc/self/exe", buf, sizeof buf); n > 0) {
    std::string_view path(buf, size_t(n));
    if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (!path.empty()) exe.assign(path);
  }
  return exe;
}

// The names of a signal's own variables: OTEL_EXPORTER_OTLP_<SIGNAL>_<what>.
std::string signalVar(Signal signal, std::string_view what) {
  std::string out = signal == Signal::kTraces ? "OTEL_EXPORTER_OTLP_TRACES_" : "OTEL_EXPORTER_OTLP_METRICS_";
  out += what;
  return out;
}

std::string generalVar(std::string_view what) { return "OTEL_EXPORTER_OTLP_" + std::string(what); }

// The signal's variable when set, else the general one.
std::optional<std::string> setting(const EnvLookup& env, Signal signal, std::string_view what, std::string* used) {
  const std::string specific = signalVar(signal, what);
  const std::string general = generalVar(what);
  std::string_view name;
  std::optional<std::string> v = either(env, specific, general, &name);
  // name views one of the two local strings above, so it is copied before they go out of scope.
  if (v) *used = std::string(name);
  return v;
}

// The endpoint of an export: for http/protobuf the signal's own variable is
// the whole URL, the general one a base that "v1/<signal>" is added to; gRPC
// takes a URL or a bare host:port, whose scheme OTEL_EXPORTER_OTLP_INSECURE
// decides.
Result<std::string> endpoint(const EnvLookup& env, Signal signal, ExportProtocol protocol) {
  const std::string specific_name = signalVar(signal, "ENDPOINT");
  const std::string_view path = signal == Signal::kTraces ? "v1/traces" : "v1/metrics";
  std::string_view name;
  // Both variables are looked up here rather than through setting, because for HTTP the path is
  // added to the general one only.
  std::optional<std::string> specific = env(specific_name);
  std::optional<std::string> general = env("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (specific && TrimSpace(*specific).empty()) specific.reset();
  if (general && TrimSpace(*general).empty()) general.reset();
  std::string url;
  if (protocol == ExportProtocol::kHTTPProtobuf) {
    if (specific) {
      name = specific_name;
      url = std::string(TrimSpace(*specific));
    } else if (general) {
      name = "OTEL_EXPORTER_OTLP_ENDPOINT";
      url = std::string(TrimSpace(*general));
      if (!url.ends_with("/")) url += '/';
      url += path;
    } else {
      return "http://localhost:4318/" + std::string(path);
    }
  } else {
    std::optional<std::string> v = specific ? specific : general;
    name = specific ? std::string_view(specific_name) : "OTEL_EXPORTER_OTLP_ENDPOINT";
    if (!v) return std::string("http://localhost:4317");
    url = std::string(TrimSpace(*v));
    if (!Contains(url, "://")) {
      std::string insecure_name;
      std::optional<std::string> insecure = setting(env, signal, "INSECURE", &insecure_name);
      bool plain = false;
      if (insecure) {
        Result<bool> b = ParseBool(*insecure);
        if (!b.ok()) return Errorf("%s: invalid boolean %q", insecure_name, *insecure);
        plain = *b;
      }
      url = (plain ? "http://" : "https://") + url;
    }
  }
  // The finished text is checked, with any path or scheme already added. For HTTP no scheme is
  // filled in, so "collector:4318" is refused here.
  Result<http::URL> u = http::ParseURL(url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return Errorf("%s: invalid endpoint %q: need an http or https URL", name, http::RedactURL(url));
  return url;
}

// "http/protobuf" assigns nothing, just like an unset variable: both rely on s.protocol still
// holding its initial value.
Error protocolFromEnv(const EnvLookup& env, ExportSettings& s) {
  std::string name;
  if (std::optional<std::string> p = setting(env, s.signal, "PROTOCOL", &name)) {
    if (*p == "grpc") {
      s.protocol = ExportProtocol::kGRPC;
    } else if (*p != "http/protobuf") {
      return Errorf("%s: unsupported protocol %q (supported: grpc, http/protobuf)", name, *p);
    }
  }
  return {};
}

// Endpoint, headers, timeout, compression and TLS files.
Error connectionFromEnv(const EnvLookup& env, ExportSettings& s) {
  Result<std::string> ep = endpoint(env, s.signal, s.protocol);
  if (!ep.ok()) return ep.error();
  s.endpoint = std::move(*ep);

  std::string name;
  if (std::optional<std::string> h = setting(env, s.signal, "HEADERS", &name)) {
    auto headers = parseKeyValues(name, *h);
    if (!headers.ok()) return headers.error();
    // The check runs on decoded values, since an escape such as %0A can bring in a line break that
    // the raw text didn't show. Nothing is stored in s until every header has passed.
    for (const auto& [key, value] : *headers)
      if (!http::ValidHeaderFieldName(key) || !http::ValidHeaderFieldValue(value))
        return Errorf("%s: header %q has an invalid name or value", name, key);
    s.headers = std::move(*headers);
  }
  if (Error err = millis(env, signalVar(s.signal, "TIMEOUT"), "OTEL_EXPORTER_OTLP_TIMEOUT", &s.timeout)) return err;
  if (std::optional<std::string> c = setting(env, s.signal, "COMPRESSION", &name)) {
    if (*c == "gzip") {
      s.gzip = true;
    } else if (*c != "none") {
      return Errorf("%s: unsupported compression %q (supported: gzip, none)", name, *c);
    }
  }
  if (auto v = setting(env, s.signal, "CERTIFICATE", &name)) s.ca_file = *v;
  if (auto v = setting(env, s.signal, "CLIENT_CERTIFICATE", &name)) s.client_certificate_file = *v;
  if (auto v = setting(env, s.signal, "CLIENT_KEY", &name)) s.client_key_file = *v;
  // Each of the two may come from the signal's variable or the general one, so a signal's own
  // certificate can pair with a general key. Only the final result has to be complete.
  if (s.client_certificate_file.empty() != s.client_key_file.empty())
    return Error("OTLP client certificate and client key must be given together");
  return {};
}

}  // namespace

// getenv needs a terminated name, which a string_view doesn't promise, so the name is copied
// first. The value is copied too, because later changes to the environment may invalidate getenv's
// pointer. A variable set to nothing gives an empty string, not nullopt.
EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<MetricsExportSettings> MetricsExportSettingsFromEnv(const EnvLookup& env) {
  MetricsExportSettings s;
  s.signal = Signal::kMetrics;
  if (std::optional<std::string> v = env("OTEL_METRICS_EXPORTER"); v && !TrimSpace(*v).empty()) {
    std::string_view exporter = TrimSpace(*v);
    if (exporter == "none") {
      s.enabled = false;
    } else if (exporter != "otlp") {
      return Errorf("OTEL_METRICS_EXPORTER: unsupported value %q (supported: otlp, none)", exporter);
    }
  }
  if (Error err = protocolFromEnv(env, s)) return err;

  if (std::optional<std::string> v = env("OTEL_METRICS_PRODUCERS"); v && !TrimSpace(*v).empty()) {
    for (std::string_view p : Split(*v, ",")) {
      p = TrimSpace(p);
      if (p.empty()) continue;
      if (p == "none") {
        s.none_producers = true;
      } else if (p == "prometheus") {
        s.producers.emplace_back(p);
      } else {
        return Errorf("OTEL_METRICS_PRODUCERS: unsupported producer %q (supported: prometheus, none)", p);
      }
    }
    // "none" wins wherever it stands: "prometheus,none" and "none,prometheus" both leave the list
    // empty. An unsupported name beside it is still an error, as the loop reads to the end.
    if (s.none_producers) s.producers.clear();
  }

  // A disabled exporter stops here, so a bad protocol or producer is still reported while the
  // endpoint, headers and intervals are not even read.
  if (!s.enabled) return s;
  if (Error err = connectionFromEnv(env, s)) return err;

  // These variables have no signal-specific form, so the same name fills both places and the
  // second lookup merely repeats the first.
  if (Error err = millis(env, "OTEL_METRIC_EXPORT_INTERVAL", "OTEL_METRIC_EXPORT_INTERVAL", &s.interval)) return err;
  if (Error err = millis(env, "OTEL_METRIC_EXPORT_TIMEOUT", "OTEL_METRIC_EXPORT_TIMEOUT", &s.export_timeout))
    return err;
  // millis lets 0 through, which is refused here for the interval but accepted for the export
  // timeout.
  if (s.interval.Nanoseconds() <= 0) return Error("OTEL_METRIC_EXPORT_INTERVAL: must be positive");
  return s;
}

Result<ExportSettings> TraceExportSettingsFromEnv(const EnvLookup& env) {
  ExportSettings s;
  s.signal = Signal::kTraces;
  // This goes first because the default endpoint depends on it: port 4318 with "v1/traces" for
  // HTTP, port 4317 without a path for gRPC.
  if (Error err = protocolFromEnv(env, s)) return err;
  if (Error err = connectionFromEnv(env, s)) return err;
  return s;
}

Result<Resource> ResourceFromEnv(const EnvLookup& env) {
  Resource r;
  if (std::optional<std::string> v = env("OTEL_RESOURCE_ATTRIBUTES"); v && !TrimSpace(*v).empty()) {
    auto attrs = parseKeyValues("OTEL_RESOURCE_ATTRIBUTES", *v);
    if (!attrs.ok()) return attrs.error();
    for (auto& [k, val] : *attrs) r.Set(k, std::move(val));
  }
  // Set after the attribute list, because OTEL_SERVICE_NAME takes precedence over a service.name
  // given there.
  if (std::optional<std::string> v = env("OTEL_SERVICE_NAME"); v && !TrimSpace(*v).empty())
    r.Set("service.name", std::string(TrimSpace(*v)));
  return r;
}

Resource DefaultResource() {
  // Static, so the executable's link is read once, on the first call, and later calls reuse the
  // name.
  static const std::string program = programName();
  Resource r;
  r.Set("service.name", "unknown_service:" + program);
  r.Set("telemetry.sdk.language", std::string("cpp"));
  return r;
}

}  // namespace ferni::lib::otlp

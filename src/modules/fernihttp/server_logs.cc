/*
 * Chooses the loggers for a request and writes its access, error and trace entries.
 * ServerLogConfig maps a host to logger names and those to child loggers built ahead of time,
 * while a request variable can override the mapping. logRequest and the error values build their
 * fields late, once a logger has accepted the entry, and share them between loggers. The Loggable
 * types turn a request, its headers and its TLS state into log objects, leaving out credential
 * values unless told otherwise.
 */
#include "modules/fernihttp/server_logs.h"

#include <algorithm>
#include <array>
#include <optional>

#include "ferni/logging_marshalers.h"
#include "ferni/modules.h"
#include "ferni/placeholder_value.h"
#include "ferni/replacer.h"
#include "lib/base/strings.h"
#include "lib/http/request.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/log/level.h"
#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp {

namespace log = lib::log;
namespace http = lib::http;

namespace {

// Splits "host:port" and "[host]:port" like the platform does, without
// copying: false when the text does not split.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  // The last colon separates the port. The port may be empty and is not checked for digits:
  // "a.test:" splits into "a.test" and "".
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    // This also refuses a lone "[", so the text has at least two characters when the brackets are
    // cut off below.
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    // A colon left in an unbracketed host means a bare IPv6 address such as "::1", which does not
    // split.
    return false;
  }
  std::string_view p = s.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  // The outputs are written only on success, so a caller's earlier values survive a failed split.
  host = h;
  port = p;
  return true;
}

// A Host value without its port; the whole value when it does not split.
std::string_view hostWithoutPort(std::string_view host) {
  std::string_view h, p;
  return splitHostPort(host, h, p) ? h : host;
}

// Whether host equals pattern, or does once its non-empty labels, from the
// left, are turned into "*" (each one more than the last); case ignored.
bool matchWildcard(std::string_view host, std::string_view pattern) {
  // For the host "a.b.test", the patterns "*.b.test" and "*.*.test" match. "a.*.test" does not,
  // because a label compared literally ends the run of wildcards.
  if (lib::EqualFold(host, pattern)) return true;
  if (pattern.find('*') == std::string_view::npos) return false;
  // Labels pair up one to one; a prefix of the non-empty host labels may
  // stand as "*", the rest must be equal.
  bool replacing = true;
  size_t hi = 0, pi = 0;
  for (;;) {
    // At the last label find gives npos, which min turns into the end of the text.
    const size_t he = std::min(host.find('.', hi), host.size());
    const size_t pe = std::min(pattern.find('.', pi), pattern.size());
    const std::string_view h = host.substr(hi, he - hi);
    const std::string_view p = pattern.substr(pi, pe - pi);
    // An empty label pairs only with an empty one, and does not end the run of wildcards.
    if (h.empty()) {
      if (!p.empty()) return false;
    } else if (!(replacing && p == "*")) {
      replacing = false;
      if (!lib::EqualFold(h, p)) return false;
    }
    const bool host_end = he == host.size(), pattern_end = pe == pattern.size();
    // Both sides have to run out at the same label. One "*" therefore stands for exactly one
    // label, and "*" alone does not match "a.b".
    if (host_end || pattern_end) return host_end && pattern_end;
    hi = he + 1;
    pi = pe + 1;
  }
}

// Calls fn with each text of a list variable (a JSON array, or a list of
// strings); false when the value is no list. Elements that are not texts
// select no logger.
template <class F>
bool forEachListText(const PlaceholderValue& v, F&& fn) {
  // The return value tells whether the variable was a list, not whether fn ran. An empty list, or
  // one without texts, still gives true, and forEachLogger then does not fall back to the host
  // mapping.
  if (const lib::json::Value* j = v.As<lib::json::Value>()) {
    if (!j->isArray()) return false;
    for (const lib::json::Value& e : j->array())
      if (e.isString()) fn(std::string_view(e.string()));
    return true;
  }
  if (const auto* list = v.As<std::vector<std::string>>()) {
    for (const std::string& s : *list) fn(std::string_view(s));
    return true;
  }
  if (const auto* list = v.As<std::vector<PlaceholderValue>>()) {
    for (const PlaceholderValue& e : *list)
      if (e.kind() == PlaceholderValue::Kind::kString) fn(e.text());
    return true;
  }
  return false;
}

const PlaceholderValue* varOf(RequestState* st, std::string_view name) {
  return st ? st->vars().Find(name) : nullptr;
}

// Only a real boolean counts; the text "true" does not.
bool isTrue(const PlaceholderValue* v) { return v && v->kind() == PlaceholderValue::Kind::kBool && v->boolean(); }

// The level a "log_level" variable names: debug, info, warn (or warning),
// error in any case, and "" for info; none for anything else.
std::optional<log::Level> namedLevel(std::string_view name) {
  if (name.empty() || lib::EqualFold(name, "info")) return log::Level::kInfo;
  if (lib::EqualFold(name, "debug")) return log::Level::kDebug;
  if (lib::EqualFold(name, "warn") || lib::EqualFold(name, "warning")) return log::Level::kWarn;
  if (lib::EqualFold(name, "error")) return log::Level::kError;
  return std::nullopt;
}

// The module's settings as its JSON.
class ModuleSettings final : public log::JSONMarshaler {
 public:
  // Holds a reference only, so the module has to outlive this object. The JSON is produced when an
  // encoder asks for it.
  explicit ModuleSettings(const Module& m) : m_(m) {}
  lib::Error MarshalLogJSON(std::string& out) const override {
    lib::Result<std::string> json = MarshalModule(m_);
    if (!json.ok()) return json.error();
    out += *json;
    return {};
  }

 private:
  const Module& m_;
};

}  // namespace

// ---- settings ----

lib::Error StringArray::UnmarshalJSON(std::string_view raw) {
  // Accepts a single string or an array of strings: "x" is read as a list of one.
  lib::Result<lib::json::Value> v = lib::json::Parse(raw);
  if (!v.ok()) return v.error();
  if (v->isString()) {
    values = {v->string()};
    return {};
  }
  if (!v->isArray()) return lib::Error("unsupported type");
  // Collected aside and moved in at the end, so an array with a wrong element fails without
  // changing values.
  std::vector<std::string> out;
  out.reserve(v->array().size());
  for (const lib::json::Value& e : v->array()) {
    if (!e.isString()) return lib::Error("unsupported type");
    out.push_back(e.string());
  }
  values = std::move(out);
  return {};
}

// Writes the list form even when a single string was read: "x" comes back as ["x"].
void StringArray::MarshalJSON(std::string& out) const { out += *lib::json::Marshal(values); }

// getLoggerHosts lowers the request's host before it searches, so keys with capitals would not be
// found without this step.
void ServerLogConfig::normalizeLoggerNames() {
  if (logger_names.empty()) return;
  std::map<std::string, StringArray, std::less<>> normalized;
  for (const auto& [host, names] : logger_names) {  // ascending byte order
    // Keys that differ only in case are merged without duplicates. "A.test" with x and "a.test"
    // with y, x become "a.test" with x, y, since capitals sort first.
    std::vector<std::string>& into = normalized[lib::ToLowerASCII(host)].values;
    for (const std::string& name : names.values)
      if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
  }
  logger_names = std::move(normalized);
}

// Builds one child logger for each base and each distinct name, so two bases and three names give
// six. It has to run again when the names change; withChild otherwise builds the new ones on each
// use.
void ServerLogConfig::provisionLoggers(std::span<const log::Logger> bases) {
  std::vector<std::string_view> names;
  auto note = [&](std::string_view n) {
    // An empty name stands for the base logger itself and needs no child.
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  note(default_logger_name);
  for (const auto& [host, list] : logger_names)
    for (const std::string& n : list.values) note(n);
  // Makes a repeated call replace the earlier children rather than add to them.
  children_.clear();
  for (const log::Logger& base : bases) {
    Children c{base, {}};
    for (std::string_view n : names) c.named.emplace_back(std::string(n), base.Named(n));
    children_.push_back(std::move(c));
  }
}

// Returns a view of names held by this config, valid while the config is unchanged. An entry with
// an empty list is returned as found, which selects no logger; the default name is used only when
// no entry matches.
std::span<const std::string> ServerLogConfig::getLoggerHosts(std::string_view host) const {
  const std::span<const std::string> fallback(&default_logger_name, 1);
  if (logger_names.empty()) return fallback;
  // Reused per thread: a request's host is looked up without allocating.
  thread_local std::string lower, prefix, candidate;
  lower.assign(host);
  for (char& c : lower) c = lib::ToLowerASCII(c);
  // An exact name wins over any wildcard.
  if (auto it = logger_names.find(lower); it != logger_names.end()) return it->second.values;
  prefix.clear();
  size_t start = 0;
  // Replaces labels with "*" from the left, one more in each round. For "a.b.test" it looks up
  // "*.b.test", "*.*.test" and "*.*.*", so the most specific entry is found first.
  for (bool first = true;; first = false) {
    const size_t end = std::min(lower.find('.', start), lower.size());
    if (!first) prefix += '.';
    // An empty label adds no "*" and causes no lookup, but its dot still enters the prefix in the
    // next round.
    if (end > start) {
      prefix += '*';
      candidate.assign(prefix);
      // What is left of the host starts at the dot after the replaced label, and is empty after
      // the last one.
      candidate.append(lower, end, std::string::npos);
      if (auto it = logger_names.find(candidate); it != logger_names.end()) return it->second.values;
    }
    if (end == lower.size()) break;
    start = end + 1;
  }
  return fallback;
}

// Hands fn the logger for a name: the base itself for an empty name, a prepared child when there
// is one, else a child made for this call. fn must copy a logger it wants to keep.
template <class F>
void ServerLogConfig::withChild(const log::Logger& base, std::string_view name, F&& fn) const {
  if (name.empty()) {
    fn(base);
    return;
  }
  for (const Children& c : children_) {
    // A base is recognised by core and name together, since loggers with the same name may write
    // to different cores.
    if (c.base.core() != base.core() || c.base.name() != base.name()) continue;
    for (const auto& [n, logger] : c.named)
      if (n == name) {
        fn(logger);
        return;
      }
  }
  fn(base.Named(name));
}

// The variable "access_logger_names" takes precedence over the host mapping when it holds a list.
// Any other kind of value is ignored and the host decides.
template <class F>
void ServerLogConfig::forEachLogger(const log::Logger& base, const http::Request& r, F&& fn) const {
  if (const PlaceholderValue* names = GetVar(r, "access_logger_names"))
    if (forEachListText(*names, [&](std::string_view name) { withChild(base, name, fn); })) return;
  for (const std::string& name : getLoggerHosts(hostWithoutPort(r.host))) withChild(base, name, fn);
}

std::vector<log::Logger> ServerLogConfig::wrapLogger(const log::Logger& base, const http::Request& r) const {
  std::vector<log::Logger> out;
  forEachLogger(base, r, [&](const log::Logger& l) { out.push_back(l); });
  return out;
}

// Goes by the host alone: no request variable is consulted, and the host is looked up as given, so
// a port would have to be cut off by the caller.
std::vector<log::Logger> ServerLogConfig::wrapLogger(const log::Logger& base, std::string_view host) const {
  std::vector<log::Logger> out;
  for (const std::string& name : getLoggerHosts(host)) withChild(base, name, [&](const log::Logger& l) {
      out.push_back(l);
    });
  return out;
}

// A host with its own logger_names entry is logged even when skip_hosts matches it too. With
// "a.test" mapped and "*.test" skipped, "a.test" is logged and "b.test" is not. A host in neither
// is decided by skip_unmapped_hosts.
bool ServerLogConfig::skipHost(std::string_view host) const {
  for (const auto& [pattern, names] : logger_names)
    if (matchWildcard(host, pattern)) return false;
  for (const std::string& pattern : skip_hosts)
    if (matchWildcard(host, pattern)) return true;
  return skip_unmapped_hosts;
}

// ---- log objects ----

lib::Error LoggableHTTPHeader::MarshalLogObject(log::ObjectEncoder& enc) const {
  if (!Header) return {};
  const std::vector<http::Header::Field>& fields = Header->Fields();
  std::vector<std::string> several;  // only for a name with more than one value
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].name;
    bool seen = false;
    // Each name is written once, at its first appearance. Looking back through the earlier fields
    // avoids building a set for each request.
    for (size_t j = 0; j < i && !seen; ++j) seen = fields[j].name == name;
    if (seen) continue;
    if (!ShouldLogCredentials && isCredentialHeader(name)) {
      // The name is still logged, but the values are not passed on.
      marshalHeaderField(enc, name, {}, false);
      continue;
    }
    // Placeholder fields do not count as values, so a name that has nothing else is written with
    // an empty list.
    size_t count = 0, first = 0;
    for (size_t j = i; j < fields.size(); ++j) {
      if (fields[j].name != name || fields[j].placeholder) continue;
      if (count++ == 0) first = j;
    }
    if (count <= 1) {
      std::span<const std::string> values;
      // The usual single value is viewed in place; only repeated headers are copied into a vector.
      if (count == 1) values = std::span<const std::string>(&fields[first].value, 1);
      marshalHeaderField(enc, name, values, true);
      continue;
    }
    several.clear();
    for (size_t j = first; j < fields.size(); ++j)
      if (fields[j].name == name && !fields[j].placeholder) several.push_back(fields[j].value);
    marshalHeaderField(enc, name, several, true);
  }
  return {};
}

lib::Error LoggableTLSConnState::MarshalLogObject(log::ObjectEncoder& enc) const {
  const lib::tls::ConnectionState& s = *State;
  enc.AddBool("resumed", s.did_resume);
  enc.AddUint64("version", s.version);
  enc.AddUint64("cipher_suite", s.cipher_suite);
  enc.AddString("proto", s.negotiated_protocol);
  enc.AddString("server_name", s.server_name);
  // Encrypted ClientHello is never accepted here.
  enc.AddBool("ech", false);
  // A client that presented no certificate gets no client fields at all.
  if (!s.peer_certificates.empty()) {
    const lib::crypto::Certificate& leaf = s.peer_certificates.front();
    enc.AddString("client_common_name", leaf.Subject().common_name);
    const std::string serial = leaf.SerialNumber();
    enc.AddString("client_serial", serial.empty() ? std::string_view("<nil>") : std::string_view(serial));
  }
  return {};
}

lib::Error LoggableHTTPRequestObject::MarshalLogObject(log::ObjectEncoder& enc) const {
  const http::Request& r = *Request;
  RequestState* st = StateOf(r);
  // Handlers may rewrite these; the log shows what the client sent.
  const RequestState::OriginalParts orig = OriginalOf(st, r);
  const std::string_view remote = orig.remote_addr;
  std::string_view ip = remote, port;
  // An address without a port, such as "@", is logged whole as the IP with an empty port.
  if (!splitHostPort(remote, ip, port)) ip = remote;
  enc.AddString("remote_ip", ip);
  enc.AddString("remote_port", port);
  // Left out when the variable is missing or is not a text.
  if (const PlaceholderValue* client_ip = varOf(st, "client_ip");
      client_ip && client_ip->kind() == PlaceholderValue::Kind::kString)
    enc.AddString("client_ip", client_ip->text());
  enc.AddString("proto", r.proto);
  enc.AddString("method", orig.method);
  enc.AddString("host", r.host);
  enc.AddString("uri", orig.request_uri);
  (void)enc.AddObject("headers", LoggableHTTPHeader(r.header, ShouldLogCredentials));
  if (!r.transfer_encoding.empty())
    (void)enc.AddArray("transfer_encoding", LoggableStringArray(r.transfer_encoding));
  if (r.tls) (void)enc.AddObject("tls", LoggableTLSConnState(*r.tls));
  return {};
}

log::Field LoggableHTTPRequest(const http::Request& r, bool should_log_credentials) {
  // Shared ownership lets the field be kept after this call, unlike the stack object in
  // logRequest.
  return log::Object("request", std::make_shared<const LoggableHTTPRequestObject>(r, should_log_credentials));
}

// ---- entries ----

void logRequest(const AccessLogInput& in) {
  const http::Request& r = *in.request;
  RequestState* st = StateOf(r);
  // Comes before the replacer is touched, so a skipped request does not get its response
  // placeholders either.
  if (isTrue(varOf(st, "log_skip"))) return;

  const int status = in.recorder->Status();
  const int64_t size = in.recorder->Size();
  // Set whether or not a logger takes the entry. A duration of 1.5 s gives 1500 for duration_ms.
  if (in.replacer) {
    in.replacer->Set("http.response.status", status);
    in.replacer->Set("http.response.size", size);
    in.replacer->Set("http.response.duration", in.duration);
    in.replacer->Set("http.response.duration_ms", in.duration.Seconds() * 1e3);
  }

  const std::string_view msg = isTrue(varOf(st, "unhandled")) ? "NOP" : "handled request";
  log::Level level = status >= 500 ? log::Level::kError : log::Level::kInfo;
  // A recognised name overrides the level taken from the status, so a 503 with "debug" is logged
  // at debug. An unknown name leaves the level alone.
  if (const PlaceholderValue* v = varOf(st, "log_level"); v && v->kind() == PlaceholderValue::Kind::kString)
    if (std::optional<log::Level> named = namedLevel(v->text())) level = *named;

  // Built at the first logger that takes the entry, then shared.
  const LoggableHTTPRequestObject request(r, in.should_log_credentials);
  const LoggableHTTPHeader resp_headers(in.recorder->Header(), in.should_log_credentials);
  // user and user_text live out here because the user_id field is built from a view into one of
  // them, and the entry is written after build has returned.
  std::optional<PlaceholderValue> user;
  std::string user_text;
  std::span<const log::Field> extra;
  if (st) extra = st->extra_log_fields().fields();
  // kFixed counts the fields build adds itself, write_error included, and has to grow with them.
  // Up to 16 extra fields fit in the inline array; with 17 the total is 25 and the vector is used.
  constexpr size_t kFixed = 8, kInline = 24;
  std::array<log::Field, kInline> inline_fields;
  std::vector<log::Field> more_fields;
  std::span<const log::Field> fields;

  auto build = [&] {
    std::string_view user_id;
    if (in.replacer) user = in.replacer->Get("http.auth.user.id");
    if (user && user->kind() == PlaceholderValue::Kind::kString) {
      user_id = user->text();
    } else if (user) {
      AppendToString(user_text, *user);
      user_id = user_text;
    }
    log::Field* out = inline_fields.data();
    if (kFixed + extra.size() > kInline) {
      more_fields.resize(kFixed + extra.size());
      out = more_fields.data();
    }
    size_t n = 0;
    out[n++] = log::Object("request", request);
    // A negative byte count is logged as 0.
    out[n++] = log::Int("bytes_read", in.bytes_read < 0 ? 0 : in.bytes_read);
    out[n++] = log::String("user_id", user_id);
    out[n++] = log::Duration("duration", in.duration);
    out[n++] = log::Int("size", size);
    out[n++] = log::Int("status", status);
    out[n++] = log::Object("resp_headers", resp_headers);
    if (in.write_error) out[n++] = log::String("write_error", in.write_error.message());
    for (const log::Field& f : extra) out[n++] = f;
    fields = std::span<const log::Field>(out, n);
  };

  auto write = [&](const log::Logger& logger) {
    log::CheckedEntry ce = logger.Check(level, msg);
    if (!ce) return;
    // build adds the request field in every case, so an empty span means that it has not run.
    if (fields.empty()) build();
    ce.Write(fields);
  };
  if (in.config) {
    in.config->forEachLogger(*in.logger, r, write);
  } else {
    write(*in.logger);
  }
}

// Lets one error be nested in the entry of another, as handleChainError does with "first_error".
lib::Error ErrLogValues::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddString("msg", msg);
  for (const log::Field& f : fields) f.AddTo(enc);
  return {};
}

int errLogStatus(const lib::Error& err) {
  const HandlerError* he = AsHandlerError(err);
  // A handler error without a status still fails the request.
  return he != nullptr && he->status_code != 0 ? he->status_code : 500;
}

ErrLogValues errLogValues(const lib::Error& err) {
  ErrLogValues v;
  v.err = err;
  // Looked up in the copy kept in the result rather than in the caller's err.
  if (const HandlerError* he = AsHandlerError(v.err)) {
    v.status = errLogStatus(v.err);
    // The wrapped error's own message is preferred; without one, the handler error's message is
    // used.
    v.msg = he->err ? he->err.message() : v.err.message();
    v.fields = {log::Int("status", v.status), log::String("err_id", he->id), log::String("err_trace", he->Trace())};
    return v;
  }
  // An error that is not a handler error counts as 500 and carries its message as the only field.
  v.status = 500;
  v.msg = v.err.message();
  v.fields = {log::String("error", v.err.message())};
  return v;
}

void logTraceEntry(const log::Logger& trace_logger, const Module& handler, const http::Request&, bool) {
  // Asked first, so that with debug off neither the module's name nor its settings are worked out
  // for each handler.
  if (!trace_logger.Enabled(log::Level::kDebug)) return;
  const std::string name = GetModuleName(&handler);
  const ModuleSettings settings(handler);
  trace_logger.Debug(name, log::Any("module", settings));
}

}  // namespace ferni::fernihttp

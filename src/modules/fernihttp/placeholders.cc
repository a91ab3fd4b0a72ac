// The "http." placeholders of a request: one provider per request, added to
// its replacer, answering from the request as it stands at each lookup.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "ferni/replacer.h"
#include "lib/base/uuid.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/http/url.h"
#include "lib/log/field.h"
#include "lib/time/clock.h"
#include "modules/fernihttp/placeholders_body.h"
#include "modules/fernihttp/placeholders_parts.h"
#include "modules/fernihttp/placeholders_tls.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp {
namespace {

// The request ID ("http.request.uuid"), kept in the variable "uuid": made on
// first use, a random UUID from its first rendering on.
class RequestID final : public PlaceholderObject {
 public:
  // Goes through String(), so whichever call comes first makes the ID and later ones append the
  // same text.
  void AppendText(std::string& out) const override { out += String(); }
  // Stays empty while the random source fails; the next rendering retries.
  const std::string& String() const {
    if (value_.empty()) {
      if (lib::Result<lib::UUID> id = lib::UUID::NewRandom(); id.ok()) value_ = id->String();
    }
    return value_;
  }

 private:
  // Mutable because rendering is const and the object is held as a pointer to const. Nothing locks
  // it, so two renderings of one ID must not overlap.
  mutable std::string value_;
};

// Finds or makes the RequestID in the variables, renders it, and mirrors the text into the extra
// log fields. The mirroring happens on lookup, so a request whose ID is never asked for gets no
// "uuid" field from here.
PlaceholderValue requestUUID(RequestState& st) {
  Vars& vars = st.vars();
  const RequestID* id = nullptr;
  // The kind is checked before object() is read. A "uuid" variable holding anything but a
  // RequestID leaves id null and is replaced below.
  if (const PlaceholderValue* v = vars.Find("uuid"); v && v->kind() == PlaceholderValue::Kind::kObject)
    id = dynamic_cast<const RequestID*>(&v->object());
  if (!id) {
    auto made = std::make_shared<const RequestID>();
    // Taken before made is moved from. After that, id relies on the variable to keep the object
    // alive.
    id = made.get();
    vars.Set("uuid", PlaceholderValue(std::shared_ptr<const PlaceholderObject>(std::move(made))));
  }
  // Empty when the random source failed, and then logged and returned as it is. Once a later
  // lookup gets an ID, the text differs from the logged field and the field is set again.
  const std::string& text = id->String();
  // Setting an unchanged field would only invalidate loggers built from the
  // fields.
  bool logged = false;
  for (const lib::log::Field& f : st.extra_log_fields().fields())
    if (f.key() == "uuid") {
      // The kind test guards stringValue(). The first field with this key decides: another kind or
      // another text counts as not logged.
      logged = f.kind() == lib::log::FieldKind::kString && f.stringValue() == text;
      break;
    }
  if (!logged) st.extra_log_fields().Set(lib::log::OwnedString("uuid", text));
  return PlaceholderValue(text);
}

// Bytes that the path escaping of URLs leaves as they are.
bool plainPathByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%', '?', '#', spaces and bytes above ASCII are not in the set, so a path holding one takes
  // the slow way in requestURI.
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// URL::RequestURI, built in one allocation when the path needs no escaping.
std::string requestURI(const lib::http::URL& u) {
  // The short way holds only where the path is written out unchanged. An opaque URL, a raw_path,
  // an empty path or a byte to escape goes to RequestURI: "/a b" does, "/a/b" does not.
  if (!u.opaque.empty() || !u.raw_path.empty() || u.path.empty() ||
      !std::all_of(u.path.begin(), u.path.end(), plainPathByte))
    return u.RequestURI();
  // With force_query an empty query still gets its '?': path "/a" becomes "/a?", and the reserve
  // below is 2 + 1 + 0 = 3 bytes.
  const bool query = u.force_query || !u.raw_query.empty();
  std::string out;
  out.reserve(u.path.size() + (query ? 1 + u.raw_query.size() : 0));
  out += u.path;
  if (query) {
    out += '?';
    out += u.raw_query;
  }
  return out;
}

// Lets a template put the query straight after a path: "a=1" gives "?a=1", and an empty query
// gives nothing, not a lone '?'. Unlike requestURI, it does not look at force_query.
PlaceholderValue prefixedQuery(std::string_view raw_query) {
  if (raw_query.empty()) return PlaceholderValue::View("");
  std::string out;
  out.reserve(1 + raw_query.size());
  out += '?';
  out += raw_query;
  return PlaceholderValue(std::move(out));
}

// A path segment or label index: a decimal of at least 0.
std::optional<size_t> parseIndex(std::string_view s) {
  std::optional<int64_t> n = parseDecimal(s);
  // The sign is tested before the cast, since -1 as a size_t would be a huge index.
  if (!n || *n < 0) return std::nullopt;
  return static_cast<size_t>(*n);
}

// ---- exact names, after "http.request." ----

enum class Exact : uint8_t {
  // A new value also needs a row in kExactNames and a case in exactValue.
  kBody, kBodyBase64, kDuration, kDurationMs, kHost, kHostport, kLocal, kLocalHost, kLocalPort, kMethod,
  kOrigMethod, kOrigURI, kOrigPath, kOrigPathDir, kOrigPathFile, kOrigPathFileEscaped, kOrigPrefixedQuery,
  kOrigQuery, kPort, kProto, kProtoName, kRemote, kRemoteHost, kRemotePort, kScheme, kURI, kURIEscaped,
  kPath, kPathEscaped, kPathDir, kPathFile, kPathFileBase, kPathFileExt, kQuery, kQueryEscaped, kPrefixedQuery,
  kUUID,
};

struct ExactName {
  std::string_view name;
  Exact id;
};

// Sorted at compile time, so rows may be written in any order while findExact can still search by
// halves.
constexpr auto kExactNames = [] {
  // The size must equal the number of rows. One too few does not compile; one too many leaves a
  // row with an empty name and the id 0, kBody, so "http.request." would answer with the body.
  std::array<ExactName, 37> names{{
      {"body", Exact::kBody},
      {"body_base64", Exact::kBodyBase64},
      {"duration", Exact::kDuration},
      {"duration_ms", Exact::kDurationMs},
      {"host", Exact::kHost},
      {"hostport", Exact::kHostport},
      {"local", Exact::kLocal},
      {"local.host", Exact::kLocalHost},
      {"local.port", Exact::kLocalPort},
      {"method", Exact::kMethod},
      {"orig_method", Exact::kOrigMethod},
      {"orig_uri", Exact::kOrigURI},
      {"orig_uri.path", Exact::kOrigPath},
      {"orig_uri.path.dir", Exact::kOrigPathDir},
      {"orig_uri.path.file", Exact::kOrigPathFile},
      {"orig_uri.path.file_escaped", Exact::kOrigPathFileEscaped},
      {"orig_uri.prefixed_query", Exact::kOrigPrefixedQuery},
      {"orig_uri.query", Exact::kOrigQuery},
      {"port", Exact::kPort},
      {"proto", Exact::kProto},
      {"proto_name", Exact::kProtoName},
      {"remote", Exact::kRemote},
      {"remote.host", Exact::kRemoteHost},
      {"remote.port", Exact::kRemotePort},
      {"scheme", Exact::kScheme},
      {"uri", Exact::kURI},
      {"uri_escaped", Exact::kURIEscaped},
      {"uri.path", Exact::kPath},
      {"uri.path_escaped", Exact::kPathEscaped},
      {"uri.path.dir", Exact::kPathDir},
      {"uri.path.file", Exact::kPathFile},
      {"uri.path.file.base", Exact::kPathFileBase},
      {"uri.path.file.ext", Exact::kPathFileExt},
      {"uri.query", Exact::kQuery},
      {"uri.query_escaped", Exact::kQueryEscaped},
      {"uri.prefixed_query", Exact::kPrefixedQuery},
      {"uuid", Exact::kUUID},
  }};
  // Must order names as the comparison in findExact does. In byte order '.' comes before '_', so
  // "uri.path.dir" sorts ahead of "uri.path_escaped".
  std::sort(names.begin(), names.end(), [](const ExactName& a, const ExactName& b) { return a.name < b.name; });
  return names;
}();

std::optional<Exact> findExact(std::string_view rest) {
  auto it = std::lower_bound(kExactNames.begin(), kExactNames.end(), rest,
                             [](const ExactName& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than rest, which need not be equal: "hos" lands on
  // "host" and is refused here.
  if (it == kExactNames.end() || it->name != rest) return std::nullopt;
  return it->id;
}

// Measured at each lookup, so two lookups in one request can differ. The clock read here must be
// the one start_mono was taken from.
lib::Duration sinceStart(const RequestState& st) {
  return lib::Duration::FromChrono(lib::async::Clock::now() - st.start_mono);
}

// Text the request already holds is passed as a view; text built here is passed as a string of its
// own, since a view of a local would dangle.
PlaceholderValue exactValue(RequestState& st, const lib::http::Request& r, Exact id) {
  using PV = PlaceholderValue;
  // The orig_ cases return views taken through this local, so the text its members refer to must
  // outlive it.
  const RequestState::OriginalParts orig = st.Original(r);
  switch (id) {
    case Exact::kMethod: return PV::View(r.method);
    case Exact::kScheme: return PV::View(r.tls ? "https" : "http");
    case Exact::kProto: return PV::View(r.proto);
    // Versions 2 and 3 get a fixed spelling whatever r.proto says; other versions pass r.proto
    // through.
    case Exact::kProtoName:
      if (r.proto_major == 2) return PV::View("HTTP/2");
      if (r.proto_major == 3) return PV::View("HTTP/3");
      return PV::View(r.proto);
    case Exact::kRemote: return PV::View(r.remote_addr);
    case Exact::kRemoteHost: return PV::View(hostOrWhole(r.remote_addr));
    case Exact::kRemotePort: return numberOrText(portOf(r.remote_addr));
    case Exact::kLocal: return PV::View(r.local_addr);
    case Exact::kLocalHost: return PV::View(hostOrWhole(r.local_addr));
    case Exact::kLocalPort: return numberOrText(portOf(r.local_addr));
    case Exact::kHost: return PV::View(hostOrWhole(r.host));
    case Exact::kPort: return numberOrText(portOf(r.host));
    case Exact::kHostport: return PV::View(r.host);
    case Exact::kURI: return PV(requestURI(r.url));
    case Exact::kURIEscaped: return PV(lib::http::QueryEscape(requestURI(r.url)));
    case Exact::kPath: return PV::View(r.url.path);
    case Exact::kPathEscaped: return PV(lib::http::QueryEscape(r.url.path));
    case Exact::kPathDir: return PV::View(pathDir(r.url.path));
    case Exact::kPathFile: return PV::View(pathFile(r.url.path));
    case Exact::kPathFileBase: return PV::View(pathBaseNoExt(r.url.path));
    case Exact::kPathFileExt: return PV::View(pathExt(r.url.path));
    case Exact::kQuery: return PV::View(r.url.raw_query);
    case Exact::kQueryEscaped: return PV(lib::http::QueryEscape(r.url.raw_query));
    case Exact::kPrefixedQuery: return prefixedQuery(r.url.raw_query);
    case Exact::kOrigMethod: return PV::View(orig.method);
    case Exact::kOrigURI: return PV::View(orig.request_uri);
    case Exact::kOrigPath: return PV::View(orig.url.path);
    case Exact::kOrigPathDir: return PV::View(pathDir(orig.url.path));
    case Exact::kOrigPathFile: return PV::View(pathFile(orig.url.path));
    case Exact::kOrigPathFileEscaped: return PV(std::string(pathFile(orig.url.EscapedPath())));
    case Exact::kOrigQuery: return PV::View(orig.url.raw_query);
    case Exact::kOrigPrefixedQuery: return prefixedQuery(orig.url.raw_query);
    // The road's own start, not the variable "start_time": handlers may
    // overwrite variables, and durations need the monotonic clock.
    case Exact::kDuration: return PV(sinceStart(st));
    // A floating-point number that keeps fractions of a millisecond: 0.25 s gives 250.0.
    case Exact::kDurationMs: return PV(sinceStart(st).Seconds() * 1e3);
    case Exact::kUUID: return requestUUID(st);
    case Exact::kBody: return requestBodyPlaceholder(r, false);
    case Exact::kBodyBase64: return requestBodyPlaceholder(r, true);
  }
  // Reached only by an id outside the enumerators. With no default in the switch, a compiler can
  // warn about a missing case.
  return PV();
}

// Names after "http.request.", in the order the prefix and exact rules take
// precedence: query, header, cookie and TLS prefixes; exact names; then
// the prefixes whose names the exact ones would otherwise shadow.
std::optional<PlaceholderValue> requestValue(RequestState& st, std::string_view name, std::string_view rest) {
  const lib::http::Request* r = st.request;
  if (!r) return std::nullopt;
  // Each substr count is the length of its prefix, here 10, so "uri.query.a" asks for "a". Plain
  // "uri.query" lacks the last dot and falls through to the exact names.
  if (rest.starts_with("uri.query.")) return queryParam(r->url.raw_query, rest.substr(10));
  if (rest.starts_with("header.")) return joinedHeader(r->header, rest.substr(7));
  if (rest.starts_with("cookie.")) return PlaceholderValue::View(cookieValue(r->header, rest.substr(7)));
  // Takes the full name, not rest, unlike its neighbours.
  if (rest.starts_with("tls.")) return getReqTLSReplacement(r, name);

  // Must come before the index prefixes: "uri.path.dir" also starts with "uri.path.", where "dir"
  // would fail as an index.
  if (std::optional<Exact> id = findExact(rest)) return exactValue(st, *r, *id);

  if (rest.starts_with("remote.host/"))
    return PlaceholderValue(remoteHostPrefix(hostOrWhole(r->remote_addr), rest.substr(12)));
  std::optional<size_t> index;
  if (rest.starts_with("host.labels.")) {
    // Assigns and tests at once. "host.labels.0" gives index 0, while "host.labels.x" leaves the
    // name unanswered.
    if (!(index = parseIndex(rest.substr(12)))) return std::nullopt;
    return hostLabel(hostOrWhole(r->host), *index);
  }
  if (rest.starts_with("uri.path.")) {
    if (!(index = parseIndex(rest.substr(9)))) return std::nullopt;
    return PlaceholderValue::View(pathSegment(r->url.path, *index));
  }
  if (rest.starts_with("orig_uri.path.")) {
    if (!(index = parseIndex(rest.substr(14)))) return std::nullopt;
    return PlaceholderValue::View(pathSegment(st.Original(*r).url.path, *index));
  }
  return std::nullopt;
}

// nullopt means the name is not answered here; an empty PlaceholderValue means it is known but has
// no value now. Prefixes are peeled in turn: "http.request.uri.path.0" reaches requestValue with
// rest "uri.path.0".
std::optional<PlaceholderValue> lookup(RequestState& st, std::string_view name) {
  if (!name.starts_with("http.")) return std::nullopt;
  std::string_view rest = name.substr(5);
  if (rest.starts_with("request.")) return requestValue(st, name, rest.substr(8));
  if (rest.starts_with("vars.")) {
    // A copy: variables change while values are held.
    const PlaceholderValue* v = st.findVar(rest.substr(5));
    // A variable that is not set is a known name with an empty value, not nullopt.
    return v ? *v : PlaceholderValue();
  }
  if (rest.starts_with("response.header.")) {
    if (!st.writer) return std::nullopt;
    return joinedHeader(st.writer->Header(), rest.substr(16));
  }
  // Tested only now, so request, variable and response names work without a server.
  if (!st.server) return std::nullopt;
  if (rest == "shutting_down") return PlaceholderValue(st.server->shutdownAt().has_value());
  if (rest == "time_until_shutdown") {
    // Read once, so the test and the subtraction use the same time. With no shutdown set, the
    // value is empty.
    std::optional<lib::Time> at = st.server->shutdownAt();
    return at ? PlaceholderValue(lib::Until(*at)) : PlaceholderValue();
  }
  return std::nullopt;
}

}  // namespace

// The lambda keeps a bare pointer, so state must outlive each lookup made through repl.
void addHTTPVarsToReplacer(Replacer& repl, RequestState& state) {
  // One pointer: the function object stores it inline, no allocation.
  repl.Map([st = &state](std::string_view name) { return lookup(*st, name); });
}

}  // namespace ferni::fernihttp

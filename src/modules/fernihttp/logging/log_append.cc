/*
 * Adds one configured field to the extra log fields held in the request's state. ServeHTTP chooses
 * the moment: before the next handler for an early field or a request body, after it otherwise,
 * and after a recorded response when the response body is wanted. addField then works out what the
 * value means and fieldOf gives a placeholder or variable its typed log field. The directive
 * parser fills the same key, value and early members that JSON configuration does.
 */
#include "modules/fernihttp/logging/log_append.h"

#include <memory>
#include <optional>

#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/base64.h"
#include "lib/log/field.h"
#include "modules/fernihttp/placeholders_body.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp::logging {
namespace {

constexpr std::string_view kRequestBody = "{http.request.body}";
constexpr std::string_view kRequestBodyBase64 = "{http.request.body_base64}";
constexpr std::string_view kResponseBody = "{http.response.body}";
constexpr std::string_view kResponseBodyBase64 = "{http.response.body_base64}";

// A value as a log field of its own type.
lib::log::Field fieldOf(const std::string& key, const PlaceholderValue& v) {
  using Kind = PlaceholderValue::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      // A null pointer of marshaler type stands for null, so the field is still logged, with its
      // key, when a placeholder is unknown.
      return lib::log::Any(key, std::shared_ptr<const lib::log::JSONMarshaler>());
    case Kind::kString:
      return lib::log::String(key, v.text());
    case Kind::kBytes:
      return lib::log::Binary(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.text().data()),
                                                            v.text().size()));
    case Kind::kBool:
      return lib::log::Bool(key, v.boolean());
    case Kind::kInt:
      return lib::log::Int(key, v.int64());
    case Kind::kUint:
      return lib::log::Uint(key, v.uint64());
    case Kind::kFloat64:
    case Kind::kFloat32:
      return lib::log::Float(key, v.float64());
    case Kind::kDuration:
      return lib::log::Duration(key, v.duration());
    case Kind::kTime:
      return lib::log::Time(key, v.time());
    case Kind::kError:
      return lib::log::NamedError(key, v.error());
    default:
      break;
  }
  // String() makes a new text here, so the field has to own it; the kString case can point at text
  // held by v.
  return lib::log::OwnedString(key, v.String());
}

// Tells one whole placeholder from mixed text by looking for a second opening brace: "{a}{b}" has
// one at index 3, so it is not looked up and ends as fixed text.
bool isSinglePlaceholder(std::string_view v) {
  return v.size() >= 2 && v.front() == '{' && v.back() == '}' && v.find('{', 1) == std::string_view::npos;
}

}  // namespace

FERNI_REGISTER_MODULE(LogAppend);
FERNI_REGISTER_HANDLER_DIRECTIVE("log_append", LogAppend);

ModuleInfo LogAppend::FerniModule() const { return MakeModuleInfo<LogAppend>("http.handlers.log_append"); }

lib::async::Task<lib::Error> LogAppend::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                  Handler& next) {
  const bool request_body = value == kRequestBody || value == kRequestBodyBase64;
  // A request body has to be captured before later handlers consume it, so it is early even when
  // the configuration does not say so.
  const bool add_early = early || request_body;
  const bool response_body = value == kResponseBody || value == kResponseBodyBase64;

  // A response body does not exist yet at this point, so early has no effect on it.
  if (add_early && !response_body) {
    // The body placeholders answer from a body read ahead, which later
    // handlers then read again.
    if (request_body) (void)co_await PrefetchRequestBody(r);
    addField(r, nullptr);
  }
  if (!response_body) {
    lib::Error err = co_await next.ServeHTTP(w, r);
    // Runs even when the next handler failed, so the field is logged for failed requests too.
    if (!add_early) addField(r, nullptr);
    co_return err;
  }

  std::string buf;
  // The callback answers true for whatever status and headers come, so the response is held in buf
  // until WriteResponse sends it.
  ResponseRecorder rec(w, &buf, [](int, lib::http::Header&) { return true; });
  lib::Error err = co_await next.ServeHTTP(rec, r);
  // The field is added before the response is sent, so a failed write does not lose it; that write
  // error then takes precedence over the handler's own.
  addField(r, &buf);
  if (lib::Error werr = co_await rec.WriteResponse()) co_return werr;
  co_return err;
}

void LogAppend::addField(lib::http::Request& r, const std::string* buf) const {
  RequestState* st = StateOf(r);
  if (!st) return;
  // The field may view the value's text: it must outlive the Add below.
  std::optional<PlaceholderValue> held;
  std::optional<lib::log::Field> field;
  if (value == kResponseBody) {
    field = lib::log::String(key, buf ? std::string_view(*buf) : std::string_view());
  } else if (value == kResponseBodyBase64) {
    field = lib::log::OwnedString(key, buf ? lib::kBase64Std.Encode(*buf) : std::string());
  } else if (isSinglePlaceholder(value)) {
    held = st->replacer().Get(std::string_view(value).substr(1, value.size() - 2));
    if (!held) held.emplace();
    field = fieldOf(key, *held);
  } else if (const PlaceholderValue* v = st->vars().Find(value)) {
    // The whole value is tried as a variable name first; with no such variable, the text itself is
    // logged. A fixed text equal to a variable's name therefore logs the variable.
    field = fieldOf(key, *v);
  } else {
    field = lib::log::String(key, value);
  }
  st->extra_log_fields().Add(*field);
}

lib::Error LogAppend::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  if (!d.NextArg()) return d.ArgErr();
  key = d.Val();
  if (!d.NextArg()) return d.ArgErr();
  value = d.Val();
  // "<id" becomes the key "id" with early set. A lone "<" has nothing after it to serve as a key,
  // so it stays as the key itself.
  if (key.size() > 1 && key[0] == '<') {
    early = true;
    key.erase(0, 1);
  }
  return {};
}

}  // namespace ferni::fernihttp::logging

/*
 * Serves the two admin routes that take a configuration in a POST body. Both handlers read the
 * body into a pooled buffer and let adaptByContentType rewrite it in place as JSON, the media
 * type's subtype choosing the adapter. handleLoad then hands the buffer to Load and answers with
 * the adapter's warnings, if there are any; handleAdapt leaves the running configuration alone and
 * writes the document back. The media type parser at the top decides whether a request gets as far
 * as the adapter lookup.
 */
#include "ferniconfig/admin_load.h"

#include <optional>

#include "ferni/admin_body.h"
#include "ferni/config_access.h"
#include "ferni/lifecycle.h"
#include "ferniconfig/configadapters.h"
#include "lib/async/blocking.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"
#include "lib/json/encode.h"
#include "lib/log/logger.h"

namespace ferni::ferniconfig {

using lib::Errorf;

namespace {

// ---- media types: type "/" subtype, then "; name=value" parameters ----

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trimSpace(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}
// In the raw string the backslash stands for itself, so both it and the quote end a token. Bytes
// from 0x80 up fail the range test whether char is signed or not.
bool isTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}
// The leading token of s; s keeps the rest.
std::string_view consumeToken(std::string_view& s) {
  // With no token character in front, the result is empty and s is unchanged; callers test for
  // that. The result views the same characters as s.
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}
// A token or a quoted string (backslash escapes one character); nullopt when
// there is neither.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string value;
  // The text "a\"b"; c=1, quotes included, gives the value a"b and leaves ; c=1 in s. If the
  // closing quote is missing, s stays as it was and the value is discarded.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    value += c;
  }
  return std::nullopt;
}

// The media type in lower case. Parameters are checked, then ignored.
lib::Result<std::string> parseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string type = lib::ToLowerASCII(trimSpace(value.substr(0, semi)));
  // rest walks over type without changing it, so the lower-case text is still whole when it is
  // returned.
  std::string_view rest = type;
  if (consumeToken(rest).empty()) return Error("mime: no media type");
  // A lone token such as "loadtest" passes here without a slash; adaptByContentType turns it down
  // when it looks for the subtype.
  if (!rest.empty()) {
    if (rest.front() != '/') return Error("mime: expected slash after first token");
    rest.remove_prefix(1);
    if (consumeToken(rest).empty()) return Error("mime: expected token after slash");
    if (!rest.empty()) return Error("mime: unexpected content after media subtype");
  }

  std::vector<std::string> names;
  std::string_view params = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (params = trimLeft(params); !params.empty(); params = trimLeft(params)) {
    // Must come before the name is parsed: after a last semicolon the name would be empty, which
    // is an error.
    if (trimSpace(params) == ";") break;  // a trailing semicolon is tolerated
    if (params.front() != ';') return Error("mime: invalid media parameter");
    params = trimLeft(params.substr(1));
    std::string name = lib::ToLowerASCII(consumeToken(params));
    params = trimLeft(params);
    if (name.empty() || params.empty() || params.front() != '=') return Error("mime: invalid media parameter");
    params = trimLeft(params.substr(1));
    if (!consumeValue(params)) return Error("mime: invalid media parameter");
    // Names are already in lower case, so "a=1; A=2" counts as a duplicate.
    for (const std::string& seen : names)
      if (seen == name) return Error("mime: duplicate parameter name");
    names.push_back(std::move(name));
  }
  return type;
}

// ---- the routes ----

// Configurations to load or adapt; separate from the config API's buffers.
ferni::BufferPool& loadBuffers() {
  // Never deleted, so the pool outlives the static destructors that run at exit.
  static ferni::BufferPool* pool = new ferni::BufferPool;
  return *pool;
}

// The JSON text of warnings, for an error reply; empty for none.
lib::json::RawJSON encodeWarnings(const std::vector<Warning>& warnings) {
  if (warnings.empty()) return {};
  lib::Result<std::string> text = lib::json::Marshal(warnings);
  // Warnings that cannot be encoded are left out, so the caller still reports the load error
  // itself.
  if (!text) return {};
  return lib::json::RawJSON(std::move(*text));
}

// The body of a successful load that had warnings.
struct LoadReply {
  std::vector<Warning> warnings;
};
FERNI_JSON_FIELDS(LoadReply, (warnings, "warnings"));

}  // namespace

Error adaptByContentType(std::string_view content_type, std::string& body, std::vector<Warning>* warnings) {
  if (content_type.empty()) return {};
  lib::Result<std::string> media = parseMediaType(content_type);
  // Only this failure carries its own status; the ones below are plain errors, which both handlers
  // wrap as 400.
  if (!media) return MakeAPIError(400, Errorf("invalid Content-Type: %v", media.error()));
  // The slash is part of the match: "text/json" passes as JSON, while "application/ld+json" goes
  // on to look for an adapter named "ld+json".
  if (media->size() >= 5 && media->ends_with("/json")) return {};

  size_t slash = media->find('/');
  if (slash == std::string::npos) return Error("malformed Content-Type");
  std::string_view name = std::string_view(*media).substr(slash + 1);
  const Adapter* adapter = GetAdapter(name);
  if (!adapter) return Errorf("unrecognized config adapter '%s'", name);

  AdaptResult result = adapter->Adapt(body, AdapterOptions{});
  if (result.error) return Errorf("adapting config using %s adapter: %v", name, result.error);
  // The adapter reads body through a view, so body is replaced only once the result is complete.
  // After a failure it still holds the original text.
  body = std::move(result.json);
  if (warnings)
    warnings->insert(warnings->end(), std::make_move_iterator(result.warnings.begin()),
                     std::make_move_iterator(result.warnings.end()));
  return {};
}

lib::async::Task<Error> handleLoad(lib::http::ResponseWriter& w, lib::http::Request& r) {
  if (r.method != "POST") co_return MakeAPIError(405, Error("method not allowed"));
  ferni::BufferPool::Lease body = loadBuffers().Get();
  if (Error err = co_await readAdminRequestBody(w, r, *body)) co_return err;

  std::vector<Warning> warnings;
  if (Error err = adaptByContentType(r.header.Get("Content-Type"), *body, &warnings))
    co_return MakeAPIError(400, err);

  // The lambda below borrows this flag and the body by reference; both live in the coroutine
  // frame, which stays suspended until the load returns.
  const bool forced = forceReloadRequested(r);
  // Through the one serialized change, which may wait for another and then
  // reload: off the event loop.
  Error err = co_await lib::async::RunBlocking([&] { return Load(*body, forced); });
  // The adapter succeeded here, so its warnings go out with the error and may help explain why its
  // document did not load.
  if (err) co_return MakeAPIError(400, Errorf("loading config: %v", err), "", encodeWarnings(warnings));

  // Reached only after a successful load, so a refused configuration leaves the record of the last
  // config file untouched.
  ClearLastConfigIfDifferent(r.header.Get("Ferni-Config-Source-File"), r.header.Get("Ferni-Config-Source-Adapter"));
  lib::log::Log().Named("admin.api").Info("load complete");

  if (warnings.empty()) co_return Error();
  lib::Result<std::string> reply = lib::json::Marshal(LoadReply{std::move(warnings)});
  if (!reply) co_return reply.error();
  reply->push_back('\n');
  co_return co_await w.WriteString(*reply);
}

lib::async::Task<Error> handleAdapt(lib::http::ResponseWriter& w, lib::http::Request& r) {
  if (r.method != "POST") co_return MakeAPIError(405, Error("method not allowed"));
  ferni::BufferPool::Lease body = loadBuffers().Get();
  if (Error err = co_await readAdminRequestBody(w, r, *body)) co_return err;

  std::vector<Warning> warnings;
  if (Error err = adaptByContentType(r.header.Get("Content-Type"), *body, &warnings)) co_return MakeAPIError(400, err);

  // A second buffer, because Compact reads body while it appends to the reply.
  ferni::BufferPool::Lease reply = loadBuffers().Get();
  // The wrapper without warnings takes 12 bytes: the opening brace, "result": and the closing
  // brace with its newline. Longer output just makes the buffer grow.
  reply->reserve(body->size() + 32);
  reply->push_back('{');
  if (!warnings.empty()) {
    lib::Result<std::string> encoded = lib::json::Marshal(warnings);
    if (!encoded) co_return encoded.error();
    *reply += R"("warnings":)";
    *reply += *encoded;
    reply->push_back(',');
  }
  *reply += R"("result":)";
  // A document that is not JSON fails here, before anything is written.
  if (Error err = lib::json::Compact(*reply, *body)) co_return err;
  *reply += "}\n";
  // Set only once the whole reply is built, so the error returns above leave no JSON content type
  // behind, and before the write that sends it.
  w.Header().Set("Content-Type", "application/json");
  co_return co_await w.WriteString(*reply);
}

ModuleInfo AdminLoad::FerniModule() const { return MakeModuleInfo<AdminLoad>("admin.api.load"); }

std::vector<AdminRoute> AdminLoad::Routes() {
  return {
      AdminRoute{"/load", std::make_shared<AdminHandlerFunc>(handleLoad)},
      AdminRoute{"/adapt", std::make_shared<AdminHandlerFunc>(handleAdapt)},
  };
}

FERNI_REGISTER_MODULE(AdminLoad);

}  // namespace ferni::ferniconfig

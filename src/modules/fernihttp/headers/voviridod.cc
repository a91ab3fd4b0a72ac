/*
 * Turns lines of header configuration into operations on a Handler, and handlers into routes.
 * applyHeaderOp picks the operation from the field's prefix and writes it to the operation set,
 * and to the response set when there is one. parseVoviridod gathers ordinary fields in a main
 * handler, gives "?" fields handlers of their own, merges a match into the requirements once all
 * lines are read, and returns the main route before the defaults. parseReqHdrVoviridod takes a
 * single field line and passes no response set, which rules out "?" and leaves ">" without
 * deferral.
 */
#include "modules/fernihttp/headers/voviridod.h"

#include <map>
#include <memory>

#include "modules/fernihttp/matchers/response_matcher_voviridod.h"

namespace ferni::fernihttp::headers {
namespace {

using ferniconfig::httpfernifile::ConfigValue;
using ferniconfig::httpfernifile::Helper;
using lib::http::CanonicalHeaderKey;

// Both optionals are filled here because applyLine dereferences the response and its operations
// without checking them.
std::shared_ptr<Handler> newResponseHandler() {
  auto handler = std::make_shared<Handler>();
  handler->response.emplace();
  handler->response->ops.emplace();
  return handler;
}

// Reads the value and the replacement that may follow a field on its line.
// A fourth argument is an error.
lib::Error readValueAndReplacement(Helper& h, std::string& value, std::optional<std::string>& replacement) {
  // A missing argument leaves its output as the caller made it: "X-A" alone gives an empty value
  // and no replacement.
  if (h.NextArg()) value = h.Val();
  if (h.NextArg()) replacement = h.Val();
  if (h.NextArg()) return h.ArgErr();
  return {};
}

}  // namespace

FERNI_REGISTER_DIRECTIVE("header", parseVoviridod);
FERNI_REGISTER_DIRECTIVE("request_header", parseReqHdrVoviridod);

lib::Error applyHeaderOp(HeaderOps& ops, RespHeaderOps* resp, std::string_view field, const std::string& value,
                         const std::optional<std::string>& replacement) {
  // The order of these branches matters: "+", "-" and "?" return before the replacement is looked
  // at, so "+X-A 1 2" adds "1" and drops the "2".
  if (field.starts_with('+')) {
    ops.add[CanonicalHeaderKey(field.substr(1))].push_back(value);
    return {};
  }
  if (field.starts_with('-')) {
    // The name stays as written, not canonical; it can be a pattern such as "X-*".
    ops.delete_.emplace_back(field.substr(1));
    if (resp) resp->deferred = true;
    return {};
  }
  if (field.starts_with('?')) {
    if (!resp)
      return lib::Errorf(
          "%v: the default header modifier ('?') can only be used on response headers; for conditional "
          "manipulation of request headers, use matchers",
          std::string(field));
    const std::string name(field.substr(1));
    // Created only when missing, so that conditions already in the requirement are kept.
    if (!resp->require) resp->require.emplace();
    // Only when the response does not have the field already.
    resp->require->headers[name] = std::nullopt;
    ops.set[CanonicalHeaderKey(name)] = {value};
    return {};
  }
  if (replacement) {
    // Only ">" or a field without a prefix gets this far: ">X-A" gives start 1 and the name "X-A".
    // For a field of nothing but prefix characters start is npos, on which substr would throw,
    // hence the empty name.
    const size_t start = field.find_first_not_of("+-?>");
    const std::string name(start == std::string_view::npos ? std::string_view() : field.substr(start));
    ops.replace[name].push_back(Replacement{.search = {}, .search_regexp = value, .replace = *replacement, .compiled = {}});
    if (field.starts_with('>') && resp) resp->deferred = true;
    return {};
  }
  if (field.starts_with('>')) {
    ops.set[CanonicalHeaderKey(field.substr(1))] = {value};
    if (resp) resp->deferred = true;
    return {};
  }
  ops.set[CanonicalHeaderKey(field)] = {value};
  return {};
}

lib::Result<std::vector<ConfigValue>> parseVoviridod(Helper& h) {
  h.Next();  // the directive's name
  lib::Result<std::optional<RawMatcherSet>> matcher_set = h.ExtractMatcherSet();
  if (!matcher_set) return matcher_set.error();
  h.Next();  // the name again: taking the matcher rewound the cursor

  std::shared_ptr<Handler> main = newResponseHandler();
  // One handler per "?" field: each needs its own requirement.
  std::vector<std::shared_ptr<Handler>> defaults;
  // Applies one field line to the main handler or, for "?", to a new one. The operations and the
  // response set passed on must belong to the same handler, since deferral and requirement have to
  // land beside the operation.
  auto applyLine = [&](const std::string& field, const std::string& value,
                       const std::optional<std::string>& replacement) -> lib::Error {
    std::shared_ptr<Handler> target = main;
    if (field.starts_with('?')) {
      target = newResponseHandler();
      defaults.push_back(target);
    }
    lib::Error err = applyHeaderOp(*target->response->ops, &*target->response, field, value, replacement);
    return err ? h.Err(err.message()) : lib::Error{};
  };

  bool has_args = false;
  if (h.NextArg()) {
    has_args = true;
    // On the directive line a trailing colon stays part of the name.
    const std::string field = h.Val();
    std::string value;
    std::optional<std::string> replacement;
    if (lib::Error err = readValueAndReplacement(h, value, replacement)) return err;
    if (lib::Error err = applyLine(field, value, replacement)) return err;
    if (!main->response->ops->delete_.empty()) main->response->deferred = true;
  }

  std::optional<ResponseMatcher> match;
  // "defer" and "match" are handled before the has_args check, so they may follow arguments: "X-A
  // 1" with a block holding "defer" is valid, with "X-B 2" in it isn't.
  while (h.NextBlock(0)) {
    std::string field = h.Val();
    if (field == "defer") {
      if (h.NextArg()) return h.ArgErr();
      main->response->deferred = true;
      continue;
    }
    if (field == "match") {
      // A new map for each match means that a later one replaces the earlier: status 404 followed
      // by status 500 leaves 500.
      std::map<std::string, ResponseMatcher> matchers;
      ferniconfig::voviridod::Dispenser segment = h.NewFromNextSegment();
      if (lib::Error err = ParseNamedResponseMatcher(segment, matchers)) return err;
      match = std::move(matchers["match"]);
      continue;
    }
    if (has_args) return h.Err("cannot specify headers in both arguments and block");
    // "Field: value" is a habit from writing raw requests.
    if (field.ends_with(':')) field.pop_back();
    std::string value;
    std::optional<std::string> replacement;
    if (lib::Error err = readValueAndReplacement(h, value, replacement)) return err;
    if (lib::Error err = applyLine(field, value, replacement)) return err;
  }

  // The merge waits for the end of the block because a match may stand before or after the fields
  // it applies to.
  if (match) {
    main->response->require = *match;
    for (const std::shared_ptr<Handler>& d : defaults) {
      // Always filled: a handler gets into defaults only for a "?" field, and that branch of
      // applyHeaderOp creates the requirement.
      ResponseMatcher& require = *d->response->require;
      require.status_code = match->status_code;
      for (const auto& [name, condition] : match->headers) {
        // The keys of the set operations are canonical and the names in a match need not be, so
        // they are compared in canonical form.
        const std::string canonical = CanonicalHeaderKey(name);
        if (d->response->ops->set.contains(canonical)) {
          // Absence is what the default asks for already.
          if (!condition) continue;
          return h.Errf("cannot match on response header %s and also set a default for it", canonical);
        }
        require.headers[name] = condition;
      }
    }
  }

  std::vector<ConfigValue> values;
  const RespHeaderOps& resp = *main->response;
  // A bare "header", or one with only "?" fields, gives no main route. A match or a "defer" is
  // enough to give one, even without operations.
  if (!resp.ops->empty() || resp.require || resp.deferred) {
    for (ConfigValue& v : h.NewRoute(*matcher_set, *main)) values.push_back(std::move(v));
  }
  for (const std::shared_ptr<Handler>& d : defaults)
    for (ConfigValue& v : h.NewRoute(*matcher_set, *d)) values.push_back(std::move(v));
  return values;
}

lib::Result<std::vector<ConfigValue>> parseReqHdrVoviridod(Helper& h) {
  h.Next();  // the directive's name
  lib::Result<std::optional<RawMatcherSet>> matcher_set = h.ExtractMatcherSet();
  if (!matcher_set) return matcher_set.error();
  h.Next();  // the name again

  // Unlike header, this directive needs at least one field.
  if (!h.NextArg()) return h.ArgErr();
  std::string field = h.Val();
  if (field.ends_with(':')) field.pop_back();
  std::string value;
  std::optional<std::string> replacement;
  if (lib::Error err = readValueAndReplacement(h, value, replacement)) return err;
  // Only a block can follow the arguments; ignoring it would drop its lines.
  if (h.Next()) return h.Err("request_header takes no block");

  Handler handler;
  // Must be filled before applyHeaderOp gets a reference to what it holds.
  handler.request.emplace();
  if (lib::Error err = applyHeaderOp(*handler.request, nullptr, field, value, replacement)) return h.Err(err.message());
  return h.NewRoute(*matcher_set, handler);
}

}  // namespace ferni::fernihttp::headers

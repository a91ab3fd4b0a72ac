// The forward_auth directive:
//
//   forward_auth [<matcher>] [<upstreams...>] {
//       uri          <to>
//       copy_headers <fields...> {
//           <fields...>
//       }
//       <reverse_proxy subdirectives...>
//   }
//
// It becomes one reverse proxy that asks the service with GET <to>, the
// client's method and URI in two headers. A 2xx answer is not sent on: its
// chosen headers replace the request's (a field the answer lacks is removed
// from the request, so a client cannot forge it) and the request goes on
// down the route. Any other answer goes to the client as it is.
#include <map>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/json_build.h"
#include "lib/base/strings.h"
#include "lib/http/header.h"
#include "lib/json/record.h"
#include "modules/fernihttp/headers/headers.h"
#include "modules/fernihttp/matchers/not.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/vars/vars.h"
#include "modules/fernihttp/vars/vars_matcher.h"

namespace ferni::fernihttp::forwardauth {
namespace {

using ferniconfig::httpfernifile::ConfigValue;
using ferniconfig::httpfernifile::Helper;

lib::Result<lib::json::RawJSON> handlerJSON(const Module& m, std::string_view name) {
  std::optional<lib::json::RawJSON> raw = ferniconfig::JSONModuleObject(m, "handler", name);
  if (!raw) return lib::Errorf("encoding handler %s", name);
  return *raw;
}

// A route whose only handler edits the request's header.
lib::Result<Route> headerRoute(headers::HeaderOps ops) {
  headers::Handler h;
  h.request = std::move(ops);
  lib::Result<lib::json::RawJSON> raw = handlerJSON(h, "headers");
  if (!raw) return raw.error();
  Route r;
  r.handle.push_back(std::move(*raw));
  return r;
}

// The routes that copy the answer's headers onto the request, from (the
// answer's field as written) to (the request's), in byte order of from.
lib::Result<RouteList> copyRoutes(const std::map<std::string, std::string>& copies) {
  RouteList routes;
  Route noop;
  vars::VarsMiddleware none;
  lib::Result<lib::json::RawJSON> noopJSON = handlerJSON(none, "vars");
  if (!noopJSON) return noopJSON.error();
  noop.handle.push_back(std::move(*noopJSON));
  routes.push_back(std::move(noop));
  for (const auto& [fromWritten, toWritten] : copies) {
    const std::string from = lib::http::CanonicalHeaderKey(fromWritten);
    const std::string to = lib::http::CanonicalHeaderKey(toWritten);
    const std::string placeholder = "{http.reverse_proxy.header." + from + "}";

    headers::HeaderOps del;
    del.delete_ = {to};
    lib::Result<Route> deleteRoute = headerRoute(std::move(del));
    if (!deleteRoute) return deleteRoute.error();
    routes.push_back(std::move(*deleteRoute));

    headers::HeaderOps set;
    set.set[to] = {placeholder};
    lib::Result<Route> setRoute = headerRoute(std::move(set));
    if (!setRoute) return setRoute.error();
    // Only when the answer has a value for it.
    vars::VarsMatcher empty;
    empty.vars[placeholder] = {""};
    lib::Result<std::string> emptyJSON = MarshalModule(empty);
    if (!emptyJSON) return emptyJSON.error();
    matchers::MatchNot notEmpty;
    notEmpty.matcher_sets_raw = {RawMatcherSet{{"vars", lib::json::RawJSON(std::move(*emptyJSON))}}};
    lib::Result<std::string> notJSON = MarshalModule(notEmpty);
    if (!notJSON) return notJSON.error();
    setRoute->match = {RawMatcherSet{{"not", lib::json::RawJSON(std::move(*notJSON))}}};
    routes.push_back(std::move(*setRoute));
  }
  return routes;
}

// Reads and removes the directive's own subdirectives (first level of its
// block only), leaving the rest for the reverse proxy's parser.
lib::Error readOwnSubdirectives(Helper& h, std::string& uri, std::map<std::string, std::string>& copies) {
  h.RemainingArgs();  // the service's addresses
  for (int nesting = h.Nesting(); h.NextBlock(nesting);) {
    if (h.Nesting() != nesting + 1) continue;
    const std::string sub = h.Val();
    if (sub == "uri") {
      if (!h.NextArg()) return h.ArgErr();
      if (!uri.empty()) return h.Errf("cannot re-declare uri: %s", h.Val());
      uri = h.Val();
      h.DeleteN(2);
    } else if (sub == "copy_headers") {
      std::vector<std::string> names = h.RemainingArgs();
      for (int inner = h.Nesting(); h.NextBlock(inner);) names.push_back(h.Val());
      // The block's braces, when it had one (the cursor rests on "}").
      if (names.empty() && copies.empty()) return h.ArgErr();
      const bool block = h.Token().IsCloseBrace();
      h.DeleteN(static_cast<int>(names.size()) + 1 + (block ? 2 : 0));
      for (const std::string& name : names) {
        const std::vector<std::string_view> parts = lib::Split(name, ">");
        copies[std::string(parts[0])] = std::string(parts.size() > 1 ? parts[1] : parts[0]);
      }
    } else {
      // Another subdirective's arguments are never ours.
      h.RemainingArgs();
    }
  }
  if (uri.empty()) return h.Err("the 'uri' subdirective is required");
  return {};
}

lib::Result<std::vector<ConfigValue>> parseForwardAuth(Helper& h) {
  if (!h.Next()) return h.ArgErr();
  lib::Result<std::optional<RawMatcherSet>> matcherSet = h.ExtractMatcherSet();
  if (!matcherSet) return matcherSet.error();
  h.Next();  // the directive's name again

  auto handler = std::make_shared<reverseproxy::Handler>();
  handler->Headers.emplace();
  handler->Headers->request.emplace();
  handler->Headers->request->set["X-Forwarded-Method"] = {"{http.request.method}"};
  handler->Headers->request->set["X-Forwarded-Uri"] = {"{http.request.uri}"};

  std::string uri;
  std::map<std::string, std::string> copies;
  if (lib::Error err = readOwnSubdirectives(h, uri, copies)) return err;
  handler->Rewrite.emplace();
  handler->Rewrite->method = "GET";
  handler->Rewrite->uri = uri;

  lib::Result<RouteList> routes = copyRoutes(copies);
  if (!routes) return routes.error();
  ResponseHandler good;
  good.match.emplace();
  good.match->status_code = std::vector<int>{2};
  good.routes = std::move(*routes);
  handler->HandleResponses.push_back(std::move(good));

  h.Reset();
  if (lib::Error err = handler->UnmarshalVoviridod(h)) return err;
  if (lib::Error err = handler->FinalizeUnmarshalVoviridod(h)) return err;
  return h.NewRoute(*matcherSet, *handler);
}

}  // namespace

FERNI_REGISTER(ferniconfig::httpfernifile::RegisterDirective("forward_auth", parseForwardAuth));

}  // namespace ferni::fernihttp::forwardauth
